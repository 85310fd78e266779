#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/semaphore.h"
#include "platform/thread.h"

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
  std::snprintf(text, sizeof text, "%d %s %.3f", 42, "stack", 1.5);
  int sum = 0;
  for (char c : buffer) sum += c;
  user->checksum.store(sum + static_cast<int>(std::strlen(text)));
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

TEST(Semaphore, StartsFreeAndCountsAtMostOne) {
  platform::Semaphore* semaphore = platform::CreateBinarySemaphore();
  ASSERT_NE(semaphore, nullptr);
  EXPECT_FALSE(platform::PostSemaphore(semaphore));  // already at its maximum
  EXPECT_TRUE(platform::WaitSemaphore(semaphore));
  EXPECT_TRUE(platform::PostSemaphore(semaphore));
  EXPECT_FALSE(platform::PostSemaphore(semaphore));
  // Refused posts were not counted: one wait takes the count, and a second
  // one would wait for ever.
  EXPECT_TRUE(platform::WaitSemaphore(semaphore));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    platform::WaitSemaphore(semaphore);
    taken.store(true);
  });
  platform::SleepMilliseconds(100);
  EXPECT_FALSE(taken.load());
  // No owner: another thread gives the count back.
  EXPECT_TRUE(platform::PostSemaphore(semaphore));
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(platform::PostSemaphore(semaphore));
  platform::DestroySemaphore(semaphore);
}

TEST(Semaphore, ExcludesOtherThreadsFromWhatItGuards) {
  platform::Semaphore* semaphore = platform::CreateBinarySemaphore();
  ASSERT_NE(semaphore, nullptr);
  constexpr int Threads = 6;
  constexpr int Rounds = 2000;
  long long counter = 0;  // guarded by the semaphore
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < Rounds; ++i) {
        platform::WaitSemaphore(semaphore);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        platform::PostSemaphore(semaphore);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, Threads * Rounds);
  EXPECT_EQ(overlaps.load(), 0);
  platform::DestroySemaphore(semaphore);
}

TEST(Semaphore, WaiterMayDestroyItRightAfterTakingTheCount) {
  // The last user frees the semaphore as soon as its wait returns, while the
  // posting thread may still be inside PostSemaphore.
  for (int i = 0; i < 200; ++i) {
    platform::Semaphore* semaphore = platform::CreateBinarySemaphore();
    ASSERT_NE(semaphore, nullptr);
    ASSERT_TRUE(platform::WaitSemaphore(semaphore));
    std::thread poster([semaphore] { platform::PostSemaphore(semaphore); });
    platform::WaitSemaphore(semaphore);
    platform::DestroySemaphore(semaphore);
    poster.join();
  }
}

}  // namespace
}  // namespace inetproxy
