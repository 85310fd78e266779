// A mutex, a scoped hold of it and a condition variable that the
// thread-safety analysis can follow (platform/thread_annotations.h). Every
// lock of the process is one of these, so that every field that names its
// guard is checked. A waiter sleeps in the kernel rather than spinning.
//
// On Windows the C++ library's mutex needs initialising and destroying at
// run time (a lock with static storage could then be used before its
// construction or after its destruction), so there a Mutex is the system's
// slim reader/writer lock and a CondVar the system's condition variable,
// both zero-initialised and never destroyed (mutex_windows.cc).
//
// Owns: the underlying standard (or Windows) mutex and condition variable.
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

#if defined(_WIN32)
// The system's lock and condition variable, each one pointer-sized word
// that is zero when free; the calls live in mutex_windows.cc, so that no
// Windows header reaches the layers above.
struct NativeLockWord {
  void* word = nullptr;
};
void LockNative(NativeLockWord* lock);
void UnlockNative(NativeLockWord* lock);
void WaitNative(NativeLockWord* condition, NativeLockWord* lock);
bool WaitNativeFor(NativeLockWord* condition, NativeLockWord* lock, int milliseconds);
void SignalNative(NativeLockWord* condition);
void SignalAllNative(NativeLockWord* condition);

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { LockNative(&lock); }
  void Unlock() RELEASE() { UnlockNative(&lock); }
  // For code whose caller's contract says the lock is held.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  NativeLockWord lock;
};
#else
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
#endif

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
#if defined(_WIN32)
  void Wait(Mutex* held) REQUIRES(held) {
    WaitNative(&condition, &Bound(held)->lock);
  }
  // As Wait, for at most the given time; false when the time ran out.
  bool WaitFor(Mutex* held, int milliseconds) REQUIRES(held) {
    return WaitNativeFor(&condition, &Bound(held)->lock, milliseconds);
  }
  void Signal() {
    SignalNative(&condition);
  }
  void SignalAll() {
    SignalAllNative(&condition);
  }
#else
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
  void Signal() {
    condition.notify_one();
  }
  void SignalAll() {
    condition.notify_all();
  }
#endif

 private:
  // Waiting on a mutex other than the bound one would be undefined.
  Mutex* Bound(Mutex* held) const {
    if (held != mutex) std::abort();
    return held;
  }

  Mutex* const mutex;
#if defined(_WIN32)
  NativeLockWord condition;
#else
  std::condition_variable condition;
#endif
};

}  // namespace inetproxy::platform
