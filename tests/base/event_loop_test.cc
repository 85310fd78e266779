// The event loop: timers on a manual clock, socket watches on real loopback
// connections, posted tasks, and the calls other threads make.
#include "base/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"

namespace inetproxy {
namespace {

using platform::NoSocket;
using platform::ReadInterest;
using platform::Socket;
using platform::WriteInterest;

constexpr std::int64_t Start = 1'000'000;  // the manual clock's first reading

// Long enough for loopback bytes to arrive on a loaded machine; a correct
// loop returns as soon as they have.
constexpr int ArrivalMs = 10000;

struct Pair : testing::LoopbackPair {
  Pair() { EXPECT_TRUE(connected); }
};

// Waits until both sockets have bytes to read, so that one wait of the loop
// reports both.
bool BothReadable(Socket a, Socket b) {
  bool ready[2] = {false, false};
  for (int tries = 0; tries < 100 && !(ready[0] && ready[1]); ++tries) {
    platform::SocketWait waits[2];
    waits[0].socket = a;
    waits[1].socket = b;
    waits[0].wantRead = !ready[0];
    waits[1].wantRead = !ready[1];
    if (platform::WaitSockets(waits, 2, 100) < 0) return false;
    ready[0] = ready[0] || waits[0].readable;
    ready[1] = ready[1] || waits[1].readable;
  }
  return ready[0] && ready[1];
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = EventLoop::Create(clock);
    ASSERT_NE(loop, nullptr);
  }

  // What ran, and the loop's Now() when it did, in order.
  void Note(const std::string& what) { ran.emplace_back(what, loop->Now()); }

