// A binary semaphore in one atomic word, so that the many small locks of
// the recording store cost a few bytes each rather than a mutex and a
// condition variable. A waiter sleeps in the kernel only while the count is
// taken; a post wakes one only when somebody waits.
#include <atomic>
#include <cerrno>
#include <new>

#include "platform/semaphore.h"

namespace inetproxy::platform {

struct Semaphore {
  // Free: the count is available. Taken: somebody holds it. Contended:
  // somebody holds it and a waiter may be asleep.
  enum State : int { Free = 0, Taken = 1, Contended = 2 };
  std::atomic<int> state{Free};
};

Semaphore* CreateBinarySemaphore() {
  auto* semaphore = new (std::nothrow) Semaphore;
  if (semaphore == nullptr) errno = ENOMEM;
  return semaphore;
}

bool WaitSemaphore(Semaphore* semaphore) {
  if (semaphore == nullptr) {
    errno = EINVAL;
    return false;
  }
  int expected = Semaphore::Free;
  if (semaphore->state.compare_exchange_strong(expected, Semaphore::Taken,
                                               std::memory_order_acquire)) {
    return true;
  }
  // Mark the count contended before sleeping, so that its holder's post
  // knows to wake us; we take it as contended since others may still sleep.
  while (semaphore->state.exchange(Semaphore::Contended, std::memory_order_acquire) !=
         Semaphore::Free) {
    semaphore->state.wait(Semaphore::Contended, std::memory_order_relaxed);
  }
  return true;
}

bool PostSemaphore(Semaphore* semaphore) {
  if (semaphore == nullptr) {
    errno = EINVAL;
    return false;
  }
  int previous = semaphore->state.exchange(Semaphore::Free, std::memory_order_release);
  if (previous == Semaphore::Free) {
    // The count is already at its maximum of 1.
    errno = EOVERFLOW;
    return false;
  }
  // The wake-up names only the word's address; it never reads the word, so
  // a waiter that takes the count and destroys the semaphore at once is safe.
  if (previous == Semaphore::Contended) semaphore->state.notify_one();
  return true;
}

void DestroySemaphore(Semaphore* semaphore) {
  delete semaphore;
}

}  // namespace inetproxy::platform
