// The time source of the proxy: the steady clock every time limit is
// measured on, and the calendar clock recordings and logs are stamped with.
// Code reads time only through a Clock it was given, so a test can hand it a
// manual one and move time by hand instead of waiting for it.
//
// A Clock is a small value: copies share one time source. The default one
// reads the system's clocks. A manual one starts at fixed readings and moves
// only when Advance is called; Advance also wakes every event loop that reads
// that clock (base/event_loop.h), so that timers now due run at once.
//
// Owns: a manual clock's shared readings and the list of loops to wake.
// Threads: every operation may be called from any thread at once.
// Failures: none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace inetproxy {

class Clock {
 public:
  // The system's clocks.
  Clock() = default;
  // A test clock, starting at the given readings.
  static Clock Manual(std::int64_t steadyMilliseconds = 1'000'000,
                      std::int64_t calendarMilliseconds = 1'700'000'000'000);

  // Milliseconds on the steady clock, which a change of the calendar never
  // moves; only differences between readings mean anything.
  std::int64_t SteadyMilliseconds() const;
  // The calendar clock, in milliseconds and in seconds since 1970.
  std::int64_t NowMilliseconds() const;
  std::int64_t NowSeconds() const;

  bool IsManual() const { return manual_ != nullptr; }
  // A manual clock only (does nothing on the system's): both readings move
  // forward by `milliseconds`, then every subscribed wake runs.
  void Advance(std::int64_t milliseconds) const;

  // Wakes to run after each Advance of a manual clock (nothing subscribes to
  // the system's). Subscribe returns a number that Unsubscribe takes; once
  // Unsubscribe has returned, that wake is never run again.
  int Subscribe(std::function<void()> wake) const;
  void Unsubscribe(int subscription) const;

 private:
  struct ManualState;
  std::shared_ptr<ManualState> manual_;
};

}  // namespace inetproxy
