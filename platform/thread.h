// Threads and pauses.
//
// Owns: nothing for a detached thread, whose routine owns its argument; a
// Thread owns its running thread and joins it at the latest in its
// destructor.
// Threads: the free functions from any thread; a Thread's operations from the
// thread that owns it, never from the thread it runs.
// Failures: StartDetachedThread and Thread::Start return false and leave
// LastError() set.
#pragma once

#include <cstdint>

namespace inetproxy::platform {

using ThreadRoutine = void (*)(void* argument);

// Runs routine(argument) on a new thread that is never joined: for the few
// threads that live as long as the process, or end on their own.
bool StartDetachedThread(ThreadRoutine routine, void* argument);

// A thread that its owner waits for: a pool that must not be destroyed under
// its own threads joins them.
class Thread {
 public:
  Thread() = default;
  // Joins a thread still started, so that none outlives what it uses.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs routine(argument) on a new thread. False when one is already
  // started and not joined (EINVAL), or when the system gives no thread
  // (its cause).
  bool Start(ThreadRoutine routine, void* argument);
  // Waits for the routine to return. Does nothing when none was started.
  void Join();
  // Lets the thread run on without anybody waiting for it: the object no
  // longer refers to it, and it ends on its own. For threads that may still
  // be inside a call that blocks when their owner is done with them (a
  // name lookup at the stop). Does nothing when none was started.
  void Detach();
  bool started() const { return started_; }

 private:
  std::uintptr_t native_ = 0;  // the system's handle, valid while started_
  bool started_ = false;
};

// Pauses the calling thread.
void SleepMilliseconds(int milliseconds);

}  // namespace inetproxy::platform
