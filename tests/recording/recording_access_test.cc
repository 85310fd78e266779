// A connection's access to a Recording: the fetch that writes it, replays
// that share its bytes in the segment store at their own offsets, the replay's wait for a
// Recording to appear, and the failures on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "recording/janitor.h"
#include "recording/recording_listing.h"
#include "recording/recording_table.h"
#include "tests/recording/recording_test_support.h"
#include "tests/support/segment_files.h"

namespace inetproxy {
namespace {

using testing::Fetch;
using testing::Read;
using testing::ReadAvailable;
using testing::RecordingConnection;
using testing::Replay;
using testing::ScopedEventCapture;
using testing::ScopedFakeClock;
using testing::StateOf;
using testing::StoreEnvironment;
using testing::Write;

bool HasMessage(const ScopedEventCapture& capture, const std::string& text) {
  for (const std::string& message : capture.Messages()) {
    if (message == text) return true;
  }
  return false;
}

// The segment files ("QV2...") below the environment's directory.
std::vector<std::filesystem::path> SegmentFiles(const StoreEnvironment& environment) {
  std::vector<std::string> names = testing::SegmentFilesBelow(environment.directory);
  return std::vector<std::filesystem::path>(names.begin(), names.end());
}

TEST(RecordingAccessTest, FetchAndReplaysShareOneRecordingAtTheirOwnOffsets) {
  StoreEnvironment environment;
  ScopedFakeClock clock;
  RecordingConnection fetch(Fetch, "http://a/x");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  Recording* recording = fetch->use.recording;
  ASSERT_NE(recording, nullptr);
  EXPECT_FALSE(StateOf(recording).complete);
  EXPECT_EQ(StateOf(recording).users, 1);
  EXPECT_TRUE(StateOf(recording).stored);

  EXPECT_EQ(Write(fetch.get(), "hello "), 6);
  EXPECT_EQ(fetch->use.offset, 6);
  // The bytes went into a segment in the process's own directory, inside
  // the temporary directory, readable by the owner alone.
  const std::vector<std::filesystem::path> segments = SegmentFiles(environment);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].parent_path().parent_path(), environment.directory);
  EXPECT_EQ(segments[0].parent_path().filename().string().rfind(RecordingDirectoryPrefix, 0), 0u);
  EXPECT_EQ(std::filesystem::status(segments[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  RecordingConnection early(Replay, "http://a/x");
  ASSERT_EQ(OpenRecording(early.get()), 1);
  EXPECT_EQ(early->use.recording, recording);
  EXPECT_EQ(StateOf(recording).users, 2);
  int result = 0;
  EXPECT_EQ(Read(early.get(), 4096, &result), "hello ");
  EXPECT_EQ(Read(early.get(), 4096, &result), "");
  EXPECT_EQ(result, 0) << "nothing new yet";

  EXPECT_EQ(Write(fetch.get(), "world"), 5);
  EXPECT_EQ(Read(early.get()), "world");

  // A second replay starts from the first byte, in pieces of its own size.
  RecordingConnection late(Replay, "http://a/x");
  ASSERT_EQ(OpenRecording(late.get()), 1);
  EXPECT_EQ(Read(late.get(), 3), "hel");
  EXPECT_EQ(Read(late.get(), 3), "lo ");

  // The fetch's release completes the Recording; its readers get every
  // byte before the end.
  EXPECT_EQ(ReleaseRecording(fetch.get()), 1);
  EXPECT_EQ(fetch->use.recording, nullptr);
  EXPECT_TRUE(StateOf(recording).complete);
  EXPECT_EQ(StateOf(recording).completedAt, testing::StartSeconds);
  EXPECT_EQ(Read(early.get(), 4096, &result), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ReadAvailable(late.get(), 2, &result), "world");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Read(late.get(), 4096, &result), "");
  EXPECT_EQ(result, -1) << "at the end of a complete Recording the answer stays -1";

  EXPECT_EQ(ReleaseRecording(early.get()), 1);
  EXPECT_EQ(ReleaseRecording(late.get()), 1);
  EXPECT_EQ(StateOf(recording).users, 0);
  EXPECT_EQ(environment.StoredRecordingCount(), 1) << "it stays until the janitor removes it";

  // A replay of the idle Recording reads it whole.
  RecordingConnection again(Replay, "http://a/x");
  ASSERT_EQ(OpenRecording(again.get()), 1);
  EXPECT_EQ(again->use.recording, recording);
  EXPECT_EQ(ReadAvailable(again.get(), 4096, &result), "hello world");
  EXPECT_EQ(result, -1);
}

// No recording holds a descriptor or a file of its own, in use or not,
// however many there are: they share the segments, and each replays whole.
TEST(RecordingAccessTest, RecordingsHoldNoDescriptorOrFileOfTheirOwnAndReplayWhole) {
  StoreEnvironment environment;
  ScopedFakeClock clock;
  constexpr int Recordings = 50;
  std::vector<std::string> bodies;
  // The first makes the segment (one descriptor for all of them).
  std::vector<platform::Socket> before;
  for (int i = 0; i < Recordings; ++i) {
    if (i == 1) before = testing::OpenDescriptors();
    RecordingConnection fetch(Fetch, ("http://a/idle/" + std::to_string(i)).c_str());
    ASSERT_EQ(OpenRecording(fetch.get()), 1);
    bodies.push_back("body " + std::to_string(i) + std::string(static_cast<std::size_t>(i), '.'));
    ASSERT_EQ(Write(fetch.get(), bodies.back().c_str()), static_cast<int>(bodies.back().size()));
    ASSERT_EQ(ReleaseRecording(fetch.get()), 1);
  }
  EXPECT_EQ(environment.StoredRecordingCount(), Recordings);
  EXPECT_EQ(environment.SegmentFileCount(), 1);
  EXPECT_EQ(testing::OpenDescriptors(), before);

  for (int i = 0; i < Recordings; ++i) {
    RecordingConnection replay(Replay, ("http://a/idle/" + std::to_string(i)).c_str());
    ASSERT_EQ(OpenRecording(replay.get()), 1);
    EXPECT_EQ(testing::OpenDescriptors(), before) << "none while replayed";
    int result = 0;
    EXPECT_EQ(ReadAvailable(replay.get(), 4096, &result), bodies[static_cast<std::size_t>(i)]);
    EXPECT_EQ(result, -1);
    ReleaseRecording(replay.get());
  }
  EXPECT_EQ(testing::OpenDescriptors(), before);
}

// The bytes are read through the descriptors the store made its segments
// with, never by a name: whatever takes a segment's name meanwhile (a link,
// another file, a directory) is never followed nor served, whether the
// recording is being written, read or idle.
TEST(RecordingAccessTest, WhatTakesASegmentsNameIsNeverServed) {
  enum class Swap { Removed, LinkToAnotherFile, AnotherFile, Directory };
  enum class User { RunningFetch, Replay, Nobody };
  const struct Case {
    const char* name;
    Swap swap;
    User user;  // who uses the newer recording while its name is taken
  } cases[] = {
      {"a link, while the fetch runs", Swap::LinkToAnotherFile, User::RunningFetch},
      {"a link, while a replay reads it once idle", Swap::LinkToAnotherFile, User::Replay},
      {"another file, while a replay reads it once idle", Swap::AnotherFile, User::Replay},
      {"a link, while nobody uses it", Swap::LinkToAnotherFile, User::Nobody},
      {"another file, while nobody uses it", Swap::AnotherFile, User::Nobody},
      {"a directory, while nobody uses it", Swap::Directory, User::Nobody},
      {"its name gone, while nobody uses it", Swap::Removed, User::Nobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnvironment environment;
    ScopedFakeClock clock;
    RecordingConnection older(Fetch, "http://a/swapped");
    ASSERT_EQ(OpenRecording(older.get()), 1);
    ASSERT_EQ(Write(older.get(), "older bytes"), 11);
    ReleaseRecording(older.get());
    RecordingConnection fetch(Fetch, "http://a/swapped");
    ASSERT_EQ(OpenRecording(fetch.get()), 1);
    ASSERT_EQ(Write(fetch.get(), "fetched bytes"), 13);
    const std::vector<std::filesystem::path> segments = SegmentFiles(environment);
    ASSERT_EQ(segments.size(), 1u);
    const std::filesystem::path& path = segments[0];
    RecordingConnection before(Replay, "http://a/swapped");
    if (c.user != User::RunningFetch) ReleaseRecording(fetch.get());
    if (c.user != User::Nobody) {
      ASSERT_EQ(OpenRecording(before.get()), 1);
    }

    const std::string other = environment.directory + "/planted";
    std::ofstream(other) << "PLANTED, NOT FETCHED";
    std::filesystem::remove(path);
    if (c.swap == Swap::LinkToAnotherFile) std::filesystem::create_symlink(other, path);
    if (c.swap == Swap::AnotherFile) std::filesystem::copy_file(other, path);
    if (c.swap == Swap::Directory) std::filesystem::create_directory(path);

    ScopedEventCapture capture;
    RecordingConnection after(Replay, "http://a/swapped");
    ASSERT_EQ(OpenRecording(after.get()), 1);
    int result = 0;
    if (c.user != User::Nobody) {
      EXPECT_EQ(ReadAvailable(before.get(), 4096, &result), "fetched bytes");
    }
    EXPECT_EQ(ReadAvailable(after.get(), 4096, &result), "fetched bytes");
    if (c.user == User::RunningFetch) {
      EXPECT_EQ(Write(fetch.get(), " and more"), 9);
      EXPECT_EQ(ReadAvailable(after.get(), 4096, &result), " and more");
      ReleaseRecording(fetch.get());
    }
    EXPECT_TRUE(capture.Messages().empty());
    ReleaseRecording(before.get());
    ReleaseRecording(after.get());
    std::filesystem::remove(path);
  }
}

TEST(RecordingAccessTest, EachFetchRequestGetsANewRecordingAndReplaysTakeTheNewest) {
  StoreEnvironment environment;
  ScopedFakeClock clock;
  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  Recording* first = fetch->use.recording;
  EXPECT_EQ(OpenRecording(fetch.get()), 0) << "a connection holds one Recording at a time";
  EXPECT_EQ(fetch->use.recording, first);
  Write(fetch.get(), "one");
  ReleaseRecording(fetch.get());

  fetch->use.offset = 99;
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_NE(fetch->use.recording, first);
  EXPECT_EQ(fetch->use.offset, 0);
  EXPECT_EQ(environment.StoredRecordingCount(), 2);
  Write(fetch.get(), "two");

  RecordingConnection replay(Replay, "http://a/");
  ASSERT_EQ(OpenRecording(replay.get()), 1);
  EXPECT_EQ(Read(replay.get()), "two");
}

// The access log names a response's recording by its identifier: the
// same for the fetch and a replay of it, another for every recording, one
// that reads back to the store's number, cut to the room given, and empty
// without a Recording.
TEST(RecordingAccessTest, TheNameIsTheRecordingsIdentifier) {
  StoreEnvironment environment;
  char name[16];
  RecordingConnection none(Fetch, "http://a/");
  std::memset(name, 'x', sizeof name);
  RecordingName(&none.use, name, sizeof name);
  EXPECT_STREQ(name, "");

  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  RecordingName(&fetch.use, name, sizeof name);
  LockTable();
  const std::string own = RecordingName(fetch.use.recording);
  const std::uint64_t id = fetch.use.recording->stored->id;
  UnlockTable();
  EXPECT_EQ(own, name);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(ParseRecordingId(name), id);
  Write(fetch.get(), "body");

  RecordingConnection replay(Replay, "http://a/");
  ASSERT_EQ(OpenRecording(replay.get()), 1);
  char replayed[16];
  RecordingName(&replay.use, replayed, sizeof replayed);
  EXPECT_STREQ(replayed, name);
  char cut[2];
  RecordingName(&replay.use, cut, sizeof cut);
  EXPECT_EQ(std::string(cut), own.substr(0, 1));
  ReleaseRecording(fetch.get());

  RecordingConnection next(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(next.get()), 1);
  char other[16];
  RecordingName(&next.use, other, sizeof other);
  EXPECT_STRNE(other, name);
}

// The admin listener opens a recording by the name the listing gives,
// its identifier (typed in upper case too), and reads the bytes from its
// extents: as far as they were stored while its fetch runs, all of them
// once it is complete. A name that is no identifier, or that of no
// recording of the table, opens nothing.
TEST(RecordingAccessTest, ARecordingOpensByItsIdentifierAndReadsFromItsExtents) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/named");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(Write(fetch.get(), "first "), 6);
  char name[16];
  RecordingName(&fetch.use, name, sizeof name);
  ASSERT_STRNE(name, "");

  RecordingConnection early(Replay, "");
  std::int64_t length = -1;
  ASSERT_EQ(OpenRecordingByName(&early.use, name, &length), 1);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(Read(early.get()), "first ");
  EXPECT_EQ(Write(fetch.get(), "second"), 6);
  ASSERT_EQ(ReleaseRecording(fetch.get()), 1);

  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  RecordingConnection later(Replay, "");
  ASSERT_EQ(OpenRecordingByName(&later.use, upper, &length), 1);
  EXPECT_EQ(length, 12);
  int last = 0;
  EXPECT_EQ(ReadAvailable(later.get(), 5, &last), "first second");
  EXPECT_EQ(last, -1) << "the end of a complete recording";
  EXPECT_EQ(OpenRecordingByName(&later.use, name, &length), 0) << "a use holds one at a time";

  const std::string longest(RecordingIdSize + 4, 'z');
  const std::string unknown = std::string(name) + "0";
  for (const std::string& bad : {std::string(), std::string("u"), std::string("a-b"), longest,
                                 unknown, std::string("QV2nothere")}) {
    RecordingConnection other(Replay, "");
    EXPECT_EQ(OpenRecordingByName(&other.use, bad, &length), 0) << bad;
    EXPECT_EQ(other.use.recording, nullptr) << bad;
  }
}

TEST(RecordingAccessTest, WithoutARecordingWritesAndReadsFail) {
  StoreEnvironment environment;
  RecordingConnection none(Fetch, "http://a/");
  char buffer[8];
  EXPECT_EQ(WriteRecording(none.get(), "x", 1), -1);
  EXPECT_EQ(ReadRecording(none.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(ReleaseRecording(none.get()), 0);

  RecordingConnection fetch(Fetch, "http://a/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(WriteRecording(fetch.get(), "x", 0), 0);
  EXPECT_EQ(fetch->use.offset, 0);
}

// A replay that follows a fetch on other threads: every byte, in order,
// 0 while the fetch pauses, and -1 only once the fetch has released.
TEST(RecordingAccessTest, AReplayFollowsAGrowingFileUntilTheFetchReleases) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/grow");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  RecordingConnection replay(Replay, "http://a/grow");
  ASSERT_EQ(OpenRecording(replay.get()), 1);

  std::string sent;
  for (int i = 0; i < 300; ++i) sent += "piece " + std::to_string(i) + ";";
  std::atomic<bool> releasing{false};
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 37) {
      std::string piece = sent.substr(at, 37);
      EXPECT_EQ(Write(fetch.get(), piece), static_cast<std::int64_t>(piece.size()));
      if (at % 370 == 0) platform::SleepMilliseconds(1);
    }
    releasing = true;
    ReleaseRecording(fetch.get());
  });
  std::string received;
  int zeros = 0;
  for (;;) {
    int result = 0;
    std::string piece = Read(replay.get(), 100, &result);
    if (result == -1) {
      EXPECT_TRUE(releasing.load()) << "-1 before the fetch released";
      break;
    }
    if (result == 0) {
      ++zeros;
      std::this_thread::yield();
    }
    received += piece;
  }
  writer.join();
  EXPECT_EQ(received, sent);
  EXPECT_GT(zeros, 0) << "the replay caught up with the fetch at least once";
}

// A fetch writes many pieces of varied sizes on a thread of its own while a
// replay follows on another, and all the while a third party holds the
// table lock: writing and reading take no lock, and the replay gets every
// byte in order. Only the fetch's release, which completes the Recording,
// waits for the lock; the replay then sees the end.
TEST(RecordingAccessTest, AReplayFollowsAFetchOutsideTheTableLock) {
  StoreEnvironment environment;
  RecordingConnection fetch(Fetch, "http://a/follow");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  RecordingConnection replay(Replay, "http://a/follow");
  ASSERT_EQ(OpenRecording(replay.get()), 1);

  std::mt19937 random(17);
  std::string sent;
  std::vector<std::size_t> pieces;
  for (int i = 0; i < 2000; ++i) {
    pieces.push_back(1 + random() % 997);
    for (std::size_t b = 0; b < pieces.back(); ++b) sent += static_cast<char>('!' + random() % 90);
  }
  std::atomic<bool> written{false};
  std::atomic<bool> read{false};
  std::string received;
  LockTable();
  std::thread writer([&] {
    std::size_t at = 0;
    for (std::size_t size : pieces) {
      EXPECT_EQ(WriteRecording(fetch.get(), sent.data() + at, static_cast<int>(size)),
                static_cast<std::int64_t>(size));
      at += size;
    }
    written = true;
  });
  std::thread reader([&] {
    while (received.size() < sent.size()) {
      int result = 0;
      std::string piece = Read(replay.get(), 4096, &result);
      if (result < 0) break;
      if (result == 0) std::this_thread::yield();
      received += piece;
    }
    read = true;
  });
  // Both finish while the lock is held, or the wait gives up and the test
  // fails (a write or read that waits for the lock goes on once it is free).
  for (int waited = 0; !(written && read) && waited < 20000; ++waited) {
    platform::SleepMilliseconds(1);
  }
  bool finishedUnderTheLock = written && read;
  UnlockTable();
  writer.join();
  reader.join();
  EXPECT_TRUE(finishedUnderTheLock);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the replay got the bytes out of order or changed";

  int result = 0;
  EXPECT_EQ(Read(replay.get(), 4096, &result), "");
  EXPECT_EQ(result, 0) << "not the end before the fetch releases";
  ReleaseRecording(fetch.get());
  EXPECT_EQ(Read(replay.get(), 4096, &result), "");
  EXPECT_EQ(result, -1);
}

// Stands in for the segment store's write: stores nothing, with the error
// failingError.
std::atomic<int> failingError{0};
std::int64_t FailingWrite(platform::FileHandle /*file*/, const platform::WritePiece* /*pieces*/,
                          int /*count*/, std::int64_t /*offset*/) {
  platform::SetLastError(failingError.load());
  return failingError.load() == ENOSPC ? 0 : -1;
}

// A write that cannot be stored whole stores nothing more: the recording
// stays exactly the prefix that was stored, which replays read before the
// end.
TEST(RecordingAccessTest, AFailedWriteLeavesAnExactPrefix) {
  struct Case {
    const char* name;
    int error;  // what the failing write into the segment says
  };
  const Case cases[] = {
      {"nothing written", EBADF},
      {"device full", ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnvironment environment;
    testing::ScopedRecordingContext scope;
    ScopedEventCapture capture;
    RecordingConnection fetch(Fetch, "http://a/fail");
    ASSERT_EQ(OpenRecording(fetch.get()), 1);
    Recording* recording = fetch->use.recording;
    ASSERT_EQ(Write(fetch.get(), "abc"), 3);
    // A replay already following the recording when its writes fail.
    RecordingConnection replay(Replay, "http://a/fail");
    ASSERT_EQ(OpenRecording(replay.get()), 1);

    failingError = c.error;
    scope.context.segmentSeams.writeAtGathered = &FailingWrite;
    EXPECT_EQ(Write(fetch.get(), "XYZ"), -1);
    scope.context.segmentSeams.writeAtGathered = nullptr;
    EXPECT_EQ(Write(fetch.get(), "def"), -1) << "nothing more is stored";

    const std::string expected = "Fail to write temp file " + RecordingName(recording) +
                                 " (errno = " + std::to_string(c.error) + ")";
    std::vector<std::string> messages = capture.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], expected);

    EXPECT_TRUE(StateOf(recording).incomplete);
    LockTable();
    EXPECT_EQ(FindRecording("http://a/fail"), nullptr) << "no new replay takes a prefix for whole";
    UnlockTable();
    int result = 0;
    EXPECT_EQ(ReadAvailable(replay.get(), 4096, &result), "abc");
    EXPECT_EQ(result, 0);
    ReleaseRecording(fetch.get());
    EXPECT_EQ(Read(replay.get(), 4096, &result), "");
    EXPECT_EQ(result, -1) << "the one following it ends there";
  }
}

