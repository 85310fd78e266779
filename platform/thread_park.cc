#include "platform/thread_park.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <new>

#include "platform/mutex.h"

namespace inetproxy::platform {
namespace {

// A thread that finds no work within ParkSeconds ends; at most
// MostParkedThreads wait at once.
constexpr int ParkSeconds = 10;
constexpr int MostParkedThreads = 64;

struct ThreadPark {
  Mutex mutex;
  CondVar workArrived{&mutex};
  std::deque<ThreadStart> work GUARDED_BY(mutex);
  int parked GUARDED_BY(mutex) = 0;  // threads waiting for work
};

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

}  // namespace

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

void RunThenPark(ThreadStart first) {
  ThreadStart next = first;
  ThreadPark& park = Park();
  for (;;) {
    int saved = errno;
    next.routine(next.argument);
    errno = saved;
    MutexLock hold(&park.mutex);
    if (park.parked >= MostParkedThreads) return;
    ++park.parked;
    WaitForWork(&park, std::chrono::steady_clock::now() + std::chrono::seconds(ParkSeconds));
    --park.parked;
    if (park.work.empty()) return;
    next = park.work.front();
    park.work.pop_front();
  }
}

}  // namespace inetproxy::platform
