// Threads and pauses.
//
// Owns: nothing; a started thread owns its argument.
// Threads: callable from any thread.
// Failures: StartDetachedThread returns false and leaves LastError() set.
#pragma once

namespace inetproxy::platform {

using ThreadRoutine = void (*)(void* argument);

// Runs routine(argument) on a thread of its own that is never joined: a
// thread that finished earlier work and waits parked for more, or a new one.
// A parked thread that finds no work for a while ends.
bool StartDetachedThread(ThreadRoutine routine, void* argument);

// Pauses the calling thread.
void SleepMilliseconds(int milliseconds);

}  // namespace inetproxy::platform
