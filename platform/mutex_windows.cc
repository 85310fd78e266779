// platform::Mutex and CondVar on Windows: a slim reader/writer lock taken
// exclusively, and a condition variable that sleeps on it. Both are a
// zero-initialised word that needs no destruction.
#include <windows.h>
#include <winsock2.h>

#include "platform/mutex.h"

namespace inetproxy::platform {
namespace {

static_assert(sizeof(NativeLockWord) == sizeof(SRWLOCK), "a lock is one SRWLOCK");
static_assert(sizeof(NativeLockWord) == sizeof(CONDITION_VARIABLE),
              "a condition is one CONDITION_VARIABLE");

SRWLOCK* Lock(NativeLockWord* lock) {
  return reinterpret_cast<SRWLOCK*>(lock);
}

CONDITION_VARIABLE* Condition(NativeLockWord* condition) {
  return reinterpret_cast<CONDITION_VARIABLE*>(condition);
}

}  // namespace

void LockNative(NativeLockWord* lock) {
  AcquireSRWLockExclusive(Lock(lock));
}

void UnlockNative(NativeLockWord* lock) {
  ReleaseSRWLockExclusive(Lock(lock));
}

void WaitNative(NativeLockWord* condition, NativeLockWord* lock) {
  SleepConditionVariableSRW(Condition(condition), Lock(lock), INFINITE, 0);
}

bool WaitNativeFor(NativeLockWord* condition, NativeLockWord* lock, int milliseconds) {
  DWORD limit = milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds);
  // The wait's own failure is its time-out; GetLastError is kept for the
  // caller, as a wait on the standard condition variable changes no error.
  DWORD saved = GetLastError();
  bool woken = SleepConditionVariableSRW(Condition(condition), Lock(lock), limit, 0) != 0;
  ::SetLastError(saved);
  return woken;
}

void SignalNative(NativeLockWord* condition) {
  WakeConditionVariable(Condition(condition));
}

void SignalAllNative(NativeLockWord* condition) {
  WakeAllConditionVariable(Condition(condition));
}

}  // namespace inetproxy::platform
