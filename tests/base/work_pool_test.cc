// The work pool: work runs on its threads in submission order, a shutdown
// drops what is still queued, and the pool's end waits for work under way.
#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace inetproxy {
namespace {

// A gate that work waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    opened.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(mutex);
    opened.wait(hold, [this] { return open; });
  }

 private:
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;  // guarded by mutex
};

// Waits (bounded) until the flag is set; true when it was.
bool Eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); ++i) platform::SleepMilliseconds(1);
  return flag.load();
}

TEST(WorkPoolTest, RunsEveryPieceOfWorkOnItsThreads) {
  std::atomic<int> done{0};
  std::atomic<bool> all{false};
  {
    WorkPool pool(3);
    EXPECT_EQ(pool.ThreadCount(), 3);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        if (done.fetch_add(1) + 1 == 40) all.store(true);
      }));
    }
    EXPECT_TRUE(Eventually(all));
  }
  EXPECT_EQ(done.load(), 40);
}

TEST(WorkPoolTest, OneThreadRunsTheWorkInSubmissionOrder) {
  std::vector<int> order;  // touched by the pool's one thread only
  std::atomic<bool> last{false};
  WorkPool pool(0);  // asks for none: gets one
  ASSERT_EQ(pool.ThreadCount(), 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit([&order, i] { order.push_back(i); }));
  ASSERT_TRUE(pool.Submit([&] { last.store(true); }));
  ASSERT_TRUE(Eventually(last));
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(WorkPoolTest, ShutdownDropsQueuedWorkUnrunAndRefusesMore) {
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<int> queuedRan{0};
  auto token = std::make_shared<int>(0);
  {
    WorkPool pool(1);
    ASSERT_TRUE(pool.Submit([&] {
      started.store(true);
      gate.Pass();
    }));
    ASSERT_TRUE(Eventually(started));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([token, &queuedRan] { ++queuedRan; }));
    EXPECT_EQ(pool.QueuedCount(), 3);
    EXPECT_EQ(token.use_count(), 4);

    pool.Shutdown();
    EXPECT_EQ(pool.QueuedCount(), 0);
    EXPECT_EQ(token.use_count(), 1);  // the dropped work is destroyed at once
    EXPECT_FALSE(pool.Submit([&] { ++queuedRan; }));
    // The work in progress goes on to its end, which the pool's end awaits.
    gate.Open();
  }
  EXPECT_EQ(queuedRan.load(), 0);
}

TEST(WorkPoolTest, TheDestructorWaitsForTheWorkInProgress) {
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread opener;
  {
    WorkPool pool(2);
    ASSERT_TRUE(pool.Submit([&] {
      started.store(true);
      gate.Pass();
      platform::SleepMilliseconds(5);
      finished.store(true);
    }));
    ASSERT_TRUE(Eventually(started));
    opener = std::thread([&] {
      platform::SleepMilliseconds(10);
      gate.Open();
    });
  }
  EXPECT_TRUE(finished.load());
  opener.join();
}

// A detached pool returns at once, however long its work in progress takes,
// refuses more, and that work still runs to its end.
TEST(WorkPoolTest, DetachReturnsWithoutWaitingForTheWorkInProgress) {
  // Detached pools live as long as the process (their threads use them).
  static WorkPool* const pool = new WorkPool(1);
  static Gate gate;
  static std::atomic<bool> started{false};
  static std::atomic<bool> finished{false};
  ASSERT_TRUE(pool->Submit([] {
    started.store(true);
    gate.Pass();
    finished.store(true);
  }));
  ASSERT_TRUE(Eventually(started));
  pool->Detach();
  EXPECT_FALSE(finished.load());
  EXPECT_FALSE(pool->Submit([] {}));
  gate.Open();
  EXPECT_TRUE(Eventually(finished));
}

}  // namespace
}  // namespace inetproxy
