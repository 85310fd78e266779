#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace inetproxy {
namespace {

using Clock = std::chrono::steady_clock;

struct StackUser {
  std::atomic<bool> done{false};
  std::atomic<int> checksum{0};
};

// Uses a receive-sized buffer on the thread's stack, as a connection thread
// does, with formatted printing on top.
void UseLargeStack(void* argument) {
  auto* user = static_cast<StackUser*>(argument);
  char buffer[32000];
  std::memset(buffer, 'r', sizeof buffer);
  char text[128];
  // Gives "42 stack 1.500", 14 characters, so the checksum stored is 32000 * 'r' + 14.
  std::snprintf(text, sizeof text, "%d %s %.3f", 42, "stack", 1.5);
  int sum = 0;
  for (char c : buffer) sum += c;
  user->checksum.store(sum + static_cast<int>(std::strlen(text)));
  // Set last, so whoever sees the flag also sees the checksum.
  user->done.store(true);
}

TEST(Threads, DetachedThreadRunsItsRoutineWithALargeStackBuffer) {
  StackUser users[4];
  for (StackUser& user : users) ASSERT_TRUE(platform::StartDetachedThread(UseLargeStack, &user));
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (StackUser& user : users) {
    while (!user.done.load() && Clock::now() < deadline) platform::SleepMilliseconds(1);
    EXPECT_TRUE(user.done.load());
    EXPECT_EQ(user.checksum.load(), 32000 * 'r' + 14);
  }
}

TEST(Threads, SleepLastsAtLeastItsTime) {
  auto start = Clock::now();
  platform::SleepMilliseconds(120);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(120));
  start = Clock::now();
  platform::SleepMilliseconds(0);
  platform::SleepMilliseconds(-5);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

void CountUp(void* argument) {
  platform::SleepMilliseconds(5);
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

TEST(Threads, AJoinableThreadHasRunItsRoutineOnceJoinedOrDestroyed) {
  std::atomic<int> runs{0};
  {
    platform::Thread thread;
    EXPECT_FALSE(thread.started());
    thread.Join();  // none started: nothing to wait for
    ASSERT_TRUE(thread.Start(CountUp, &runs));
    EXPECT_TRUE(thread.started());
    EXPECT_FALSE(thread.Start(CountUp, &runs));  // one at a time
    EXPECT_EQ(platform::LastError(), EINVAL);
    thread.Join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(thread.started());
    ASSERT_TRUE(thread.Start(CountUp, &runs));  // reusable once joined
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace inetproxy