// A write cut short part of the way (here by a limit on the size of the
// process's files) keeps what it stored: that part is the response's next
// bytes, so the file is still an exact prefix, and replays get it before
// the end. The limit is the whole process's, so this runs in a child.
bool ShortWriteKeepsItsStoredPart() {
  StoreEnvironment environment;
  ScopedEventCapture capture;
  RecordingConnection fetch(Fetch, "http://a/short");
  RecordingConnection replay(Replay, "http://a/short");
  if (OpenRecording(fetch.get()) != 1 || Write(fetch.get(), "abc") != 3) return false;
  if (OpenRecording(replay.get()) != 1 || !testing::LimitFileSizes(5)) return false;
  bool ok = Write(fetch.get(), "XYZW") == -1 && fetch->use.offset == 5;
  ok = ok && Write(fetch.get(), "more") == -1;
  std::vector<std::string> messages = capture.Messages();
  ok = ok && messages.size() == 1 &&
       messages[0] == "Fail to write temp file " + RecordingName(fetch->use.recording) +
                          " (errno = " + std::to_string(EFBIG) + ")";
  int result = 0;
  ok = ok && ReadAvailable(replay.get(), 2, &result) == "abcXY" && result == 0;
  ReleaseRecording(fetch.get());
  ok = ok && Read(replay.get(), 4096, &result).empty() && result == -1;
  return ok;
}

