// Removing Recordings that connections still use: a clear detaches them,
// and after the stop no operation touches a Recording, its bytes or the
// lock, while connection threads and the janitor go on running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "recording/janitor.h"
#include "recording/recording_context.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"
#include "recording/segment_store.h"
#include "tests/recording/recording_test_support.h"

namespace inetproxy {
namespace {

using testing::Fetch;
using testing::Read;
using testing::RecordingConnection;
using testing::Replay;
using testing::StoreEnvironment;
using testing::Write;

TEST(RecordingStopTest, AClearDetachesRecordingsInUseUntilTheirLastRelease) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  Write(fetch.get(), "before");
  RecordingConnection replay(Replay, "http://a/");
  ASSERT_EQ(OpenRecording(replay.get()), 1);

  ClearRecordings();
  EXPECT_EQ(testing::CountRecordings(), 0);
  EXPECT_EQ(environment.StoredRecordingCount(), 1) << "its bytes stay while it is used";
  int result = 0;
  EXPECT_EQ(Write(fetch.get(), "after"), -1);
  EXPECT_EQ(Read(replay.get(), 4096, &result), "");
  EXPECT_EQ(result, -1);

  RecordingConnection lookup(Replay, "http://a/");  // no client: one look only
  EXPECT_EQ(OpenRecording(lookup.get()), 0) << "a detached Recording is found no more";
  EXPECT_EQ(ReleaseRecording(fetch.get()), 1);
  EXPECT_EQ(ReleaseRecording(replay.get()), 1) << "the last release frees it";
  EXPECT_EQ(testing::CountRecordings(), 0);
  EXPECT_EQ(environment.StoredRecordingCount(), 0) << "and its bytes";

  RecordingConnection next(Fetch, "http://a/");
  EXPECT_EQ(OpenRecording(next.get()), 1) << "the store goes on after a clear";
}

// The stop while a fetch writes (between its bytes reaching the segment and
// their publication) or while a replay reads (between its look at the mark
// and reading the segment), on a thread of its own as the service's stop
// runs. Neither loses the fetch's bytes: the stop waits for the write or
// the read under way, which completes on the open segment (the write stores
// all its bytes, the read returns exactly what the fetch wrote), and only
// then closes and deletes the segments and removes the directory. Every
// operation that begins afterwards does nothing.
std::thread* stopper = nullptr;
std::atomic<bool> stopReturned{false};
std::atomic<bool> stopWaitedForTheAccess{false};

void StopNow(RecordingUse* /*use*/) {
  if (stopper != nullptr) return;
  stopper = new std::thread([] {
    CloseRecordingTable();
    stopReturned = true;
  });
  while (!RecordingTableClosed()) platform::SleepMilliseconds(1);
  // The stop has begun and must wait for this access to end.
  platform::SleepMilliseconds(50);
  stopWaitedForTheAccess = !stopReturned.load();
}

bool StopDuringAccess(bool duringTheWrite) {
  StoreEnvironment environment;
  testing::ScopedEventCapture capture;
  RecordingConnection fetch(Fetch, "http://a/stopped");
  RecordingConnection replay(Replay, "http://a/stopped");
  bool ok = OpenRecording(fetch.get()) == 1 && Write(fetch.get(), "0123456789") == 10 &&
            OpenRecording(replay.get()) == 1;
  std::vector<platform::Socket> descriptors = testing::OpenDescriptors();
  int result = 0;
  if (duringTheWrite) {
    testing::ScopedAccessSeams seams({&StopNow, nullptr});
    ok = ok && Write(fetch.get(), "abcdef") == 6;
  } else {
    testing::ScopedAccessSeams seams({nullptr, &StopNow});
    ok = ok && Read(replay.get(), 4, &result) == "0123";
  }
  if (stopper == nullptr) return false;
  stopper->join();
  ok = ok && stopWaitedForTheAccess.load() && RecordingTableClosed();
  ok = ok && environment.SegmentFileCount() == 0;
  // Nothing more happens: no write, no read, no release.
  ok = ok && Write(fetch.get(), "later") == -1;
  ok = ok && Read(replay.get(), 4096, &result).empty() && result == -1;
  ok = ok && ReleaseRecording(replay.get()) == 0 && ReleaseRecording(fetch.get()) == 0;
  // The stop closed the three of its directory (the directory, its lock and
  // the segment) and nothing else.
  std::vector<platform::Socket> after = testing::OpenDescriptors();
  std::sort(descriptors.begin(), descriptors.end());
  std::sort(after.begin(), after.end());
  ok = ok && after.size() + 3 == descriptors.size() &&
       std::includes(descriptors.begin(), descriptors.end(), after.begin(), after.end());
  ok = ok && capture.Messages().empty();
  return ok;
}

// The stop closes the table for good, so each case runs in a child process.
TEST(RecordingStopTest, AStopDuringAWriteOrAReadLosesNoByteAndClosesNoDescriptorUnderIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StopDuringAccess(true) ? 0 : 1), ::testing::ExitedWithCode(0), "")
      << "during a write";
  EXPECT_EXIT(std::exit(StopDuringAccess(false) ? 0 : 1), ::testing::ExitedWithCode(0), "")
      << "during a read";
}