  Clock clock = Clock::Manual(Start);
  std::unique_ptr<EventLoop> loop;
  std::vector<std::pair<std::string, std::int64_t>> ran;
};

using Ran = std::vector<std::pair<std::string, std::int64_t>>;

TEST_F(EventLoopTest, TimersFireInDeadlineOrderThenArmingOrderAtTheTurnsNow) {
  Timer late(loop.get(), [&] { Note("late"); });
  Timer first(loop.get(), [&] { Note("first"); });
  Timer tieA(loop.get(), [&] { Note("tieA"); });
  Timer tieB(loop.get(), [&] { Note("tieB"); });
  late.ArmIn(30);
  tieA.ArmAt(Start + 20);
  tieB.ArmAt(Start + 20);
  first.ArmIn(10);
  EXPECT_EQ(loop->ArmedTimerCount(), 4);
  EXPECT_EQ(first.deadline(), Start + 10);

  loop->RunOnce(0);
  clock.Advance(9);
  loop->RunOnce(0);
  EXPECT_TRUE(ran.empty());

  clock.Advance(1);
  loop->RunOnce(0);
  EXPECT_EQ(ran, (Ran{{"first", Start + 10}}));
  EXPECT_FALSE(first.armed());

  clock.Advance(25);
  loop->RunOnce(0);
  EXPECT_EQ(ran, (Ran{{"first", Start + 10},
                      {"tieA", Start + 35},
                      {"tieB", Start + 35},
                      {"late", Start + 35}}));
  EXPECT_EQ(loop->ArmedTimerCount(), 0);
}

TEST_F(EventLoopTest, ATimerReArmedByItsHandlerForNowRunsOncePerTurn) {
  Timer repeat;
  repeat.Bind(loop.get(), [&] {
    Note("repeat");
    repeat.ArmIn(0);
  });
  repeat.ArmIn(0);
  loop->RunOnce(0);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_TRUE(repeat.armed());
  loop->RunOnce(0);
  EXPECT_EQ(ran.size(), 2u);

  // Moving the deadline of an armed timer, later and earlier.
  repeat.Bind(loop.get(), [&] { Note("moved"); });
  repeat.ArmIn(50);
  repeat.ArmIn(5);
  clock.Advance(5);
  loop->RunOnce(0);
  EXPECT_EQ(ran.back(), (std::pair<std::string, std::int64_t>{"moved", Start + 5}));
  EXPECT_EQ(loop->ArmedTimerCount(), 0);
}

TEST_F(EventLoopTest, AHandlerMayDisarmDestroyOrReArmTimersDueInTheSameTurn) {
  auto doomed = std::make_unique<Timer>(loop.get(), [&] { Note("doomed"); });
  Timer disarmed(loop.get(), [&] { Note("disarmed"); });
  Timer postponed(loop.get(), [&] { Note("postponed"); });
  auto self = std::make_unique<Timer>();
  self->Bind(loop.get(), [&] {
    Note("self");
    self.reset();  // its own timer, from inside its handler
  });
  Timer first(loop.get(), [&] {
    Note("first");
    doomed.reset();
    disarmed.Disarm();
    postponed.ArmIn(10);
  });
  first.ArmIn(1);
  doomed->ArmIn(1);
  disarmed.ArmIn(1);
  postponed.ArmIn(1);
  self->ArmIn(2);
  EXPECT_EQ(loop->ArmedTimerCount(), 5);

  clock.Advance(2);
  loop->RunOnce(0);
  EXPECT_EQ(ran, (Ran{{"first", Start + 2}, {"self", Start + 2}}));
  EXPECT_EQ(self, nullptr);
  EXPECT_FALSE(disarmed.armed());
  EXPECT_EQ(loop->ArmedTimerCount(), 1);
  clock.Advance(10);
  loop->RunOnce(0);
  EXPECT_EQ(ran.back(), (std::pair<std::string, std::int64_t>{"postponed", Start + 12}));
}

TEST_F(EventLoopTest, AWatchCallsItsHandlerWhileTheSocketStaysReadyAndAsAsked) {
  Pair pair;
  SocketWatch watch;
  int reads = 0;
  int writes = 0;
  ASSERT_TRUE(watch.Start(loop.get(), pair.a, ReadInterest, [&](bool readable, bool writable) {
    reads += readable ? 1 : 0;
    writes += writable ? 1 : 0;
  }));
  EXPECT_EQ(loop->WatchCount(), 1);
  ASSERT_TRUE(testing::SendAll(pair.b, "x"));
  loop->RunOnce(ArrivalMs);
  loop->RunOnce(0);
  EXPECT_EQ(reads, 2);  // not read: reported again
  EXPECT_EQ(writes, 0);

  ASSERT_TRUE(watch.SetInterest(WriteInterest));
  EXPECT_EQ(watch.interest(), static_cast<unsigned>(WriteInterest));
  loop->RunOnce(ArrivalMs);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(writes, 1);

  // A handler that stops its own watch is not called again.
  watch.SetHandler([&](bool, bool) {
    ++writes;
    watch.Stop();
  });
  loop->RunOnce(ArrivalMs);
  loop->RunOnce(0);
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(watch.started());
  EXPECT_EQ(loop->WatchCount(), 0);
  EXPECT_FALSE(watch.SetInterest(ReadInterest));
}

// Two watches ready in one turn, each of whose handlers ends the other:
// whichever runs first, the other is not called for the event already
// collected.
TEST_F(EventLoopTest, AWatchEndedByAnEarlierHandlerOfTheTurnIsNotCalled) {
  enum class Ending { Destroy, Stop, RestartElsewhere };
  for (Ending ending : {Ending::Destroy, Ending::Stop, Ending::RestartElsewhere}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Pair one;
    Pair two;
    Pair quiet;
    std::unique_ptr<SocketWatch> watches[2] = {std::make_unique<SocketWatch>(),
                                               std::make_unique<SocketWatch>()};
    int calls = 0;
    int quietCalls = 0;
    auto endOther = [&](int other) {
      ++calls;
      switch (ending) {
        case Ending::Destroy:
          watches[other].reset();
          break;
        case Ending::Stop:
          watches[other]->Stop();
          break;
        case Ending::RestartElsewhere:
          ASSERT_TRUE(watches[other]->Start(loop.get(), quiet.a, ReadInterest,
                                            [&](bool, bool) { ++quietCalls; }));
          break;
      }
    };
    ASSERT_TRUE(
        watches[0]->Start(loop.get(), one.a, ReadInterest, [&](bool, bool) { endOther(1); }));
    ASSERT_TRUE(
        watches[1]->Start(loop.get(), two.a, ReadInterest, [&](bool, bool) { endOther(0); }));
    ASSERT_TRUE(testing::SendAll(one.b, "x"));
    ASSERT_TRUE(testing::SendAll(two.b, "y"));
    ASSERT_TRUE(BothReadable(one.a, two.a));
    loop->RunOnce(ArrivalMs);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(quietCalls, 0);
  }
}

// What a handler may conclude about any socket of the loop: quiet only when
// this turn's wait had read interest for it and did not report it, whichever
// order the handlers run in; a peer's end is reported like bytes, and read
// interest asked within the turn (or no turn at all) tells nothing.
TEST_F(EventLoopTest, QuietForReadingIsWhatThisTurnsWaitFound) {
  Pair one;
  Pair two;
  Pair three;
  Pair four;
  SocketWatch watches[3];
  SocketWatch late;
  std::vector<std::vector<bool>> seen;
  // Each call notes the three and the late watch, which the first call
  // starts for writing and then asks to read.
  auto ask = [&](bool, bool) {
    if (!late.started()) {
      EXPECT_TRUE(late.Start(loop.get(), four.a, WriteInterest, [](bool, bool) {}));
      EXPECT_TRUE(late.SetInterest(ReadInterest));
    }
    seen.push_back({watches[0].QuietForReading(), watches[1].QuietForReading(),
                    watches[2].QuietForReading(), late.QuietForReading()});
  };
  Socket sockets[3] = {one.a, two.a, three.a};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(watches[i].Start(loop.get(), sockets[i], ReadInterest, ask));
  EXPECT_FALSE(watches[2].QuietForReading()) << "outside a turn";
  ASSERT_TRUE(testing::SendAll(one.b, "x"));
  ASSERT_TRUE(testing::SendAll(two.b, "y"));
  ASSERT_TRUE(BothReadable(one.a, two.a));
  loop->RunOnce(ArrivalMs);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& quiet : seen) EXPECT_EQ(quiet, (std::vector<bool>{false, false, true, false}));
  EXPECT_FALSE(watches[2].QuietForReading()) << "after the turn";

