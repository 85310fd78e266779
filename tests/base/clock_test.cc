// The clock: the system's readings, a manual clock moved by hand, and the
// wakes it runs after each move.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files.h"

namespace inetproxy {
namespace {

TEST(ClockTest, TheSystemClockReadsTheSystemsClocksAndIgnoresManualCalls) {
  Clock clock;
  EXPECT_FALSE(clock.IsManual());
  std::int64_t before = platform::SteadyMilliseconds();
  std::int64_t reading = clock.SteadyMilliseconds();
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, platform::SteadyMilliseconds());
  EXPECT_NEAR(static_cast<double>(clock.NowSeconds()), static_cast<double>(platform::NowSeconds()),
              2.0);
  bool woken = false;
  EXPECT_EQ(clock.Subscribe([&] { woken = true; }), 0);
  clock.Advance(1000);
  EXPECT_FALSE(woken);
  clock.Unsubscribe(0);
}

TEST(ClockTest, AManualClockMovesOnlyWhenAdvancedAndCopiesShareIt) {
  Clock clock = Clock::Manual(5'000, 1'700'000'000'500);
  Clock copy = clock;
  EXPECT_TRUE(copy.IsManual());
  EXPECT_EQ(clock.SteadyMilliseconds(), 5'000);
  EXPECT_EQ(clock.NowMilliseconds(), 1'700'000'000'500);
  EXPECT_EQ(clock.NowSeconds(), 1'700'000'000);
  copy.Advance(600);
  EXPECT_EQ(clock.SteadyMilliseconds(), 5'600);
  EXPECT_EQ(clock.NowMilliseconds(), 1'700'000'001'100);
  EXPECT_EQ(clock.NowSeconds(), 1'700'000'001);
  clock.Advance(-100);  // the steady clock never goes back
  EXPECT_EQ(clock.SteadyMilliseconds(), 5'600);
}

TEST(ClockTest, WakesRunAfterEachAdvanceUntilUnsubscribed) {
  Clock clock = Clock::Manual();
  int first = 0;
  int second = 0;
  std::int64_t seen = 0;
  int a = clock.Subscribe([&] {
    ++first;
    seen = clock.SteadyMilliseconds();
  });
  int b = clock.Subscribe([&] { ++second; });
  EXPECT_NE(a, b);
  clock.Advance(7);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(seen, 1'000'007);  // the move is visible to the wake
  clock.Unsubscribe(a);
  clock.Advance(7);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  clock.Unsubscribe(b);
  clock.Unsubscribe(b);  // once more: nothing left to remove
}

// Another thread advances all the while: once Unsubscribe has returned, the
// wake has finished and never runs again.
TEST(ClockTest, NoWakeRunsOnceItsUnsubscribeHasReturned) {
  Clock clock = Clock::Manual();
  std::atomic<bool> stop{false};
  std::thread advancer([&] {
    while (!stop.load()) clock.Advance(1);
  });
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    int subscription = clock.Subscribe([&] {
      if (gone.load()) late.fetch_add(1);
    });
    clock.Unsubscribe(subscription);
    gone.store(true);
    ASSERT_EQ(late.load(), 0) << "round " << round;
  }
  stop.store(true);
  advancer.join();
}

}  // namespace
}  // namespace inetproxy