// A clear or the stop that expires a recording while its fetch is in the
// middle of an append (between two segments' worth of a large one): the
// append stores nothing more and the write fails without an event, as any
// write after them does; the event of a failed write is for bytes the file
// system refused.
enum class Removal { Clear, Stop };
Removal removalDuringWrite = Removal::Clear;
std::thread* remover = nullptr;
std::atomic<int> gatheredWrites{0};

std::int64_t RemoveDuringFirstWrite(platform::FileHandle file, const platform::WritePiece* pieces,
                                    int count, std::int64_t offset) {
  if (gatheredWrites.fetch_add(1) == 0) {
    if (removalDuringWrite == Removal::Clear) {
      ClearRecordings();
    } else {
      remover = new std::thread([] { CloseRecordingTable(); });
      while (!RecordingTableClosed()) platform::SleepMilliseconds(1);
      // The hold that marked the table closed has expired every recording
      // once the lock is free again; the stop then waits for this write.
      LockTable();
      UnlockTable();
    }
  }
  return platform::WriteAtGathered(file, pieces, count, offset);
}

bool RemovalDuringAWrite(Removal removal) {
  RecordingStoreSettings settings;
  settings.segmentBytes = MinimumSegmentBytes;
  StoreEnvironment environment(settings);
  testing::ScopedEventCapture capture;
  testing::ScopedRecordingContext seams;
  seams.context.segmentSeams.writeAtGathered = &RemoveDuringFirstWrite;
  removalDuringWrite = removal;
  RecordingConnection fetch(Fetch, "http://a/removed");
  bool ok = OpenRecording(fetch.get()) == 1;
  const std::string large(static_cast<std::size_t>(MinimumSegmentBytes) * 3 / 2, 'L');
  ok = ok && Write(fetch.get(), large) == -1;
  ok = ok && gatheredWrites.load() == 1 && Write(fetch.get(), "later") == -1;
  if (remover != nullptr) remover->join();
  for (const std::string& message : capture.Messages()) {
    std::fprintf(stderr, "event: %s\n", message.c_str());
  }
  return ok && capture.Messages().empty();
}

