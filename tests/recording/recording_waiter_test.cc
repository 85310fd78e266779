// Replays that are told instead of looking again: a waiter for a key is told
// once when a Recording of that key appears, a follower once when the
// Recording it follows changes, and neither after it stopped waiting; the
// store's clear and stop tell everyone.
#include "recording/recording_waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "recording/recording_table.h"
#include "tests/recording/recording_test_support.h"

namespace inetproxy {
namespace {

// Stands in for the segment store's write: stores nothing.
std::int64_t StoreNothing(platform::FileHandle /*file*/, const platform::WritePiece* /*pieces*/,
                          int /*count*/, std::int64_t /*offset*/) {
  platform::SetLastError(EIO);
  return -1;
}

using testing::Fetch;
using testing::Read;
using testing::RecordingConnection;
using testing::Replay;
using testing::StoreEnvironment;
using testing::Write;

// A waiter that counts how often it was told.
struct CountingWaiter {
  CountingWaiter() {
    waiter.notify = [this] { told.fetch_add(1); };
  }
  std::atomic<int> told{0};
  RecordingWaiter waiter;
};

ReplayAttach Attach(RecordingConnection* replay, CountingWaiter* waiter) {
  return AttachForReplay(&replay->use, replay->url.get(), &waiter->waiter);
}

TEST(RecordingWaiterTest, AWaiterIsToldOnceWhenARecordingOfItsKeyAppearsAndOfNoOtherKey) {
  StoreEnvironment environment;
  CountingWaiter forX;
  CountingWaiter alsoForX;
  CountingWaiter forY;
  RecordingConnection replayX(Replay, "http://a/x");
  RecordingConnection secondX(Replay, "http://a/x");
  RecordingConnection replayY(Replay, "http://a/y");
  EXPECT_EQ(Attach(&replayX, &forX), ReplayAttach::NotYet);
  EXPECT_EQ(Attach(&secondX, &alsoForX), ReplayAttach::NotYet);
  EXPECT_EQ(Attach(&replayY, &forY), ReplayAttach::NotYet);

  // A key that only begins like another is another key.
  RecordingConnection other(Fetch, "http://a/x2");
  ASSERT_EQ(OpenRecording(other.get()), 1);
  EXPECT_EQ(forX.told.load(), 0);

  RecordingConnection fetch(Fetch, "http://a/x");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(forX.told.load(), 1) << "told before the fetch's open returned";
  EXPECT_EQ(alsoForX.told.load(), 1);
  EXPECT_EQ(forY.told.load(), 0);

  // Told once: the tell unregistered them, so a second Recording of the key
  // tells nobody.
  RecordingConnection again(Fetch, "http://a/x");
  ASSERT_EQ(OpenRecording(again.get()), 1);
  EXPECT_EQ(forX.told.load(), 1);
  EXPECT_EQ(alsoForX.told.load(), 1);

  EXPECT_EQ(Attach(&replayX, &forX), ReplayAttach::Attached);
  EXPECT_EQ(replayX.use.recording, again.use.recording) << "the newest";
  EXPECT_EQ(Write(again.get(), "bytes"), 5);
  EXPECT_EQ(Read(&replayX), "bytes");
  EXPECT_EQ(Attach(&replayX, &forX), ReplayAttach::Failed) << "the use holds one already";
}

// A fetch whose bytes cannot be stored leaves a Recording no lookup finds: its
// key's waiters stay registered, as a look would find nothing.
TEST(RecordingWaiterTest, ARecordingNoLookupFindsTellsNobody) {
  StoreEnvironment environment;
  CountingWaiter waiter;
  RecordingConnection replay(Replay, "http://a/none");
  ASSERT_EQ(Attach(&replay, &waiter), ReplayAttach::NotYet);
  LockTable();
  Recording* fileless = AddRecording("http://a/none", nullptr);
  UnlockTable();
  ASSERT_NE(fileless, nullptr);
  EXPECT_EQ(waiter.told.load(), 0);

  RecordingConnection fetch(Fetch, "http://a/none");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(waiter.told.load(), 1);
}

TEST(RecordingWaiterTest, AWaiterThatStoppedOrIsGoneIsNeverTold) {
  StoreEnvironment environment;
  CountingWaiter stopped;
  RecordingConnection replay(Replay, "http://a/stop");
  ASSERT_EQ(Attach(&replay, &stopped), ReplayAttach::NotYet);
  StopWaiting(&stopped.waiter);
  StopWaiting(&stopped.waiter);  // once more: nothing to do
  {
    // Its destructor stops it; a tell would reach freed memory.
    auto gone = std::make_unique<CountingWaiter>();
    RecordingConnection other(Replay, "http://a/stop");
    ASSERT_EQ(Attach(&other, gone.get()), ReplayAttach::NotYet);
  }
  RecordingConnection fetch(Fetch, "http://a/stop");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(stopped.told.load(), 0);

  // A follower likewise, and one whose use was released.
  ASSERT_EQ(Attach(&replay, &stopped), ReplayAttach::Attached);
  ASSERT_TRUE(FollowRecording(&replay.use, &stopped.waiter));
  StopWaiting(&stopped.waiter);
  EXPECT_EQ(Write(fetch.get(), "more"), 4);
  EXPECT_EQ(stopped.told.load(), 0);
  EXPECT_EQ(Read(&replay), "more");
  ASSERT_TRUE(FollowRecording(&replay.use, &stopped.waiter));
  ReleaseRecording(&replay);
  EXPECT_EQ(Write(fetch.get(), "again"), 5);
  EXPECT_EQ(stopped.told.load(), 0);
}

// A waiter that waits for another key, or follows, leaves what it waited on
// before: only the newest registration tells it.
TEST(RecordingWaiterTest, ARegistrationReplacesTheWaitersEarlierOne) {
  StoreEnvironment environment;
  CountingWaiter waiter;
  RecordingConnection first(Replay, "http://a/first");
  RecordingConnection second(Replay, "http://a/second");
  ASSERT_EQ(Attach(&first, &waiter), ReplayAttach::NotYet);
  ASSERT_EQ(Attach(&second, &waiter), ReplayAttach::NotYet);
  RecordingConnection fetchFirst(Fetch, "http://a/first");
  ASSERT_EQ(OpenRecording(fetchFirst.get()), 1);
  EXPECT_EQ(waiter.told.load(), 0);

  RecordingConnection follower(Replay, "http://a/first");
  ASSERT_EQ(Attach(&follower, &waiter), ReplayAttach::Attached);
  ASSERT_TRUE(FollowRecording(&follower.use, &waiter.waiter));
  RecordingConnection fetchSecond(Fetch, "http://a/second");
  ASSERT_EQ(OpenRecording(fetchSecond.get()), 1);
  EXPECT_EQ(waiter.told.load(), 0) << "the follow replaced the key's wait";
  EXPECT_EQ(Write(fetchFirst.get(), "x"), 1);
  EXPECT_EQ(waiter.told.load(), 1);
}

// The race the single hold closes: a fetch of the key starts on another
// thread just as the replay looks. Whichever comes first, the replay either
// attaches or is told by the time the fetch's open has returned.
TEST(RecordingWaiterTest, AFetchThatStartsDuringTheLookIsNeverMissed) {
  StoreEnvironment environment;
  constexpr int Rounds = 400;
  int attached = 0;
  int told = 0;
  for (int round = 0; round < Rounds; ++round) {
    const std::string key = "http://a/race/" + std::to_string(round);
    CountingWaiter waiter;
    RecordingConnection replay(Replay, key.c_str());
    RecordingConnection fetch(Fetch, key.c_str());
    std::atomic<int> ready{0};
    std::thread fetcher([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      EXPECT_EQ(OpenRecording(fetch.get()), 1);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    ReplayAttach outcome = Attach(&replay, &waiter);
    fetcher.join();
    ASSERT_NE(outcome, ReplayAttach::Failed);
    if (outcome == ReplayAttach::Attached) {
      ++attached;
      EXPECT_EQ(waiter.told.load(), 0);
    } else {
      ++told;
      ASSERT_EQ(waiter.told.load(), 1) << "round " << round << ": the fetch's start was missed";
      EXPECT_EQ(Attach(&replay, &waiter), ReplayAttach::Attached);
    }
  }
  EXPECT_EQ(attached + told, Rounds);
}

// What tells a follower, each once: a write that publishes bytes, the
// fetch's release, its being marked incomplete, a failed write, a clear.
// After each, what the follower's next read gives.
TEST(RecordingWaiterTest, AFollowerIsToldOnceOfEachChangeOfItsRecording) {
  enum class Change { Write, Release, MarkIncomplete, FailedWrite, Clear };
  struct Case {
    const char* name;
    Change change;
    std::string bytes;  // what the next read gives
    int result;         // and what the read after gives
  };
  const Case cases[] = {
      {"a write", Change::Write, "def", 0},
      {"the release", Change::Release, "", -1},
      {"marked incomplete", Change::MarkIncomplete, "", 0},
      {"a failed write", Change::FailedWrite, "", 0},
      {"a clear", Change::Clear, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnvironment environment;
    testing::ScopedEventCapture capture;
    RecordingConnection fetch(Fetch, "http://a/follow");
    ASSERT_EQ(OpenRecording(fetch.get()), 1);
    ASSERT_EQ(Write(fetch.get(), "abc"), 3);
    CountingWaiter waiter;
    RecordingConnection replay(Replay, "http://a/follow");
    ASSERT_EQ(Attach(&replay, &waiter), ReplayAttach::Attached);
    EXPECT_EQ(Read(&replay), "abc");
    int result = 1;
    EXPECT_EQ(Read(&replay, 4096, &result), "");
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(FollowRecording(&replay.use, &waiter.waiter));
    EXPECT_TRUE(FollowRecording(&replay.use, &waiter.waiter)) << "registering twice is once";
    EXPECT_EQ(waiter.told.load(), 0);

    switch (c.change) {
      case Change::Write:
        EXPECT_EQ(Write(fetch.get(), "def"), 3);
        break;
      case Change::Release:
        EXPECT_EQ(ReleaseRecording(fetch.get()), 1);
        break;
      case Change::MarkIncomplete:
        MarkRecordingIncomplete(&fetch.use);
        break;
      case Change::FailedWrite: {
        // The write into the segment stores nothing.
        testing::ScopedRecordingContext scope;
        scope.context.segmentSeams.writeAtGathered = &StoreNothing;
        EXPECT_EQ(Write(fetch.get(), "XYZ"), -1);
        break;
      }
      case Change::Clear:
        ClearRecordings();
        break;
    }
    EXPECT_EQ(waiter.told.load(), 1);
    EXPECT_EQ(Read(&replay, 4096, &result), c.bytes);
    if (!c.bytes.empty()) Read(&replay, 4096, &result);
    EXPECT_EQ(result, c.result);
    // Told once: a change after the tell reaches only a waiter that
    // registered again.
    Write(fetch.get(), "ghi");
    EXPECT_EQ(waiter.told.load(), 1);
  }
}

// Followers of many Recordings at once, more than there are stripes of
// follow locks, so that several share a stripe and its list: each change
// tells exactly the followers of its own Recording, whichever Recordings
// share the stripe, and a follower that stopped leaves the others on the
// list.
TEST(RecordingWaiterTest, EachChangeTellsOnlyTheFollowersOfItsOwnRecording) {
  struct Followed {
    explicit Followed(const std::string& url)
        : fetch(Fetch, url.c_str()), replay(Replay, url.c_str()), second(Replay, url.c_str()) {}
    RecordingConnection fetch;
    CountingWaiter waiter;
    CountingWaiter secondWaiter;
    RecordingConnection replay;
    RecordingConnection second;
  };
  StoreEnvironment environment;
  const int count = FollowLocks::Stripes + FollowLocks::Stripes / 2;
  std::vector<std::unique_ptr<Followed>> all;
  for (int i = 0; i < count; ++i) {
    all.push_back(std::make_unique<Followed>("http://a/many/" + std::to_string(i)));
    Followed& f = *all.back();
    ASSERT_EQ(OpenRecording(f.fetch.get()), 1);
    ASSERT_EQ(Attach(&f.replay, &f.waiter), ReplayAttach::Attached);
    ASSERT_EQ(Attach(&f.second, &f.secondWaiter), ReplayAttach::Attached);
    ASSERT_TRUE(FollowRecording(&f.replay.use, &f.waiter.waiter));
    ASSERT_TRUE(FollowRecording(&f.second.use, &f.secondWaiter.waiter));
  }
  // Every third Recording's second follower stops before anything changes.
  for (int i = 0; i < count; i += 3) StopWaiting(&all[i]->secondWaiter.waiter);
  // From the newest: the stripes' lists hold the followers of older
  // Recordings ahead of each one's own.
  int told = 0;
  for (int i = count - 1; i >= 0; --i) {
    ASSERT_EQ(Write(all[i]->fetch.get(), "x"), 1);
    told += i % 3 == 0 ? 1 : 2;
    int seen = 0;
    for (int j = 0; j < count; ++j) {
      const int expected = j >= i ? 1 : 0;
      EXPECT_EQ(all[j]->waiter.told.load(), expected) << "the follower of " << j << " after " << i;
      EXPECT_EQ(all[j]->secondWaiter.told.load(), j % 3 == 0 ? 0 : expected)
          << "the second follower of " << j << " after " << i;
      seen += all[j]->waiter.told.load() + all[j]->secondWaiter.told.load();
    }
    ASSERT_EQ(seen, told) << "after " << i;
  }
  // Told ones are off the lists: a second round tells nobody.
  for (int i = 0; i < count; ++i) ASSERT_EQ(Write(all[i]->fetch.get(), "y"), 1);
  for (int i = 0; i < count; ++i) EXPECT_EQ(all[i]->waiter.told.load(), 1);
}

// FollowRecording registers nothing when a read would not return 0: bytes
// wait to be read, the end is visible, the use is no reader's, or holds
// nothing.
TEST(RecordingWaiterTest, FollowingIsRefusedWhenThereIsNothingToWaitFor) {
  enum class State { UnreadBytes, Complete, CompleteAndReadToTheEnd, Detached, Writer, Nothing };
  struct Case {
    const char* name;
    State state;
  };
  const Case cases[] = {
      {"bytes not read yet", State::UnreadBytes},
      {"complete with bytes not read", State::Complete},
      {"complete and read to the end", State::CompleteAndReadToTheEnd},
      {"removed by a clear", State::Detached},
      {"the fetch's own use", State::Writer},
      {"a use that holds nothing", State::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnvironment environment;
    RecordingConnection fetch(Fetch, "http://a/refused");
    ASSERT_EQ(OpenRecording(fetch.get()), 1);
    ASSERT_EQ(Write(fetch.get(), "abc"), 3);
    RecordingConnection replay(Replay, "http://a/refused");
    ASSERT_EQ(OpenRecording(replay.get()), 1);
    RecordingUse* use = &replay.use;
    int result = 0;
    switch (c.state) {
      case State::UnreadBytes:
        break;
      case State::Complete:
        ReleaseRecording(fetch.get());
        break;
      case State::CompleteAndReadToTheEnd:
        ReleaseRecording(fetch.get());
        Read(&replay);
        break;
      case State::Detached:
        Read(&replay);
        ClearRecordings();
        break;
      case State::Writer:
        use = &fetch.use;
        break;
      case State::Nothing:
        ReleaseRecording(&replay);
        break;
    }
    CountingWaiter waiter;
    EXPECT_FALSE(FollowRecording(use, &waiter.waiter));
    EXPECT_EQ(replay.use.follower, nullptr);
    if (c.state == State::UnreadBytes) {
      // Not registered: the next write tells nobody; the bytes are read.
      EXPECT_EQ(Write(fetch.get(), "d"), 1);
      EXPECT_EQ(Read(&replay, 4096, &result), "abcd");
    }
    EXPECT_EQ(waiter.told.load(), 0);
  }
}

// A fetch nobody follows writes and completes as before, and a replay that
// follows now and then gets every byte: the writer on one thread, the
// follower on another registering whenever it has caught up and waiting
// only to be told, never polling. Were a write's tell lost, the follower
// would wait for ever (here: until the guard's generous limit fails it).
TEST(RecordingWaiterTest, AFollowerWaitingOnlyForItsTellsGetsEveryByte) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/stream");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  RecordingConnection replay(Replay, "http://a/stream");
  ASSERT_EQ(OpenRecording(replay.get()), 1);

  platform::Mutex guard;
  platform::CondVar toldCondition(&guard);
  int toldCount = 0;
  RecordingWaiter waiter;
  waiter.notify = [&] {
    platform::MutexLock lock(&guard);
    toldCount += 1;
    toldCondition.SignalAll();
  };

  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += "piece " + std::to_string(i) + ";";
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 23) {
      std::string piece = sent.substr(at, 23);
      EXPECT_EQ(Write(fetch.get(), piece), static_cast<std::int64_t>(piece.size()));
    }
    ReleaseRecording(fetch.get());
  });
  std::string received;
  bool lost = false;
  for (;;) {
    int result = 0;
    std::string piece = Read(&replay, 4096, &result);
    if (result < 0) break;
    received += piece;
    if (result > 0) continue;
    int toldBefore = 0;
    {
      platform::MutexLock lock(&guard);
      toldBefore = toldCount;
    }
    if (!FollowRecording(&replay.use, &waiter)) continue;
    platform::MutexLock lock(&guard);
    while (toldCount == toldBefore) {
      if (!toldCondition.WaitFor(&guard, 20000)) {
        lost = true;
        break;
      }
    }
    if (lost) break;
  }
  StopWaiting(&waiter);
  writer.join();
  EXPECT_FALSE(lost) << "a change was never told";
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// Waiters that stop and are destroyed while a fetch tells on another thread:
// a tell in progress ends before StopWaiting returns, and none begins after
// (a tell that reached a destroyed waiter would show under the sanitizers,
// one after the stop in `calledAfterStop`).
TEST(RecordingWaiterTest, AStopWhileAFetchTellsEndsEveryTellFirst) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/churn");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  RecordingConnection replay(Replay, "http://a/churn");
  ASSERT_EQ(OpenRecording(replay.get()), 1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) Write(fetch.get(), "x");
  });
  int calledAfterStop = 0;
  // Rounds go on until tells and stops have met often enough.
  std::atomic<int> toldInTime{0};
  for (int round = 0; round < 200000 && toldInTime.load() < 200; ++round) {
    auto waiter = std::make_unique<RecordingWaiter>();
    // Written by this thread after StopWaiting returned; read by the
    // telling thread in notify, which must have ended by then.
    bool stopped = false;
    waiter->notify = [&stopped, &calledAfterStop, &toldInTime] {
      if (stopped) ++calledAfterStop;
      toldInTime.fetch_add(1);
    };
    int result = 0;
    while (Read(&replay, 4096, &result).size() > 0) {
    }
    FollowRecording(&replay.use, waiter.get());
    // Room for the fetch's next write to come while the waiter is
    // registered.
    std::this_thread::yield();
    StopWaiting(waiter.get());
    stopped = true;
    waiter.reset();
  }
  done = true;
  writer.join();
  EXPECT_EQ(calledAfterStop, 0);
  EXPECT_GE(toldInTime.load(), 200) << "the fetch told too seldom to meet the stops";
}

