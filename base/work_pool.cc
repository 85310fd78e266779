#include "base/work_pool.h"

#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread.h"

namespace inetproxy {

struct WorkPool::State {
  platform::Mutex mutex;
  platform::CondVar workArrived{&mutex};
  std::deque<std::function<void()>> queue GUARDED_BY(mutex);
  bool shutDown GUARDED_BY(mutex) = false;
  // Written by the constructor before any Submit, read-only afterwards.
  std::vector<std::unique_ptr<platform::Thread>> threads;

  // A pool thread: takes work in submission order until the shutdown,
  // running each piece outside the lock, so that the others go on meanwhile.
  static void Serve(void* argument) {
    auto* state = static_cast<State*>(argument);
    for (;;) {
      std::function<void()> work;
      {
        platform::MutexLock hold(&state->mutex);
        while (state->queue.empty() && !state->shutDown) state->workArrived.Wait(&state->mutex);
        if (state->shutDown) return;
        work = std::move(state->queue.front());
        state->queue.pop_front();
      }
      work();
    }
  }
};

WorkPool::WorkPool(int threads) : state_(std::make_shared<State>()) {
  int wanted = threads < 1 ? 1 : threads;
  for (int i = 0; i < wanted; ++i) {
    auto thread = std::unique_ptr<platform::Thread>(new (std::nothrow) platform::Thread);
    if (thread == nullptr || !thread->Start(State::Serve, state_.get())) break;
    state_->threads.push_back(std::move(thread));
  }
}

WorkPool::~WorkPool() {
  Shutdown();
  for (auto& thread : state_->threads) thread->Join();
}

bool WorkPool::Submit(std::function<void()> work) {
  {
    platform::MutexLock hold(&state_->mutex);
    if (state_->shutDown || state_->threads.empty()) return false;
    state_->queue.push_back(std::move(work));
  }
  state_->workArrived.Signal();
  return true;
}

void WorkPool::Shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    platform::MutexLock hold(&state_->mutex);
    state_->shutDown = true;
    dropped.swap(state_->queue);
  }
  state_->workArrived.SignalAll();
  // `dropped` is destroyed here, outside the lock: what the work holds is
  // the submitter's, whose destruction may submit or take other locks.
}

void WorkPool::Detach() {
  Shutdown();
  for (auto& thread : state_->threads) thread->Detach();
}

int WorkPool::ThreadCount() const {
  return static_cast<int>(state_->threads.size());
}

int WorkPool::QueuedCount() const {
  platform::MutexLock hold(&state_->mutex);
  return static_cast<int>(state_->queue.size());
}

}  // namespace inetproxy
