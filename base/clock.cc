#include "base/clock.h"

#include <atomic>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/mutex.h"

namespace inetproxy {

// The readings are atomics, so that readers on many loops never wait for
// one another; the wakes are run under the mutex that guards their list, so
// that an Unsubscribe that has returned has no wake of its own still running
// nor to come.
struct Clock::ManualState {
  std::atomic<std::int64_t> steady{0};
  std::atomic<std::int64_t> calendar{0};
  platform::Mutex mutex;
  std::vector<std::pair<int, std::function<void()>>> wakes GUARDED_BY(mutex);
  int lastSubscription GUARDED_BY(mutex) = 0;
};

Clock Clock::Manual(std::int64_t steadyMilliseconds, std::int64_t calendarMilliseconds) {
  Clock clock;
  clock.manual_ = std::make_shared<ManualState>();
  clock.manual_->steady.store(steadyMilliseconds);
  clock.manual_->calendar.store(calendarMilliseconds);
  return clock;
}

std::int64_t Clock::SteadyMilliseconds() const {
  if (manual_ == nullptr) return platform::SteadyMilliseconds();
  return manual_->steady.load();
}

std::int64_t Clock::NowMilliseconds() const {
  if (manual_ == nullptr) return platform::NowMilliseconds();
  return manual_->calendar.load();
}

std::int64_t Clock::NowSeconds() const {
  if (manual_ == nullptr) return platform::NowSeconds();
  std::int64_t milliseconds = manual_->calendar.load();
  // Whole seconds, rounded down for readings before 1970 as well.
  return milliseconds >= 0 ? milliseconds / 1000 : -((-milliseconds + 999) / 1000);
}

void Clock::Advance(std::int64_t milliseconds) const {
  if (manual_ == nullptr) return;
  // The steady clock never goes back; a negative step moves nothing, and
  // the loops are woken all the same, which costs them one turn.
  if (milliseconds > 0) {
    manual_->steady.fetch_add(milliseconds);
    manual_->calendar.fetch_add(milliseconds);
  }
  platform::MutexLock hold(&manual_->mutex);
  for (const auto& [subscription, wake] : manual_->wakes) wake();
}

int Clock::Subscribe(std::function<void()> wake) const {
  if (manual_ == nullptr) return 0;
  platform::MutexLock hold(&manual_->mutex);
  int subscription = ++manual_->lastSubscription;
  manual_->wakes.emplace_back(subscription, std::move(wake));
  return subscription;
}

void Clock::Unsubscribe(int subscription) const {
  if (manual_ == nullptr) return;
  std::function<void()> gone;
  {
    platform::MutexLock hold(&manual_->mutex);
    auto& wakes = manual_->wakes;
    for (auto entry = wakes.begin(); entry != wakes.end(); ++entry) {
      if (entry->first == subscription) {
        gone = std::move(entry->second);
        wakes.erase(entry);
        break;
      }
    }
  }
  // `gone` is destroyed here, outside the lock: what it holds is the
  // subscriber's, whose destruction may take locks of its own.
}

}  // namespace inetproxy