TEST(RecordingAccessTest, AShortWriteKeepsWhatItStoredAndEndsTheWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ShortWriteKeepsItsStoredPart() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A fetch whose bytes cannot be stored leaves a failed Recording: it never
// hides older Recordings of its target, and the janitor removes it 60 to 62
// seconds after the failure.
TEST(RecordingFailureTest, AFailedRecordingIsOneThatLookupsPassOver) {
  StoreEnvironment environment;
  ScopedFakeClock clock;
  RecordingConnection good(Fetch, "http://a/f");
  ASSERT_EQ(OpenRecording(good.get()), 1);
  Write(good.get(), "older");
  ReleaseRecording(good.get());
  RecordingConnection holder(Replay, "http://a/f");  // keeps the older one in use
  ASSERT_EQ(OpenRecording(holder.get()), 1);

  const std::int64_t failedAt = testing::StartSeconds + 5;
  testing::fakeNow = failedAt;
  ScopedEventCapture capture;
  RecordingConnection failed(Fetch, "http://a/f");
  ASSERT_EQ(OpenRecording(failed.get()), 1);
  {
    testing::ScopedRecordingContext scope;
    failingError = EIO;
    scope.context.segmentSeams.writeAtGathered = &FailingWrite;
    EXPECT_EQ(Write(failed.get(), "x"), -1);
  }
  EXPECT_EQ(Write(failed.get(), "y"), -1);
  const std::string name = RecordingName(failed->use.recording);
  ReleaseRecording(failed.get());
  EXPECT_EQ(capture.Messages().size(), 1u);
  EXPECT_TRUE(HasMessage(
      capture, "Fail to write temp file " + name + " (errno = " + std::to_string(EIO) + ")"));

  LockTable();
  int count = RecordingCount();
  Recording* recording = RecordingAt(1);
  UnlockTable();
  ASSERT_EQ(count, 2);
  testing::RecordingState state = StateOf(recording);
  EXPECT_TRUE(state.complete);
  EXPECT_EQ(state.completedAt, failedAt);
  EXPECT_EQ(state.length, 0);
  EXPECT_EQ(state.users, 0);
  EXPECT_TRUE(state.incomplete);
  LockTable();
  EXPECT_EQ(FindRecording("http://a/f"), holder->use.recording)
      << "the failed one never hides the older one";
  UnlockTable();

  EXPECT_EQ(JanitorSweep(failedAt + RecordingLifetimeSeconds), 0);
  EXPECT_EQ(JanitorSweep(failedAt + RecordingLifetimeSeconds + 1), 1);
  LockTable();
  EXPECT_EQ(RecordingCount(), 1);
  EXPECT_EQ(FindRecording("http://a/f"), holder->use.recording) << "the older one still shows";
  UnlockTable();
}

// A lookup takes the newest Recording that can give a whole response or is
// still being written, passing over incomplete ones and complete empty ones.
TEST(RecordingLookupTest, PassesOverIncompleteAndEmptyRecordings) {
  struct Case {
    const char* name;
    const char* written;  // what the newer fetch stored
    bool incomplete;      // it did not end as framed
    bool released;        // its fetch has ended
    bool newerFound;
  };
  const Case cases[] = {
      {"complete", "new", false, true, true},
      {"in progress", "ne", false, false, true},
      {"in progress, nothing yet", "", false, false, true},
      {"incomplete", "ne", true, true, false},
      {"incomplete, still held", "ne", true, false, false},
      {"complete but empty", "", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnvironment environment;
    RecordingConnection older(Fetch, "GET http://a/l");
    ASSERT_EQ(OpenRecording(older.get()), 1);
    Write(older.get(), "old");
    Recording* olderRecording = older->use.recording;
    ReleaseRecording(older.get());
    RecordingConnection newer(Fetch, "GET http://a/l");
    ASSERT_EQ(OpenRecording(newer.get()), 1);
    Recording* newerRecording = newer->use.recording;
    if (c.written[0] != '\0') Write(newer.get(), c.written);
    if (c.incomplete) MarkRecordingIncomplete(&newer->use);
    if (c.released) ReleaseRecording(newer.get());
    LockTable();
    EXPECT_EQ(FindRecording("GET http://a/l"), c.newerFound ? newerRecording : olderRecording);
    UnlockTable();
  }
}

}  // namespace
}  // namespace inetproxy
