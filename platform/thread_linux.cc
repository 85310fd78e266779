// Detached POSIX threads with an explicit stack size, reused once they
// finish, and pauses.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <deque>
#include <new>

#include "platform/mutex.h"
#include "platform/thread.h"

namespace inetproxy::platform {
namespace {

// One thread per connection: the stack is kept modest, yet a connection
// keeps a 32000-byte receive buffer on it, and name lookups and formatted
// prints need their share. Sanitizers enlarge every frame, so their builds
// get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t ThreadStackBytes = 4 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t ThreadStackBytes = 4 * 1024 * 1024;
#else
constexpr std::size_t ThreadStackBytes = 512 * 1024;
#endif
#else
constexpr std::size_t ThreadStackBytes = 512 * 1024;
#endif

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

// Finished threads park for a while and take the next routine instead of
// ending: a short connection then costs a wake-up rather than a thread
// creation and the teardown of its stack, whose cross-processor TLB flushes
// dominate the cost of a small request. Parked threads are still detached
// and never joined; a thread that finds no work within ParkSeconds ends.
constexpr int ParkSeconds = 10;
constexpr int MostParkedThreads = 64;

struct ThreadPark {
  Mutex mutex;
  CondVar workArrived{&mutex};
  std::deque<ThreadStart> work GUARDED_BY(mutex);
  int parked GUARDED_BY(mutex) = 0;  // threads waiting for work
};

// Lives as long as the process: parked threads may still wait on it while
// the process ends.
ThreadPark& Park() {
  static ThreadPark* park = new ThreadPark;
  return *park;
}

// Waits until work is queued or the deadline has passed, whichever is first.
void WaitForWork(ThreadPark* park, std::chrono::steady_clock::time_point deadline)
    REQUIRES(park->mutex) {
  while (park->work.empty()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    park->workArrived.WaitFor(&park->mutex, static_cast<int>(left.count()));
  }
}

void* RunThread(void* start) {
  ThreadStart next = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  ThreadPark& park = Park();
  for (;;) {
    int saved = errno;
    next.routine(next.argument);
    errno = saved;
    MutexLock hold(&park.mutex);
    if (park.parked >= MostParkedThreads) return nullptr;
    ++park.parked;
    WaitForWork(&park, std::chrono::steady_clock::now() + std::chrono::seconds(ParkSeconds));
    --park.parked;
    if (park.work.empty()) return nullptr;
    next = park.work.front();
    park.work.pop_front();
  }
}

// Hands the routine to a parked thread; false when none is free.
bool HandToParkedThread(ThreadRoutine routine, void* argument) {
  ThreadPark& park = Park();
  MutexLock hold(&park.mutex);
  if (park.parked <= static_cast<int>(park.work.size())) return false;
  try {
    park.work.push_back(ThreadStart{routine, argument});
  } catch (const std::bad_alloc&) {
    return false;
  }
  park.workArrived.Signal();
  return true;
}

}  // namespace

bool StartDetachedThread(ThreadRoutine routine, void* argument) {
  if (routine == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (HandToParkedThread(routine, argument)) return true;
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) {
    errno = ENOMEM;
    return false;
  }
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (error == 0) error = pthread_attr_setstacksize(&attributes, ThreadStackBytes);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, RunThread, start);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    delete start;
    errno = error;
    return false;
  }
  return true;
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec left{};
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  int saved = errno;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

}  // namespace inetproxy::platform
