// The table: the store's start, the lock that only metadata waits for,
// adding, finding newest first, removal and the files that go with it.
#include "recording/recording_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "recording/janitor.h"
#include "recording/segment_store.h"
#include "tests/recording/recording_test_support.h"

namespace inetproxy {
namespace {

using testing::Fetch;
using testing::RecordingConnection;
using testing::StoreEnvironment;

// A fresh process: the store does nothing before it is put in service.
bool FreshProcessChecks() {
  bool ok = JanitorSweep(testing::StartSeconds) == 0;
  RecordingConnection fetch(Fetch, "http://a/");
  ok = ok && OpenRecording(fetch.get()) == 0 && fetch->use.recording == nullptr;
  ok = ok && WriteRecording(fetch.get(), "x", 1) == -1;
  ok = ok && OpenRecordingStore() == 1 && OpenRecording(fetch.get()) == 1;
  return ok;
}

TEST(RecordingTableTest, TheStoreWaitsUntilItIsPutInService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = FreshProcessChecks();
        ClearRecordings();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Only opening and releasing wait for the table lock: a fetch writes and a
// replay reads an attached Recording while somebody else holds it, so that
// a long hold (a sweep) never stalls the bytes of a response.
TEST(RecordingTableTest, WritesAndReadsGoOnWhileTheTableLockIsHeldOpensWait) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  RecordingConnection replay(testing::Replay, "http://a/");
  ASSERT_EQ(OpenRecording(replay.get()), 1);
  std::atomic<bool> moved{false};
  std::atomic<bool> opened{false};
  RecordingConnection later(Fetch, "http://b/");
  LockTable();
  std::thread access([&] {
    bool ok = testing::Write(fetch.get(), "data") == 4 && testing::Read(replay.get()) == "data";
    moved = ok;
  });
  std::thread opener([&] {
    OpenRecording(later.get());
    opened = true;
  });
  access.join();
  platform::SleepMilliseconds(100);
  EXPECT_TRUE(moved.load()) << "the write and the read did not wait for the lock";
  EXPECT_FALSE(opened.load()) << "the open waits for the lock";
  UnlockTable();
  opener.join();
  EXPECT_TRUE(opened.load());
}

struct Added {
  const char* key;
  const char* fileSuffix;  // "" for a Recording without bytes stored
};

// A finished recording of the segment store, without bytes: what makes a
// Recording findable.
StoredRecording* FinishedStored() {
  StoredRecording* stored = CurrentSegmentStore()->Begin();
  CurrentSegmentStore()->Finish(stored);
  return stored;
}

// Builds a table of Recordings with stored recordings (no bytes in them) and
// returns them oldest first.
std::vector<Recording*> AddAll(const std::vector<Added>& added) {
  std::vector<Recording*> recordings;
  LockTable();
  for (const Added& a : added) {
    StoredRecording* stored = a.fileSuffix[0] != '\0' ? FinishedStored() : nullptr;
    recordings.push_back(AddRecording(a.key, stored));
  }
  UnlockTable();
  return recordings;
}

Recording* Find(const char* key) {
  LockTable();
  Recording* found = FindRecording(key);
  UnlockTable();
  return found;
}

TEST(RecordingTableTest, FindsTheNewestOfExactlyThatKey) {
  StoreEnvironment environment;
  struct Case {
    std::vector<Added> table;
    const char* key;
    int expected;  // index into table, -1 for none
  };
  const Case cases[] = {
      {{{"http://a/", "nofil0"}, {"http://a/", "nofil1"}}, "http://a/", 1},
      // A newest one without a file is passed over for the older one.
      {{{"http://a/", "nofil0"}, {"http://a/", ""}}, "http://a/", 0},
      {{{"http://a/", ""}, {"http://a/", "nofil1"}}, "http://a/", 1},
      // Case and a trailing "/" make different keys.
      {{{"http://a/x", "nofil0"}}, "http://a/X", -1},
      {{{"http://a/x", "nofil0"}}, "http://a/x/", -1},
      {{{"http://a/x/", "nofil0"}}, "http://a/x", -1},
      {{{"http://a/", "nofil0"},
        {"http://b/", "nofil1"},
        {"http://a/", "nofil2"},
        {"http://b/", "nofil3"}},
       "http://a/",
       2},
      {{{"", "nofil0"}}, "", 0},
      {{}, "http://a/", -1},
  };
  for (const Case& c : cases) {
    std::vector<Recording*> recordings = AddAll(c.table);
    Recording* expected = c.expected < 0 ? nullptr : recordings[c.expected];
    EXPECT_EQ(Find(c.key), expected) << "key " << c.key;
    ClearRecordings();
  }
}

TEST(RecordingTableTest, RemovalKeepsTheOrderOfTheRestAndUncoversOlderOnes) {
  StoreEnvironment environment;
  std::vector<Recording*> r = AddAll(
      {{"k", "nofil0"}, {"other", "nofil1"}, {"k", "nofil2"}, {"k", ""}, {"last", "nofil4"}});
  {
    TableHold hold;
    EXPECT_EQ(RecordingCount(), 5);
    EXPECT_EQ(RecordingAt(5), nullptr);
    EXPECT_EQ(RemoveRecording(RecordingAt(RecordingCount())), 0) << "past the end: nothing";
    EXPECT_EQ(RecordingCount(), 5);

    EXPECT_EQ(FindRecording("k"), r[2]) << "the newest has no file: passed over";
    RemoveRecording(r[3]);
    EXPECT_EQ(FindRecording("k"), r[2]);
    RemoveRecording(r[0]);
    EXPECT_EQ(FindRecording("k"), r[2]);
    RemoveRecording(r[2]);
    EXPECT_EQ(FindRecording("k"), nullptr);

    ASSERT_EQ(RecordingCount(), 2);
    EXPECT_EQ(RecordingAt(0), r[1]);
    EXPECT_EQ(RecordingAt(1), r[4]);
  }

  // The next add after a clear starts afresh.
  ClearRecordings();
  EXPECT_EQ(testing::CountRecordings(), 0);
  ClearRecordings();
  std::vector<Recording*> again = AddAll({{"k", "nofile"}});
  EXPECT_EQ(Find("k"), again[0]);
  LockTable();
  EXPECT_EQ(RecordingAt(0), again[0]);
  UnlockTable();
}

// Random adds and removals, checked against a plain model: the newest
// Recording of each key, and the creation order of the rest.
TEST(RecordingTableTest, LookupsAndOrderAgreeWithAPlainModelThroughChurn) {
  StoreEnvironment environment;
  std::mt19937 random(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("http://h/" + std::to_string(i));
  std::vector<Recording*> order;  // the model: oldest first
  // A hold rather than LockTable, so that a failed assertion lets go of it.
  TableHold hold;
  for (int step = 0; step < 20000; ++step) {
    if (order.empty() || random() % 3 != 0) {
      order.push_back(AddRecording(keys[random() % keys.size()].c_str(), FinishedStored()));
    } else {
      std::size_t at = random() % order.size();
      RemoveRecording(order[at]);
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (step % 1000 != 999) continue;
    ASSERT_EQ(RecordingCount(), static_cast<int>(order.size()));
    ASSERT_EQ(RecordingsInOrder(), order);
    for (const std::string& key : keys) {
      Recording* newest = nullptr;
      for (Recording* recording : order) {
        if (key == RecordingKeyText(recording)) newest = recording;
      }
      ASSERT_EQ(FindRecording(key.c_str()), newest) << key << " at step " << step;
    }
  }
}

TEST(RecordingTableTest, RemovingARecordingGivesItsBytesUpOnceNobodyUsesIt) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(testing::Write(fetch.get(), "body"), 4);
  ASSERT_EQ(ReleaseRecording(fetch.get()), 1);
  EXPECT_EQ(environment.StoredRecordingCount(), 1) << "releasing keeps its bytes";
  RecordingConnection fetch2(Fetch, "http://b/");
  ASSERT_EQ(OpenRecording(fetch2.get()), 1);
  EXPECT_EQ(environment.StoredRecordingCount(), 2);

  LockTable();
  EXPECT_EQ(RemoveRecording(RecordingAt(0)), 1);
  UnlockTable();
  EXPECT_EQ(environment.StoredRecordingCount(), 1);
  ClearRecordings();
  EXPECT_EQ(environment.StoredRecordingCount(), 1) << "the one in use keeps its bytes";
  EXPECT_EQ(testing::Write(fetch2.get(), "more"), -1) << "but stores no more";
  ASSERT_EQ(ReleaseRecording(fetch2.get()), 1);
  EXPECT_EQ(environment.StoredRecordingCount(), 0);
  EXPECT_EQ(environment.SegmentFileCount(), 1) << "the segment stays for reuse";
}

}  // namespace
}  // namespace inetproxy
