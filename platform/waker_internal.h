// What the pollers (poller_*.cc) need of the waker of net.h, so that one
// kind of waker serves both WaitSockets and every event loop: the socket a
// poll watches, readable while a wake is pending, and the read that takes
// every pending wake at once. Nothing outside platform/ includes it.
//
// Owns: nothing; the waker stays its creator's.
// Threads: the thread that waits on the waker.
// Failures: none reported; the caller's last error is kept.
#pragma once

#include "platform/net.h"

namespace inetproxy::platform {

Socket WakerSocket(const Waker* waker);
// Merges every wake so far into the one that ended the wait.
void TakeWakes(Waker* waker);

}  // namespace inetproxy::platform