// The stop tells every waiter, for a key or following, and afterwards
// nothing registers. The stop closes the table for good, so this runs in a
// child process.
bool TheStopTellsEveryWaiter() {
  StoreEnvironment environment;
  CountingWaiter forKey;
  CountingWaiter follower;
  RecordingConnection waiting(Replay, "http://a/never");
  RecordingConnection fetch(Fetch, "http://a/followed");
  RecordingConnection replay(Replay, "http://a/followed");
  bool ok = Attach(&waiting, &forKey) == ReplayAttach::NotYet;
  ok = ok && OpenRecording(fetch.get()) == 1 && Write(fetch.get(), "abc") == 3;
  ok = ok && Attach(&replay, &follower) == ReplayAttach::Attached && Read(&replay) == "abc";
  ok = ok && FollowRecording(&replay.use, &follower.waiter);
  CloseRecordingTable();
  ok = ok && forKey.told.load() == 1 && follower.told.load() == 1;
  int result = 0;
  ok = ok && Read(&replay, 4096, &result).empty() && result == -1;
  ok = ok && Attach(&waiting, &forKey) == ReplayAttach::Failed;
  ok = ok && !FollowRecording(&replay.use, &follower.waiter);
  StopWaiting(&forKey.waiter);
  StopWaiting(&follower.waiter);
  return ok;
}

TEST(RecordingWaiterTest, TheStopTellsEveryWaiter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(TheStopTellsEveryWaiter() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A clear tells the waiters of every key; they look again and wait anew.
TEST(RecordingWaiterTest, AClearTellsTheWaitersOfEveryKey) {
  StoreEnvironment environment;
  CountingWaiter first;
  CountingWaiter second;
  RecordingConnection one(Replay, "http://a/1");
  RecordingConnection two(Replay, "http://a/2");
  ASSERT_EQ(Attach(&one, &first), ReplayAttach::NotYet);
  ASSERT_EQ(Attach(&two, &second), ReplayAttach::NotYet);
  ClearRecordings();
  EXPECT_EQ(first.told.load(), 1);
  EXPECT_EQ(second.told.load(), 1);
  EXPECT_EQ(Attach(&one, &first), ReplayAttach::NotYet);
  RecordingConnection fetch(Fetch, "http://a/1");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(first.told.load(), 2);
  EXPECT_EQ(second.told.load(), 1);
}

}  // namespace
}  // namespace inetproxy
