// Threads and pauses.
//
// Owns: nothing; a started thread owns its argument.
// Threads: callable from any thread.
// Failures: StartDetachedThread returns false and leaves LastError() set.
#pragma once

namespace inetproxy::platform {

using ThreadRoutine = void (*)(void* argument);

// Starts a thread that runs routine(argument) and is never joined: its
// resources go back to the system when it ends.
bool StartDetachedThread(ThreadRoutine routine, void* argument);

// Pauses the calling thread.
void SleepMilliseconds(int milliseconds);

}  // namespace inetproxy::platform
