// The two listeners (fetch and replay ports of proxySettings), the accept
// loop's step, and the threads the proxy starts: one per accepted
// connection, and the janitor.
//
// Owns: the two listening sockets and the waker of the accept wait.
// Threads: StartListeners from Init; AcceptStep on the thread that runs the
// service; CloseListeners from the stop, which wakes and waits for an accept
// wait in progress before closing anything; StartJanitor once per process,
// before any connection thread exists.
// Failures: StartListeners returns 0 after event 107, with the failing
// call's error as the last error; accept and wait errors are silent; a
// thread that cannot be started is reported (event 107) and nothing else.
#pragma once

#include "proxy/connection.h"

namespace inetproxy {

// Opens both listeners; 0 (after event 107) when one cannot be had.
int StartListeners();
// One wait of at most 5 seconds and at most one accept per listener.
int AcceptStep();
// Closes both listeners once no accept wait uses them. Returns 1. The stop
// closes the recording table right after (base/stop.h).
int CloseListeners();
// Starts the thread of an accepted connection. Returns 1; when the thread
// cannot be had, the socket is closed and the record freed.
int StartConnectionThread(Connection* connection);
// Starts the janitor thread. Returns 1.
int StartJanitor();

}  // namespace inetproxy
