// POSIX threads with an explicit stack size, and pauses.
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>

#include "platform/thread.h"

namespace inetproxy::platform {
namespace {

// The threads are few (the workers' loops, the pool, the writers): a modest
// stack is plenty, as name lookups and formatted prints take their share of
// it and nothing large lives on one. Sanitizers enlarge every frame, so
// their builds get more.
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

// A joinable thread's start: the routine's own argument, moved to the new
// thread, which frees it before running.
void* RunJoinable(void* start) {
  ThreadStart routine = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  routine.routine(routine.argument);
  return nullptr;
}

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a pthread_t fits the handle field");

}  // namespace

Thread::~Thread() {
  Join();
}

bool Thread::Start(ThreadRoutine routine, void* argument) {
  if (routine == nullptr || started_) {
    errno = EINVAL;
    return false;
  }
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) {
    errno = ENOMEM;
    return false;
  }
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, ThreadStackBytes);
    if (error == 0) error = pthread_create(&thread, &attributes, RunJoinable, start);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    delete start;
    errno = error;
    return false;
  }
  native_ = static_cast<std::uintptr_t>(thread);
  started_ = true;
  return true;
}

void Thread::Join() {
  if (!started_) return;
  // Fails only for a thread that is not joinable, which a started Thread
  // always is; the handle is given up either way.
  pthread_join(static_cast<pthread_t>(native_), nullptr);
  started_ = false;
  native_ = 0;
}

void Thread::Detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(native_));
  started_ = false;
  native_ = 0;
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
