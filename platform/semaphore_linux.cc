// A binary semaphore from a mutex, a condition variable and one flag, so
// that a second post is refused rather than counted.
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/semaphore.h"

namespace inetproxy::platform {

struct Semaphore {
  std::mutex mutex;
  std::condition_variable released;
  bool taken = false;  // guarded by mutex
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
  std::unique_lock<std::mutex> hold(semaphore->mutex);
  semaphore->released.wait(hold, [semaphore] { return !semaphore->taken; });
  semaphore->taken = true;
  return true;
}

bool PostSemaphore(Semaphore* semaphore) {
  if (semaphore == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> hold(semaphore->mutex);
  if (!semaphore->taken) {
    // The count is already at its maximum of 1.
    errno = EOVERFLOW;
    return false;
  }
  semaphore->taken = false;
  // Notified under the mutex: the waiter that takes the count may destroy
  // the semaphore as soon as it gets the mutex.
  semaphore->released.notify_one();
  return true;
}

void DestroySemaphore(Semaphore* semaphore) {
  delete semaphore;
}

}  // namespace inetproxy::platform