  // The third's peer ends; the other two are still unread; the late one
  // was asked before this wait.
  seen.clear();
  platform::ShutdownBoth(three.b);
  ASSERT_TRUE(BothReadable(one.a, three.a));
  loop->RunOnce(ArrivalMs);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& quiet : seen) EXPECT_EQ(quiet, (std::vector<bool>{false, false, false, true}));
}

TEST_F(EventLoopTest, PostedTasksRunInOrderAtTheEndOfTheTurnAndLaterOnesInTheNext) {
  Timer timer(loop.get(), [&] { Note("timer"); });
  timer.ArmIn(0);
  loop->Post([&] {
    Note("task 1");
    loop->Post([&] { Note("task 3"); });
  });
  loop->Post([&] { Note("task 2"); });
  loop->RunOnce(ArrivalMs);  // tasks pending: no wait
  EXPECT_EQ(ran, (Ran{{"timer", Start}, {"task 1", Start}, {"task 2", Start}}));
  loop->RunOnce(ArrivalMs);
  EXPECT_EQ(ran.back().first, "task 3");
}

TEST_F(EventLoopTest, APostFromAnotherThreadWakesARunAndQuitEndsIt) {
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    loop->Run();
    ended.store(true);
  });
  std::vector<int> order;           // the loop's thread alone touches it
  platform::SleepMilliseconds(10);  // mostly, the runner waits by now
  for (int i = 0; i < 50; ++i) loop->Post([&order, i] { order.push_back(i); });
  std::atomic<bool> inLoopThread{false};
  loop->Post([&] {
    inLoopThread.store(loop->InLoopThread());
    loop->Quit();
  });
  runner.join();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(inLoopThread.load());
  EXPECT_FALSE(loop->InLoopThread());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

  // Quit from another thread ends a Run waiting with nothing to do.
  std::thread idle([&] { loop->Run(); });
  platform::SleepMilliseconds(10);
  loop->Quit();
  idle.join();
}

TEST_F(EventLoopTest, AdvancingTheManualClockWakesALoopBlockedInRun) {
  Timer timer(loop.get(), [&] {
    Note("due");
    loop->Quit();
  });
  timer.ArmIn(60'000);
  std::thread runner([&] { loop->Run(); });
  platform::SleepMilliseconds(10);
  clock.Advance(60'000);
  runner.join();
  EXPECT_EQ(ran, (Ran{{"due", Start + 60'000}}));
}

TEST(EventLoopSystemClockTest, TheNearestDeadlineEndsTheWait) {
  auto loop = EventLoop::Create();
  ASSERT_NE(loop, nullptr);
  bool fired = false;
  Timer timer(loop.get(), [&] { fired = true; });
  timer.ArmIn(3);
  while (!fired) loop->RunOnce(-1);
  EXPECT_GE(loop->Now(), timer.deadline());
}

TEST(EventLoopEndTest, TheLoopsEndRunsNoTaskAndLeavesItsWatchesAndTimersInert) {
  Pair pair;
  SocketWatch watch;
  Timer timer;
  auto token = std::make_shared<int>(0);
  bool taskRan = false;
  {
    auto loop = EventLoop::Create(Clock::Manual());
    ASSERT_NE(loop, nullptr);
    ASSERT_TRUE(watch.Start(loop.get(), pair.a, ReadInterest, [](bool, bool) {}));
    timer.Bind(loop.get(), [] {});
    timer.ArmIn(10);
    loop->Post([token, &taskRan] { taskRan = true; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(taskRan);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(watch.started());
  EXPECT_FALSE(timer.armed());
  watch.Stop();
  timer.ArmIn(5);
  EXPECT_FALSE(timer.armed());
}

TEST_F(EventLoopTest, AWatchThatCannotRegisterIsLeftStopped) {
  SocketWatch watch;
  EXPECT_FALSE(watch.Start(loop.get(), NoSocket, ReadInterest, [](bool, bool) {}));
  EXPECT_FALSE(watch.started());
  EXPECT_EQ(loop->WatchCount(), 0);
  Pair pair;
  SocketWatch first;
  ASSERT_TRUE(first.Start(loop.get(), pair.a, ReadInterest, [](bool, bool) {}));
  EXPECT_FALSE(watch.Start(loop.get(), pair.a, ReadInterest, [](bool, bool) {}));
  EXPECT_FALSE(watch.started());
  EXPECT_EQ(loop->WatchCount(), 1);
}

}  // namespace
}  // namespace inetproxy
