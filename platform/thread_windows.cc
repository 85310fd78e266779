// Detached threads with a modest stack reservation, reused once they
// finish, and pauses. Threads start through _beginthreadex, so that the C
// runtime's per-thread state (errno among it) is set up for them.
#include <process.h>
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <new>

#include "platform/error_windows.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace inetproxy::platform {
namespace {

// One thread per connection: a connection keeps a 32000-byte receive buffer
// on its stack, and name lookups and formatted prints need their share.
constexpr unsigned ThreadStackBytes = 512 * 1024;

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

// Finished threads park for a while and take the next routine instead of
// ending, as on Linux: a short connection then costs a wake-up rather than a
// thread creation. A thread that finds no work within ParkSeconds ends.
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

void WaitForWork(ThreadPark* park, std::chrono::steady_clock::time_point deadline)
    REQUIRES(park->mutex) {
  while (park->work.empty()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    park->workArrived.WaitFor(&park->mutex, static_cast<int>(left.count()));
  }
}

unsigned __stdcall RunThread(void* start) {
  ThreadStart next = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  ThreadPark& park = Park();
  for (;;) {
    int saved = errno;
    next.routine(next.argument);
    errno = saved;
    MutexLock hold(&park.mutex);
    if (park.parked >= MostParkedThreads) return 0;
    ++park.parked;
    WaitForWork(&park, std::chrono::steady_clock::now() + std::chrono::seconds(ParkSeconds));
    --park.parked;
    if (park.work.empty()) return 0;
    next = park.work.front();
    park.work.pop_front();
  }
}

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
    SetLastError(EINVAL);
    return false;
  }
  if (HandToParkedThread(routine, argument)) return true;
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) {
    SetLastError(ENOMEM);
    return false;
  }
  std::uintptr_t thread = _beginthreadex(nullptr, ThreadStackBytes, RunThread, start,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    int error = errno;
    delete start;
    SetLastError(error != 0 ? error : EAGAIN);
    return false;
  }
  // Detached: nobody waits for the thread, so its handle is not kept.
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace inetproxy::platform
