// Threads with a modest stack reservation, and pauses. Threads start through _beginthreadex, so
// that the C runtime's per-thread state (errno among it) is set up for them.
#include <process.h>
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/error_windows.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace inetproxy::platform {
namespace {

// The threads are few (the workers' loops, the pool, the writers): name
// lookups and formatted prints take their share of the stack, and nothing
// large lives on one.
constexpr unsigned ThreadStackBytes = 512 * 1024;

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

// A joinable thread's start: the routine's own argument, moved to the new
// thread, which frees it before running.
unsigned __stdcall RunJoinable(void* start) {
  ThreadStart routine = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  routine.routine(routine.argument);
  return 0;
}

}  // namespace

Thread::~Thread() {
  Join();
}

bool Thread::Start(ThreadRoutine routine, void* argument) {
  if (routine == nullptr || started_) {
    SetLastError(EINVAL);
    return false;
  }
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) {
    SetLastError(ENOMEM);
    return false;
  }
  std::uintptr_t thread = _beginthreadex(nullptr, ThreadStackBytes, RunJoinable, start,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    int error = errno;
    delete start;
    SetLastError(error != 0 ? error : EAGAIN);
    return false;
  }
  native_ = thread;
  started_ = true;
  return true;
}

void Thread::Join() {
  if (!started_) return;
  KeepLastError keep;
  HANDLE thread = reinterpret_cast<HANDLE>(native_);
  WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  started_ = false;
  native_ = 0;
}

void Thread::Detach() {
  if (!started_) return;
  KeepLastError keep;
  // The thread runs on; only this handle to it goes.
  ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  started_ = false;
  native_ = 0;
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace inetproxy::platform