// Each case in a child process: the stop closes the table for good.
TEST(RecordingStopTest, AWriteThatAClearOrTheStopEndsReportsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Removal removal : {Removal::Clear, Removal::Stop}) {
    EXPECT_EXIT(std::exit(RemovalDuringAWrite(removal) ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << (removal == Removal::Clear ? "a clear" : "the stop");
  }
}

// Time that passes 20 seconds a pause, with a real millisecond per pause so
// that the threads interleave.
std::atomic<std::int64_t> stopTestNow{testing::StartSeconds};
std::int64_t StopTestNowSeconds() {
  return stopTestNow.load();
}
void StopTestSleep(int /*milliseconds*/) {
  stopTestNow.fetch_add(20);
  platform::SleepMilliseconds(1);
}
std::atomic<bool> tableClosed{false};
std::atomic<bool> workersEnd{false};
std::atomic<int> violations{0};
std::atomic<int> attachedBeforeTheStop{0};

void Expect(bool condition, const char* what) {
  if (!condition) {
    violations.fetch_add(1);
    std::fprintf(stderr, "after the stop: %s\n", what);
  }
}

const char* const keys[] = {"http://k/0", "http://k/1", "http://k/2", "http://k/3"};

void FetchLoop(int worker) {
  for (int round = 0; !workersEnd.load(); ++round) {
    RecordingConnection fetch(Fetch, keys[(worker + round) % 4]);
    bool closedBefore = tableClosed.load();
    int opened = OpenRecording(fetch.get());
    if (closedBefore) Expect(opened == 0, "a fetch got a Recording");
    if (opened == 1) attachedBeforeTheStop.fetch_add(1);
    for (int piece = 0; piece < 20; ++piece) {
      closedBefore = tableClosed.load();
      std::int64_t written = Write(fetch.get(), "piece of a response;");
      if (closedBefore) Expect(written == -1, "a write went through");
    }
    closedBefore = tableClosed.load();
    int released = ReleaseRecording(fetch.get());
    if (closedBefore) Expect(released == 0, "a release touched a Recording");
  }
}

void ReplayLoop(int worker) {
  for (int round = 0; !workersEnd.load(); ++round) {
    // Without a client socket a replay looks once and does not wait.
    RecordingConnection replay(Replay, keys[(worker + round) % 4]);
    bool closedBefore = tableClosed.load();
    int opened = OpenRecording(replay.get());
    if (closedBefore) Expect(opened == 0, "a replay got a Recording");
    for (int reads = 0; reads < 50; ++reads) {
      int result = 0;
      closedBefore = tableClosed.load();
      Read(replay.get(), 7, &result);
      if (closedBefore) Expect(result == -1, "a read went through");
      if (result == -1) break;
    }
    // Every other replay leaves its Recording to the destruction of its
    // connection, as a connection thread that ends at the stop does.
    if (round % 2 == 0) ReleaseRecording(replay.get());
  }
}

bool StopUnderLoad() {
  StoreEnvironment environment;
  // Given for the rest of the process: this runs in a child that ends after
  // the stop.
  static RecordingContext context;
  context.clock = RecordingClock{&StopTestNowSeconds, &StopTestSleep};
  UseRecordingContext(&context);
  std::thread janitor([] { Janitor(nullptr); });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back(FetchLoop, i);
  for (int i = 0; i < 3; ++i) workers.emplace_back(ReplayLoop, i);
  platform::SleepMilliseconds(300);

  // The stop as the service runs it: `running` cleared, then the table.
  running.store(0);
  CloseRecordingTable();
  tableClosed.store(true);
  platform::SleepMilliseconds(100);
  workersEnd.store(true);
  for (std::thread& worker : workers) worker.join();
  janitor.join();  // it ends by itself after the stop

  LockTable();
  int left = RecordingCount();
  UnlockTable();
  int files = environment.SegmentFileCount();
  std::fprintf(stderr, "attached before the stop: %d, left: %d, files: %d, violations: %d\n",
               attachedBeforeTheStop.load(), left, files, violations.load());
  return violations.load() == 0 && left == 0 && files == 0 && attachedBeforeTheStop.load() > 0;
}

// The stop while a janitor's sweep expires thousands of recordings and
// tidies the space they held: the stop returns only once the sweep's file
// work is done and the process's whole directory is gone, so that nothing
// stays on disk, and the sweep that comes after the stop does nothing.
constexpr int SweptRecordings = 3000;

bool StopDuringASweep() {
  StoreEnvironment environment;
  testing::ScopedFakeClock clock;
  const std::string own = RecordingDirectory();
  for (int i = 0; i < SweptRecordings; ++i) {
    std::string key = "http://sweep/" + std::to_string(i);
    RecordingConnection fetch(Fetch, key.c_str());
    if (OpenRecording(fetch.get()) != 1 || Write(fetch.get(), "expired") != 7) return false;
  }
  bool ok = environment.StoredRecordingCount() == SweptRecordings;
  std::atomic<int> swept{-1};
  std::thread sweep(
      [&swept] { swept = JanitorSweep(testing::StartSeconds + RecordingLifetimeSeconds + 1); });
  running.store(0);
  CloseRecordingTable();
  // Looked at before the sweep is joined: the stop itself waited for its
  // file work.
  const bool gone = !std::filesystem::exists(own);
  const int files = environment.SegmentFileCount();
  sweep.join();
  std::fprintf(stderr, "expired by the sweep: %d of %d; files after the stop: %d\n", swept.load(),
               SweptRecordings, files);
  ok = ok && JanitorSweep(testing::StartSeconds + 2 * RecordingLifetimeSeconds) == 0;
  return ok && gone && files == 0;
}

TEST(RecordingStopTest, AStopDuringASweepOfThousandsLeavesNoRecording) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StopDuringASweep() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The stop closes the table for good, so it runs in a child process.
TEST(RecordingStopTest, AfterTheStopNothingTouchesARecordingWhileThreadsGoOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StopUnderLoad() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace inetproxy
