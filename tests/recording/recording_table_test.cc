// The table: named locks, adding, finding newest first, removal and the
// files that go with it.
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
#include "tests/recording/recording_test_support.h"

namespace inetproxy {
namespace {

using testing::Fetch;
using testing::RecordingConnection;
using testing::StoreEnvironment;

int NameNumber(NamedLock lock) {
  return std::atoi(NamedLockName(lock) + 2);
}

// A fresh process: the store does nothing before its table lock exists,
// and the first lock it ever creates is "QV1".
bool FreshProcessChecks() {
  bool ok = JanitorSweep(testing::StartSeconds) == 0;
  RecordingConnection fetch(Fetch, "http://a/");
  ok = ok && OpenRecording(fetch.get()) == 0 && fetch->use.recording == nullptr;
  NamedLock first = CreateNamedLock();
  NamedLock second = CreateNamedLock();
  ok = ok && std::string(NamedLockName(first)) == "QV1" &&
       std::string(NamedLockName(second)) == "QV2";
  ok = ok && CreateTableLock() == 1 && OpenRecording(fetch.get()) == 1;
  CloseLock(first);
  CloseLock(second);
  return ok;
}

TEST(NamedLockTest, FirstLockOfAProcessIsQV1AndTheStoreWaitsForItsTableLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = FreshProcessChecks();
        ClearRecordings();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NamedLockTest, NumbersRiseByOnePerCreationAndAreNeverReused) {
  NamedLock a = CreateNamedLock();
  NamedLock b = CreateNamedLock();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(NamedLockName(a)).substr(0, 2), "QV");
  EXPECT_EQ(NameNumber(b), NameNumber(a) + 1);
  CloseLock(a);
  NamedLock c = CreateNamedLock();
  EXPECT_EQ(NameNumber(c), NameNumber(b) + 1);
  EXPECT_EQ(Lock(c), 1);
  EXPECT_EQ(Unlock(c), 1);
  EXPECT_EQ(CloseLock(c), 1);
  CloseLock(b);
}

TEST(NamedLockTest, NoneDoesNothing) {
  EXPECT_EQ(Lock(nullptr), 0);
  EXPECT_EQ(Unlock(nullptr), 0);
  EXPECT_EQ(CloseLock(nullptr), 0);
}

// Every access to a Recording waits for the table lock, so whoever holds
// it sees the table and the files stand still.
TEST(RecordingTableTest, AccessWaitsWhileTheTableLockIsHeld) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  std::atomic<bool> written{false};
  LockTable();
  std::thread writer([&] {
    testing::Write(fetch.get(), "data");
    written = true;
  });
  platform::SleepMilliseconds(100);
  EXPECT_FALSE(written.load());
  UnlockTable();
  writer.join();
  EXPECT_TRUE(written.load());
}

struct Added {
  const char* key;
  const char* path;
};

// Builds a table of Recordings with set paths (no files behind them) and
// returns them oldest first.
std::vector<Recording*> AddAll(const std::vector<Added>& added) {
  std::vector<Recording*> recordings;
  LockTable();
  for (const Added& a : added) {
    Recording* recording = AddRecording(a.key);
    recording->path = a.path;
    recordings.push_back(recording);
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
      {{{"http://a/", "p0"}, {"http://a/", "p1"}}, "http://a/", 1},
      // A newest one without a file is passed over for the older one.
      {{{"http://a/", "p0"}, {"http://a/", ""}}, "http://a/", 0},
      {{{"http://a/", ""}, {"http://a/", "p1"}}, "http://a/", 1},
      // Case and a trailing "/" make different keys.
      {{{"http://a/x", "p0"}}, "http://a/X", -1},
      {{{"http://a/x", "p0"}}, "http://a/x/", -1},
      {{{"http://a/x/", "p0"}}, "http://a/x", -1},
      {{{"http://a/", "p0"}, {"http://b/", "p1"}, {"http://a/", "p2"}, {"http://b/", "p3"}},
       "http://a/",
       2},
      {{{"", "p0"}}, "", 0},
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
  std::vector<Recording*> r =
      AddAll({{"k", "p0"}, {"other", "p1"}, {"k", "p2"}, {"k", ""}, {"last", "p4"}});
  LockTable();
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
  UnlockTable();

  // The next add after a clear starts afresh.
  ClearRecordings();
  EXPECT_EQ(testing::CountRecordings(), 0);
  ClearRecordings();
  std::vector<Recording*> again = AddAll({{"k", "p"}});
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
  LockTable();
  for (int step = 0; step < 20000; ++step) {
    if (order.empty() || random() % 3 != 0) {
      Recording* recording = AddRecording(keys[random() % keys.size()].c_str());
      // GCC 12 at -O3 inlines this assignment into a memcpy that it takes to
      // overlap the string's own buffer, with sizes no string can have: a
      // false -Wrestrict, as a literal never shares storage with a string.
      // Clang has no such warning and would reject the unknown name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
      recording->path = "p";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      order.push_back(recording);
    } else {
      std::size_t at = random() % order.size();
      RemoveRecording(order[at]);
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (step % 1000 != 999) continue;
    ASSERT_EQ(RecordingCount(), static_cast<int>(order.size()));
    for (int i = 0; i < RecordingCount(); ++i) ASSERT_EQ(RecordingAt(i), order[i]);
    for (const std::string& key : keys) {
      Recording* newest = nullptr;
      for (Recording* recording : order) {
        if (key == recording->key.get()) newest = recording;
      }
      ASSERT_EQ(FindRecording(key.c_str()), newest) << key << " at step " << step;
    }
  }
  UnlockTable();
}

TEST(RecordingTableTest, RemovingARecordingClosesAndDeletesItsFile) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(testing::Write(fetch.get(), "body"), 4);
  ASSERT_EQ(ReleaseRecording(fetch.get()), 1);
  EXPECT_EQ(environment.RecordingFileCount(), 1) << "releasing keeps the file";
  RecordingConnection fetch2(Fetch, "http://b/");
  ASSERT_EQ(OpenRecording(fetch2.get()), 1);
  EXPECT_EQ(environment.RecordingFileCount(), 2);

  LockTable();
  RemoveRecording(RecordingAt(0));
  UnlockTable();
  EXPECT_EQ(environment.RecordingFileCount(), 1);
  ClearRecordings();
  EXPECT_EQ(environment.RecordingFileCount(), 0) << "the open one is closed and deleted too";
}

}  // namespace
}  // namespace inetproxy
