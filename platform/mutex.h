// A mutex, a scoped hold of it and a condition variable that the
// thread-safety analysis can follow (platform/thread_annotations.h). Every
// lock of the process is one of these, so that every field that names its
// guard is checked. A waiter sleeps in the kernel rather than spinning.
//
// Owns: the underlying standard mutex and condition variable.
// Threads: any thread; a Mutex is not recursive.
// Failures: none reported; the standard library's own (a system error while
// locking) end the process, as nothing could go on safely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/thread_annotations.h"

namespace inetproxy::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex.lock(); }
  void Unlock() RELEASE() { mutex.unlock(); }
  // For code whose caller's contract says the lock is held.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex;
};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : held(mutex) { held->Lock(); }
  ~MutexLock() RELEASE() { held->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const held;
};

// A condition variable bound to one Mutex, which every wait must hold.
// Each wait names that mutex again: the analysis cannot see that the one
// bound here and the one a caller holds are the same, so the argument is
// what it checks, and the wait ends the process when the two differ.
class CondVar {
 public:
  explicit CondVar(Mutex* mutex) : mutex(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Gives the mutex up while waiting and holds it again on return; may wake
  // without a signal, so callers wait in a loop on their condition.
  void Wait(Mutex* held) REQUIRES(held) {
    std::unique_lock<std::mutex> lock(Bound(held)->mutex, std::adopt_lock);
    condition.wait(lock);
    lock.release();
  }
  // As Wait, for at most the given time; false when the time ran out.
  bool WaitFor(Mutex* held, int milliseconds) REQUIRES(held) {
    std::unique_lock<std::mutex> lock(Bound(held)->mutex, std::adopt_lock);
    bool woken = condition.wait_for(lock, std::chrono::milliseconds(milliseconds)) ==
                 std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { condition.notify_one(); }
  void SignalAll() { condition.notify_all(); }

 private:
  // Waiting on a mutex other than the bound one would be undefined.
  Mutex* Bound(Mutex* held) const {
    if (held != mutex) std::abort();
    return held;
  }

  Mutex* const mutex;
  std::condition_variable condition;
};

}  // namespace inetproxy::platform
