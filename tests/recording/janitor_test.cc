// The janitor: which Recordings a sweep removes and when, and the life of
// its thread around the start and the stop of the service.
#include "recording/janitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/stop.h"
#include "platform/files.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"
#include "tests/recording/recording_test_support.h"

namespace inetproxy {
namespace {

using testing::Fetch;
using testing::RecordingConnection;
using testing::Replay;
using testing::ScopedFakeClock;
using testing::StartSeconds;
using testing::StoreEnvironment;
using testing::Write;

// A fetch of `url` completed at `at` on the fake clock; nobody uses it.
Recording* Fetched(const char* url, std::int64_t at) {
  std::int64_t now = testing::fakeNow.exchange(at);
  RecordingConnection fetch(Fetch, url);
  EXPECT_EQ(OpenRecording(fetch.get()), 1);
  Recording* recording = fetch->use.recording;
  Write(fetch.get(), url);
  ReleaseRecording(fetch.get());
  testing::fakeNow = now;
  return recording;
}

std::vector<Recording*> TableInOrder() {
  std::vector<Recording*> recordings;
  LockTable();
  for (int i = 0; i < RecordingCount(); ++i) recordings.push_back(RecordingAt(i));
  UnlockTable();
  return recordings;
}

TEST(JanitorSweepTest, RemovesIdleRecordingsCompletedMoreThanAMinuteAgo) {
  StoreEnvironment environment;
  ScopedFakeClock clock;
  const std::int64_t t = StartSeconds;
  Fetched("http://a/", t);
  RecordingConnection stillFetching(Fetch, "http://b/");
  ASSERT_EQ(OpenRecording(stillFetching.get()), 1);
  Recording* b = stillFetching->use.recording;
  Recording* c = Fetched("http://c/", t);
  RecordingConnection reader(Replay, "http://c/");
  ASSERT_EQ(OpenRecording(reader.get()), 1);
  Recording* d = Fetched("http://d/", t + 1);
  Recording* e = Fetched("http://e/", t + 2);

  EXPECT_EQ(JanitorSweep(t + 60), 0) << "60 seconds is not more than a minute";
  EXPECT_EQ(environment.StoredRecordingCount(), 5);
  EXPECT_EQ(JanitorSweep(t + 61), 1);
  EXPECT_EQ(TableInOrder(), (std::vector<Recording*>{b, c, d, e}));
  EXPECT_EQ(environment.StoredRecordingCount(), 4);

  // Several at once; the rest keep their order. Neither the unfinished
  // fetch nor the Recording being read goes, however old.
  EXPECT_EQ(JanitorSweep(t + 100000), 2);
  EXPECT_EQ(TableInOrder(), (std::vector<Recording*>{b, c}));
  EXPECT_EQ(environment.StoredRecordingCount(), 2);

  // Its last user gone, the old Recording goes with the next sweep.
  ReleaseRecording(reader.get());
  EXPECT_EQ(JanitorSweep(t + 100001), 1);
  EXPECT_EQ(TableInOrder(), (std::vector<Recording*>{b}));
  EXPECT_EQ(environment.StoredRecordingCount(), 1);
}

// Recordings completed in the same second leave the idle ones and come
// back in any order; a sweep still takes exactly the idle ones.
// -e: the store's context gives the lifetime; the same sweep keeps a
// Recording for that long and not a second more, and one of the longest
// lifetime lands in the idle index like any other.
TEST(JanitorSweepTest, TheLifetimeComesFromTheStoresContext) {
  StoreEnvironment environment;
  for (std::int64_t lifetime : {std::int64_t{5}, std::int64_t{MaximumRecordingLifetimeSeconds}}) {
    SCOPED_TRACE(lifetime);
    ScopedFakeClock clock;
    clock.scope.context.lifetimeSeconds = lifetime;
    const std::int64_t t = StartSeconds + 10 * lifetime;
    EXPECT_EQ(JanitorSweep(t - 1), 0);
    Fetched("http://short/", t);
    EXPECT_EQ(JanitorSweep(t + 1), 0);
    EXPECT_EQ(JanitorSweep(t + lifetime), 0) << "the lifetime is not more than itself";
    EXPECT_EQ(TableInOrder().size(), 1u);
    EXPECT_EQ(JanitorSweep(t + lifetime + 1), 1);
    EXPECT_TRUE(TableInOrder().empty());
  }
}

TEST(JanitorSweepTest, RecordingsOfOneSecondLeaveAndComeBackInAnyOrder) {
  StoreEnvironment environment;
  ScopedFakeClock clock;
  const std::int64_t t = StartSeconds;
  const char* const urls[] = {"http://s/0", "http://s/1", "http://s/2", "http://s/3", "http://s/4"};
  std::vector<Recording*> done;
  for (const char* url : urls) done.push_back(Fetched(url, t));
  RecordingConnection second(Replay, urls[1]);
  RecordingConnection last(Replay, urls[4]);
  ASSERT_EQ(OpenRecording(second.get()), 1);
  ASSERT_EQ(OpenRecording(last.get()), 1);
  ReleaseRecording(last.get());
  EXPECT_EQ(JanitorSweep(t + 61), 4);
  EXPECT_EQ(TableInOrder(), (std::vector<Recording*>{done[1]}));
  ReleaseRecording(second.get());
  EXPECT_EQ(JanitorSweep(t + 61), 1);
  EXPECT_EQ(testing::CountRecordings(), 0);
}

TEST(JanitorSweepTest, AgeCountsFromCompletionNotFromTheLastUse) {
  StoreEnvironment environment;
  ScopedFakeClock clock;
  const std::int64_t t = StartSeconds;
  Fetched("http://a/", t);
  testing::fakeNow = t + 200;
  RecordingConnection late(Replay, "http://a/");
  ASSERT_EQ(OpenRecording(late.get()), 1);
  EXPECT_EQ(JanitorSweep(t + 300), 0);
  ReleaseRecording(late.get());
  EXPECT_EQ(JanitorSweep(t + 201), 1);
}

// A sweep that comes while a fetch writes (between its bytes reaching the
// segment and their publication) or while its replay reads (between its
// look at the mark and reading the segment) removes only the idle
// Recordings, whose bytes go at once. The Recording in use stays, and the
// replay gets every byte; once it is released and swept too, nothing of it
// is left, and no descriptor but the store's segment.
std::atomic<int> sweptDuringTheAccess{-1};
void SweepOnce(RecordingUse* /*use*/) {
  if (sweptDuringTheAccess.load() == -1) {
    sweptDuringTheAccess = JanitorSweep(StartSeconds + 100000);
  }
}

TEST(JanitorSweepTest, ASweepDuringAWriteOrAReadLosesNothingOfIt) {
  struct Case {
    const char* name;
    RecordingAccessSeams seams;
  };
  const Case cases[] = {
      {"during a write", {&SweepOnce, nullptr}},
      {"during a read", {nullptr, &SweepOnce}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnvironment environment;
    ScopedFakeClock clock;
    testing::ScopedEventCapture capture;
    std::vector<platform::Socket> descriptorsBefore = testing::OpenDescriptors();
    for (const char* url : {"http://old/0", "http://old/1", "http://old/2"}) {
      Fetched(url, StartSeconds);
    }
    {
      RecordingConnection fetch(Fetch, "http://a/live");
      ASSERT_EQ(OpenRecording(fetch.get()), 1);
      ASSERT_EQ(Write(fetch.get(), "first piece;"), 12);
      RecordingConnection replay(Replay, "http://a/live");
      ASSERT_EQ(OpenRecording(replay.get()), 1);
      sweptDuringTheAccess = -1;
      {
        testing::ScopedAccessSeams seams(c.seams);
        ASSERT_EQ(Write(fetch.get(), "second piece"), 12);
        EXPECT_EQ(testing::Read(replay.get(), 5), "first");
      }
      EXPECT_EQ(sweptDuringTheAccess.load(), 3);
      EXPECT_EQ(environment.StoredRecordingCount(), 1) << "only the one in use is left";
      int result = 0;
      EXPECT_EQ(testing::ReadAvailable(replay.get(), 7, &result), " piece;second piece");
      EXPECT_EQ(result, 0);
      ReleaseRecording(fetch.get());
      EXPECT_EQ(testing::Read(replay.get(), 4096, &result), "");
      EXPECT_EQ(result, -1);
    }
    EXPECT_EQ(JanitorSweep(StartSeconds + 100000), 1);
    EXPECT_EQ(environment.StoredRecordingCount(), 0);
    // No descriptor per recording: the store's one segment, kept for reuse,
    // is all that is left open.
    ASSERT_EQ(environment.SegmentFileCount(), 1);
    EXPECT_LE(testing::OpenDescriptors().size(), descriptorsBefore.size() + 1);
    EXPECT_TRUE(capture.Messages().empty());
  }
}

// The janitor sweeps from its start, before the service is running, and
// ends after the first sweep that follows the stop.
TEST(JanitorTest, SweepsWhileTheServiceStartsAndEndsAfterTheStop) {
  StoreEnvironment environment;
  running.store(0);
  ScopedFakeClock clock;
  Fetched("http://old/", StartSeconds - 61);
  int countAtFirstSweep = -1;
  testing::onFakeSleep = [&](int number) {
    if (number == 2) countAtFirstSweep = testing::CountRecordings();
    if (number == 3) running.store(1);
    if (number == 5) running.store(0);
  };
  Janitor(nullptr);
  EXPECT_EQ(countAtFirstSweep, 0) << "the first sweep, before the start, removed it";
  EXPECT_EQ(testing::fakeSleeps.load(), 5);
}

// Real time, about a minute: the janitor thread expires a finished
// recording, whose bytes the store then gives up, 60 to 62 seconds after
// its completion. Runs in a child
// process of its own, so that the janitor thread stays out of the other
// tests.
bool FileDisappearsOnTime() {
  StoreEnvironment environment;
  if (!platform::StartDetachedThread(Janitor, nullptr)) return false;
  RecordingConnection fetch(Fetch, "http://a/");
  if (OpenRecording(fetch.get()) != 1) return false;
  Recording* recording = fetch->use.recording;
  Write(fetch.get(), "body");
  ReleaseRecording(fetch.get());
  LockTable();
  std::int64_t completedAt = recording->completedAt;
  UnlockTable();
  std::int64_t goneAt = 0;
  while (goneAt == 0 && platform::NowSeconds() < completedAt + 70) {
    platform::SleepMilliseconds(100);
    if (environment.StoredRecordingCount() == 0) goneAt = platform::NowSeconds();
  }
  std::fprintf(stderr, "completed at %lld, gone at %lld\n", static_cast<long long>(completedAt),
               static_cast<long long>(goneAt));
  return goneAt >= completedAt + 61 && goneAt <= completedAt + 63;
}

TEST(RecordingSlowTest, ARecordingDisappearsSixtyToSixtyTwoSecondsAfterCompletion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(FileDisappearsOnTime() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace inetproxy
