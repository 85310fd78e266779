#include "recording/segment_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "recording/recording_context.h"
#include "tests/recording/recording_test_support.h"
#include "tests/support/store_environment.h"

namespace inetproxy {
namespace {

using testing::ScopedFakeClock;
using testing::StoreEnvironment;

constexpr std::int64_t Segment64K = 64 << 10;

// A store on a directory of its own inside a private temporary directory,
// with the store's clock scripted (testing::fakeNow).
class SegmentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(own.Create(environment.directory, "segment-test-")); }
  void TearDown() override {
    store.Close();
    own.Remove();
  }

  void OpenStore(std::int64_t cap, std::int64_t segment, int spares = 1) {
    SegmentStoreSettings settings;
    settings.capBytes = cap;
    settings.segmentBytes = segment;
    settings.spareSegments = spares;
    ASSERT_TRUE(store.Open(&own, settings));
    ASSERT_EQ(store.SegmentBytes(), segment);
  }

  // The names of the segment files in the directory.
  std::set<std::string> SegmentFiles() const {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(own.Path(), ignored)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("QV2", 0) == 0) names.insert(name);
    }
    return names;
  }

  // What the segment files hold on the disk.
  std::int64_t AllocatedBytes() const {
    std::int64_t total = 0;
    for (const std::string& name : SegmentFiles()) {
      platform::FileHandle file = own.OpenFileInForReading(name.c_str());
      if (file == platform::NoFile) continue;
      total += platform::AllocatedFileBytes(file);
      platform::CloseFile(file);
    }
    return total;
  }

  AppendOutcome Append(StoredRecording* recording, const std::string& bytes) {
    platform::WritePiece piece{bytes.data(), bytes.size()};
    return store.Append(recording, &piece, 1);
  }

  // Every byte of the recording, read in pieces of `size` from `from`; ""
  // when no reader may attach.
  std::string ReadAll(StoredRecording* recording, int size = 1000, std::int64_t from = 0) {
    SegmentReader reader;
    if (!store.AttachReader(&reader, recording)) return "";
    std::string all;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    for (std::int64_t at = from;;) {
      int got = store.Read(&reader, at, buffer.data(), size);
      if (got <= 0) break;
      all.append(buffer.data(), static_cast<std::size_t>(got));
      at += got;
    }
    store.ReleaseReader(&reader);
    return all;
  }

  StoreEnvironment environment;
  ScopedFakeClock clock;
  platform::OwnDirectory own;
  SegmentStore store;
};

std::string Bytes(std::mt19937* random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>((*random)() & 0xFF);
  return bytes;
}

// Recordings written in turns, with appends of every size (several pieces,
// larger than a segment), read back exactly from anywhere, across the
// boundaries of the segments they were spread over.
TEST_F(SegmentStoreTest, AppendsAndReadsRoundTripAcrossSegments) {
  OpenStore(16 * Segment64K, Segment64K);
  std::mt19937 random(7);
  StoredRecording* recordings[3];
  std::string expected[3];
  for (StoredRecording*& recording : recordings) recording = store.Begin();
  for (int round = 0; round < 60; ++round) {
    for (int r = 0; r < 3; ++r) {
      std::size_t size = round == 20 && r == 1 ? 150 << 10 : (random() % 9000) + 1;
      std::string bytes = Bytes(&random, size);
      // Split into up to four pieces, some empty.
      std::vector<platform::WritePiece> pieces;
      std::size_t at = 0;
      for (int p = 0; p < 3; ++p) {
        std::size_t take = std::min<std::size_t>(random() % (size + 1), size - at);
        pieces.push_back({bytes.data() + at, take});
        at += take;
      }
      pieces.push_back({bytes.data() + at, size - at});
      AppendOutcome outcome =
          store.Append(recordings[r], pieces.data(), static_cast<int>(pieces.size()));
      ASSERT_EQ(outcome.status, AppendStatus::Stored);
      ASSERT_EQ(outcome.stored, static_cast<std::int64_t>(size));
      expected[r] += bytes;
    }
  }
  for (StoredRecording* recording : recordings) store.Finish(recording);
  EXPECT_GE(store.Figures().segments, 8);
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(recordings[r]->length.load(), static_cast<std::int64_t>(expected[r].size()));
    EXPECT_TRUE(ReadAll(recordings[r], 4096) == expected[r]) << r;
    EXPECT_TRUE(ReadAll(recordings[r], 333) == expected[r]) << r;
  }
  // Reads at any offset, backwards too, through one reader.
  SegmentReader reader;
  ASSERT_TRUE(store.AttachReader(&reader, recordings[1]));
  for (int i = 0; i < 200; ++i) {
    std::int64_t offset = static_cast<std::int64_t>(random() % expected[1].size());
    char buffer[512];
    int got = store.Read(&reader, offset, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
              expected[1].substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(got)));
  }
  char byte;
  EXPECT_EQ(store.Read(&reader, static_cast<std::int64_t>(expected[1].size()), &byte, 1), -1)
      << "the end of a finished recording";
  store.ReleaseReader(&reader);
  EXPECT_EQ(store.Figures().liveRecordings, 3);
}

// Readers on threads of their own get every byte that writers on others
// append, in order, nothing before it is stored, and the end only after the
// finish: three writers at once (so that their reservations and the making
// of segments race), each with a reader, and a tidy going on meanwhile.
TEST_F(SegmentStoreTest, LiveReadersFollowTheirWriters) {
  OpenStore(64 * Segment64K, Segment64K);
  constexpr int Pairs = 3;
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::string expected[Pairs];
  std::string got[Pairs];
  int waits[Pairs] = {};
  // Where each reader last found nothing more: its writer waits there once,
  // halfway, so that every reader catches up with a live writer at least
  // once however the threads are scheduled.
  std::atomic<std::size_t> caughtUp[Pairs] = {};
  StoredRecording* recordings[Pairs];
  SegmentReader readers[Pairs];
  for (int p = 0; p < Pairs; ++p) {
    std::mt19937 random(11 + p);
    expected[p] = Bytes(&random, 512 << 10);
    recordings[p] = store.Begin();
    ASSERT_NE(recordings[p], nullptr);
    ASSERT_TRUE(store.AttachReader(&readers[p], recordings[p]));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < Pairs; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937 sizes(3 + p);
      for (std::size_t at = 0; at < expected[p].size();) {
        std::size_t take = std::min<std::size_t>(sizes() % 5000 + 1, expected[p].size() - at);
        // Another recording in between, so that the extents interleave.
        StoredRecording* other = store.Begin();
        if (Append(other, "neighbour").status != AppendStatus::Stored) failed = true;
        store.Finish(other);
        store.Expire(other);
        if (Append(recordings[p], expected[p].substr(at, take)).status != AppendStatus::Stored) {
          failed = true;
        }
        const bool halfway = at < expected[p].size() / 2 && at + take >= expected[p].size() / 2;
        at += take;
        while (halfway && caughtUp[p].load() < at) std::this_thread::yield();
      }
      store.Finish(recordings[p]);
    });
    threads.emplace_back([&, p] {
      char buffer[3000];
      for (;;) {
        int n = store.Read(&readers[p], static_cast<std::int64_t>(got[p].size()), buffer,
                           sizeof buffer);
        if (n < 0) {
          caughtUp[p] = SIZE_MAX;  // never a writer left waiting for a reader that ended
          break;
        }
        if (n == 0) {
          ++waits[p];
          caughtUp[p] = got[p].size();
          std::this_thread::yield();
          continue;
        }
        got[p].append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  std::thread tidier([&] {
    while (!done.load()) store.Tidy();
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  tidier.join();
  EXPECT_FALSE(failed.load());
  for (int p = 0; p < Pairs; ++p) {
    store.ReleaseReader(&readers[p]);
    EXPECT_EQ(got[p].size(), expected[p].size());
    EXPECT_TRUE(got[p] == expected[p]) << p;
    EXPECT_GT(waits[p], 0) << "the reader caught up with its writer at least once";
  }
}

// Once every recording in a segment has expired and nobody reads them, the
// next head reuses its file, and Tidy deletes the free files beyond the
// spare; a reader still on an expired recording keeps its bytes.
TEST_F(SegmentStoreTest, ASegmentIsReusedOnceNothingInItIsLive) {
  OpenStore(8 * Segment64K, Segment64K);
  const std::string block(16 << 10, 'a');
  std::vector<StoredRecording*> first;
  // Three segments' worth of recordings, four to a segment.
  for (int i = 0; i < 12; ++i) {
    StoredRecording* recording = store.Begin();
    ASSERT_EQ(Append(recording, block).status, AppendStatus::Stored);
    store.Finish(recording);
    first.push_back(recording);
  }
  const std::set<std::string> files = SegmentFiles();
  ASSERT_EQ(files.size(), 3u);
  // A reader holds the first recording through its expiry.
  SegmentReader reader;
  ASSERT_TRUE(store.AttachReader(&reader, first[0]));
  for (StoredRecording* recording : first) store.Expire(recording);
  EXPECT_EQ(store.Figures().freeSegments, 2) << "the first is pinned by its reader";

  // Two more segments' worth: the two free files are reused, no new one.
  const std::string other(16 << 10, 'b');
  std::vector<StoredRecording*> second;
  for (int i = 0; i < 8; ++i) {
    StoredRecording* recording = store.Begin();
    ASSERT_EQ(Append(recording, other).status, AppendStatus::Stored);
    store.Finish(recording);
    second.push_back(recording);
  }
  EXPECT_EQ(SegmentFiles(), files);
  char buffer[16 << 10];
  std::string read;
  for (std::int64_t at = 0;;) {
    int got = store.Read(&reader, at, buffer, sizeof buffer);
    if (got <= 0) break;
    read.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  EXPECT_TRUE(read == block) << "an expired recording's reader reads its own bytes";
  store.ReleaseReader(&reader);

  // The next segment's worth goes into the file the reader let go.
  for (int i = 0; i < 4; ++i) {
    StoredRecording* recording = store.Begin();
    ASSERT_EQ(Append(recording, other).status, AppendStatus::Stored);
    store.Finish(recording);
    second.push_back(recording);
  }
  EXPECT_EQ(SegmentFiles(), files);

  // With everything expired, the free files beyond the spare go.
  for (StoredRecording* recording : second) store.Expire(recording);
  EXPECT_EQ(store.Figures().liveRecordings, 0);
  store.Tidy();
  EXPECT_EQ(SegmentFiles().size(), 1u);
  EXPECT_EQ(store.Figures().segments, 1);
}

// True when the directory's file system frees ranges of files.
bool HolesWork(const platform::OwnDirectory& own) {
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle file = own.CreateFileIn("probe", suffix);
  if (file == platform::NoFile) return false;
  std::string data(64 << 10, 'p');
  bool works = platform::WriteAt(file, data.data(), data.size(), 0) ==
                   static_cast<std::int64_t>(data.size()) &&
               platform::FreeFileRange(file, 0, 32 << 10);
  platform::CloseFile(file);
  own.RemoveFileIn((std::string("probe") + std::string(suffix, sizeof suffix)).c_str());
  return works;
}

// A long recording with an extent in every segment keeps them all, but
// once a segment has lingered past its neighbours' lifetime, the pages only
// they used go back to the file system, measured by the blocks the files
// hold; the long recording still reads back whole.
TEST_F(SegmentStoreTest, ExpiredNeighboursOfALongRecordingBecomeHoles) {
  if (!HolesWork(own)) GTEST_SKIP() << "no holes on this file system";
  const std::int64_t segment = 1 << 20;
  OpenStore(64 * segment, segment);
  StoredRecording* longOne = store.Begin();
  std::string longBytes;
  std::vector<StoredRecording*> shorts;
  const std::string response(1300, 'r');
  // Eight segments of short responses, with 100 bytes of the long one
  // after every 40 of them.
  for (int i = 0; store.Figures().segments < 9; ++i) {
    StoredRecording* recording = store.Begin();
    ASSERT_EQ(Append(recording, response).status, AppendStatus::Stored);
    store.Finish(recording);
    shorts.push_back(recording);
    if (i % 40 == 0) {
      std::string piece(100, static_cast<char>('A' + (i / 40) % 26));
      ASSERT_EQ(Append(longOne, piece).status, AppendStatus::Stored);
      longBytes += piece;
    }
  }
  const std::int64_t before = AllocatedBytes();
  ASSERT_GE(before, 8 * segment);
  for (StoredRecording* recording : shorts) store.Expire(recording);
  store.Tidy();
  EXPECT_EQ(AllocatedBytes(), before) << "no holes while the segments are young";
  EXPECT_EQ(SegmentFiles().size(), 9u);

  testing::fakeNow += 2 * RecordingLifetimeSeconds;
  store.Tidy();
  const std::int64_t after = AllocatedBytes();
  // The long recording's 100-byte extents, one every 52 KB, each within one
  // or two pages, and the head's unsealed front.
  const std::int64_t kept = static_cast<std::int64_t>(longBytes.size() / 100) * 2 * 4096;
  EXPECT_LE(after, kept + segment) << "before " << before;
  EXPECT_GT(store.Figures().punchedBytes, 7 * segment);
  EXPECT_LT(store.Figures().heldBytes, 9 * segment - 7 * segment + kept + segment);
  EXPECT_TRUE(ReadAll(longOne) == longBytes);
  // The long one grows on in the head as before.
  ASSERT_EQ(Append(longOne, "more").status, AppendStatus::Stored);
  store.Finish(longOne);
  EXPECT_TRUE(ReadAll(longOne) == longBytes + "more");
}

// At the cap: an append that finds no room stores nothing and says so, the
// first of an episode marked; the store names the oldest finished
// recordings nobody uses, about a segment's worth, passing over those in
// use and the one being written; once they expire, appends find room again.
TEST_F(SegmentStoreTest, AtTheCapTheOldestUnusedGoFirstAndAnAppendWithoutRoomFails) {
  OpenStore(4 * Segment64K, Segment64K);
  const std::string block(16 << 10, 'c');
  EXPECT_TRUE(store.EvictionCandidates(100).empty());
  std::vector<StoredRecording*> recordings;
  for (int i = 0; i < 16; ++i) {
    StoredRecording* recording = store.Begin();
    ASSERT_EQ(Append(recording, block).status, AppendStatus::Stored) << i;
    if (i != 5) store.Finish(recording);
    recordings.push_back(recording);
  }
  EXPECT_EQ(store.Figures().segments, 4);
  EXPECT_EQ(store.Figures().heldBytes, 4 * Segment64K);
  SegmentReader reader;
  ASSERT_TRUE(store.AttachReader(&reader, recordings[1]));

  StoredRecording* late = store.Begin();
  AppendOutcome outcome = Append(late, "x");
  EXPECT_EQ(outcome.status, AppendStatus::NoRoom);
  EXPECT_TRUE(outcome.episodeBegins);
  EXPECT_EQ(outcome.stored, 0);
  EXPECT_EQ(Append(late, "y").status, AppendStatus::Ended) << "its writes ended";
  store.Finish(late);
  StoredRecording* later = store.Begin();
  outcome = Append(later, "z");
  EXPECT_EQ(outcome.status, AppendStatus::NoRoom);
  EXPECT_FALSE(outcome.episodeBegins) << "one episode";

  std::vector<StoredRecording*> candidates = store.EvictionCandidates(100);
  std::vector<StoredRecording*> wanted = {recordings[0], recordings[2], recordings[3],
                                          recordings[4]};
  EXPECT_EQ(candidates, wanted)
      << "a segment's worth, oldest first, without the read one and the written one";
  EXPECT_EQ(store.EvictionCandidates(2).size(), 2u);
  for (StoredRecording* recording : candidates) store.Expire(recording);
  // The read recording still pins the first segment, the written one the
  // second.
  EXPECT_EQ(store.Figures().freeSegments, 0);
  StoredRecording* fresh = store.Begin();
  EXPECT_EQ(Append(fresh, block).status, AppendStatus::NoRoom);
  store.Finish(fresh);
  // Expired while read, it goes when its reader lets go.
  store.Expire(recordings[1]);
  EXPECT_TRUE(ReadAll(recordings[1]).empty()) << "no new reader of an expired recording";
  EXPECT_EQ(store.Figures().freeSegments, 0);
  std::string read(block.size(), '\0');
  EXPECT_EQ(store.Read(&reader, 0, read.data(), static_cast<int>(read.size())),
            static_cast<int>(block.size()));
  EXPECT_TRUE(read == block);
  store.ReleaseReader(&reader);
  EXPECT_EQ(store.Figures().freeSegments, 1);
  EXPECT_TRUE(store.EvictionCandidates(100).empty()) << "a free segment is room";

  fresh = store.Begin();
  outcome = Append(fresh, block);
  EXPECT_EQ(outcome.status, AppendStatus::Stored);
  store.Finish(fresh);
  EXPECT_EQ(store.Figures().segments, 4) << "never past the cap";
  // The next run of failures is a new episode.
  for (int i = 0; i < 3; ++i) {
    StoredRecording* recording = store.Begin();
    ASSERT_EQ(Append(recording, block).status, AppendStatus::Stored);
    store.Finish(recording);
  }
  StoredRecording* last = store.Begin();
  outcome = Append(last, block);
  EXPECT_EQ(outcome.status, AppendStatus::NoRoom);
  EXPECT_TRUE(outcome.episodeBegins);
  store.Finish(last);
  store.Finish(later);
  store.Finish(recordings[5]);
}

// A stream that goes on writing pins every segment it has an extent in,
// however few bytes of each its holes leave held. Such segments hold a page
// each, so the store makes more of them than its cap holds whole ones, and
// once every place for a segment is taken it is at its cap as if its bytes
// were: it names the oldest unused recordings to evict, an append without
// room says so once per episode, and the eviction gives it room again.
class PinnedSegmentsTest : public SegmentStoreTest {
 protected:
  // One full segment: 100 bytes of the stream, then short responses that
  // end exactly at the segment's end, finished and (unless `keep`) expired
  // and holed away once their segment has lingered.
  void FillSegment(StoredRecording* stream, bool pin, std::vector<StoredRecording*>* kept,
                   std::int64_t left = Segment64K) {
    if (pin) {
      ASSERT_EQ(Append(stream, std::string(100, 's')).status, AppendStatus::Stored);
      left -= 100;
    }
    std::vector<StoredRecording*> shorts;
    while (left > 0) {
      const std::int64_t size = std::min<std::int64_t>(left, 16 << 10);
      StoredRecording* recording = store.Begin();
      ASSERT_EQ(Append(recording, std::string(static_cast<std::size_t>(size), 'r')).status,
                AppendStatus::Stored)
          << store.Figures().segments << " files, " << store.Figures().freeSegments << " free, "
          << store.Figures().heldBytes << " bytes held";
      store.Finish(recording);
      shorts.push_back(recording);
      left -= size;
    }
    if (!pin) {
      kept->insert(kept->end(), shorts.begin(), shorts.end());
      return;
    }
    for (StoredRecording* recording : shorts) store.Expire(recording);
    testing::fakeNow += 2 * RecordingLifetimeSeconds;
    store.Tidy();
  }
};

TEST_F(PinnedSegmentsTest, AStreamPinningEverySegmentStarvesNoAppend) {
  if (!HolesWork(own)) GTEST_SKIP() << "no holes on this file system";
  OpenStore(4 * Segment64K, Segment64K);
  StoredRecording* stream = store.Begin();
  std::vector<StoredRecording*> kept;
  for (int i = 0; i < 4; ++i) FillSegment(stream, true, &kept);
  ASSERT_EQ(store.Figures().segments, 4);
  EXPECT_LE(store.Figures().heldBytes, 4 * SegmentPageBytes) << "a page of each pinned segment";
  EXPECT_FALSE(store.MayNeedEviction());

  // Four segments pinned, the cap's worth of whole ones: the next response
  // still finds room.
  StoredRecording* next = store.Begin();
  AppendOutcome outcome = Append(next, std::string(16 << 10, 'n'));
  ASSERT_EQ(outcome.status, AppendStatus::Stored);
  store.Finish(next);
  // Its segment fills with responses that nobody expires, and the stream
  // pins every other place.
  kept.push_back(next);
  FillSegment(stream, false, &kept, Segment64K - (16 << 10));
  const int slots = store.Figures().segmentSlots;
  ASSERT_GT(slots, 5);
  for (int round = 0; round < slots && store.Figures().segments < slots; ++round) {
    FillSegment(stream, true, &kept);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_EQ(store.Figures().segments, slots);
  const std::int64_t held = store.Figures().heldBytes;
  EXPECT_LE(held + Segment64K, 4 * Segment64K) << "the bytes alone would fit one more";

  EXPECT_TRUE(store.MayNeedEviction());
  const std::vector<StoredRecording*> candidates = store.EvictionCandidates(100);
  EXPECT_EQ(candidates, kept) << "the unused responses, oldest first, not the stream";
  StoredRecording* refused = store.Begin();
  outcome = Append(refused, "x");
  EXPECT_EQ(outcome.status, AppendStatus::NoRoom);
  EXPECT_TRUE(outcome.episodeBegins);
  store.Finish(refused);
  StoredRecording* refusedToo = store.Begin();
  outcome = Append(refusedToo, "y");
  EXPECT_EQ(outcome.status, AppendStatus::NoRoom);
  EXPECT_FALSE(outcome.episodeBegins) << "one episode";
  store.Finish(refusedToo);

  for (StoredRecording* recording : candidates) store.Expire(recording);
  EXPECT_FALSE(store.MayNeedEviction() && store.Figures().freeSegments == 0);
  StoredRecording* after = store.Begin();
  EXPECT_EQ(Append(after, std::string(16 << 10, 'a')).status, AppendStatus::Stored);
  store.Finish(after);
  EXPECT_EQ(store.Figures().segments, slots) << "never more files than places";
  store.Finish(stream);
}

// A write that stores only part of its bytes (a full disk, an I/O error;
// injected through the store's write seam) gives WriteFailed with the
// system's error and what it stored, which readers get as an exact prefix;
// the recording takes nothing more, and the others go on.
std::atomic<int> writesUntilFailure{-1};

std::int64_t FailingWrite(platform::FileHandle file, const platform::WritePiece* pieces, int count,
                          std::int64_t offset) {
  if (writesUntilFailure.fetch_sub(1) != 0) {
    return platform::WriteAtGathered(file, pieces, count, offset);
  }
  // Half of the first piece reaches the file, then the disk is full.
  platform::WritePiece half{pieces[0].data, pieces[0].size / 2};
  std::int64_t stored = platform::WriteAtGathered(file, &half, 1, offset);
  platform::SetLastError(ENOSPC);
  return stored;
}

TEST_F(SegmentStoreTest, AFailedWriteKeepsAnExactPrefixAndEndsTheRecording) {
  testing::ScopedRecordingContext seams;
  seams.context.segmentSeams.writeAtGathered = &FailingWrite;
  OpenStore(16 * Segment64K, Segment64K);
  StoredRecording* failing = store.Begin();
  StoredRecording* other = store.Begin();
  writesUntilFailure = 2;
  ASSERT_EQ(Append(failing, "head;").status, AppendStatus::Stored);
  ASSERT_EQ(Append(other, "other;").status, AppendStatus::Stored);
  AppendOutcome outcome = Append(failing, "0123456789");
  EXPECT_EQ(outcome.status, AppendStatus::WriteFailed);
  EXPECT_EQ(outcome.error, ENOSPC);
  EXPECT_EQ(outcome.stored, 5);
  EXPECT_EQ(failing->length.load(), 10);
  EXPECT_EQ(Append(failing, "later").status, AppendStatus::Ended);
  EXPECT_EQ(Append(other, "on").status, AppendStatus::Stored);

  SegmentReader reader;
  ASSERT_TRUE(store.AttachReader(&reader, failing));
  char buffer[64];
  std::string prefix;
  for (int got; (got = store.Read(&reader, static_cast<std::int64_t>(prefix.size()), buffer,
                                  sizeof buffer)) > 0;) {
    prefix.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(prefix, "head;01234");
  EXPECT_EQ(store.Read(&reader, 10, buffer, sizeof buffer), 0) << "its writer still holds it";
  store.Finish(failing);
  EXPECT_EQ(store.Read(&reader, 10, buffer, sizeof buffer), -1);
  store.ReleaseReader(&reader);
  store.Finish(other);
  EXPECT_TRUE(ReadAll(other) == "other;on");
}

// An hour of traffic on a scaled clock: 50 responses of 1.3 KB a second,
// each expired a minute after it ended, beside one stream that appends a
// kilobyte a second for the whole hour, with a tidy each second. The blocks
// the segments hold stay bounded by the last minutes of responses and the
// pages the stream's own extents touch, where without holes the stream would
// pin every segment of the hour.
TEST_F(SegmentStoreTest, AnHourBesideAStreamHoldsBoundedDisk) {
  const bool holes = HolesWork(own);
  const std::int64_t segment = 1 << 20;
  OpenStore(1024 * segment, segment);
  StoredRecording* stream = store.Begin();
  const std::string response(1300, 's');
  const std::string streamPiece(1000, 'l');
  std::deque<std::pair<std::int64_t, StoredRecording*>> finished;
  std::int64_t written = 0;
  std::int64_t peakAllocated = 0;
  std::int64_t peakHeld = 0;
  for (int second = 0; second < 3600; ++second) {
    for (int i = 0; i < 50; ++i) {
      StoredRecording* recording = store.Begin();
      ASSERT_EQ(Append(recording, response).status, AppendStatus::Stored);
      store.Finish(recording);
      finished.emplace_back(testing::fakeNow.load(), recording);
      written += static_cast<std::int64_t>(response.size());
    }
    ASSERT_EQ(Append(stream, streamPiece).status, AppendStatus::Stored);
    written += static_cast<std::int64_t>(streamPiece.size());
    testing::fakeNow += 1;
    while (!finished.empty() &&
           finished.front().first + RecordingLifetimeSeconds < testing::fakeNow.load()) {
      store.Expire(finished.front().second);
      finished.pop_front();
    }
    store.Tidy();
    if (second % 60 == 59) {
      peakAllocated = std::max(peakAllocated, AllocatedBytes());
      peakHeld = std::max(peakHeld, store.Figures().heldBytes);
    }
  }
  const std::int64_t streamBytes = stream->length.load();
  store.Finish(stream);
  std::printf(
      "an hour: %lld MB written, the stream %lld KB; peak allocated %.1f MB, peak counted %.1f MB "
      "(holes %s)\n",
      static_cast<long long>(written >> 20), static_cast<long long>(streamBytes >> 10),
      static_cast<double>(peakAllocated) / (1 << 20), static_cast<double>(peakHeld) / (1 << 20),
      holes ? "on" : "unsupported");
  ASSERT_GT(written, 200 * segment);
  if (!holes) GTEST_SKIP() << "no holes on this file system";
  // Three minutes of responses (the minute they live and the two a
  // segment lingers before its holes), the stream's pages (a kilobyte a
  // second, each in at most two pages), and a few segments of slack.
  const std::int64_t bound = 180 * 50 * 1300 + 3600 * 2 * 4096 + 4 * segment;
  EXPECT_LE(peakAllocated, bound);
  EXPECT_LE(peakHeld, bound);
}

TEST(RecordingIds, ShortTypableAndReadBack) {
  struct Case {
    std::uint64_t id;
    const char* text;
  };
  const Case cases[] = {
      {1, "1"}, {31, "z"}, {32, "10"}, {1'000'000, "ygj0"}, {UINT64_MAX, "fzzzzzzzzzzzz"}};
  for (const Case& c : cases) {
    char text[RecordingIdSize];
    FormatRecordingId(c.id, text);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(ParseRecordingId(text), c.id);
  }
  EXPECT_EQ(ParseRecordingId("YGJ0"), 1'000'000u);
  EXPECT_EQ(ParseRecordingId("ygjo"), 1'000'000u) << "o read as 0";
  EXPECT_EQ(ParseRecordingId("1l"), 33u) << "l read as 1";
  for (const char* bad : {"", "u", "12-3", " 1", "gzzzzzzzzzzzz", "zzzzzzzzzzzzzz"}) {
    EXPECT_EQ(ParseRecordingId(bad), 0u) << bad;
  }
}

// Every recording has its own number, in the order they began.
TEST_F(SegmentStoreTest, RecordingsHaveDistinctIncreasingIds) {
  OpenStore(16 * Segment64K, Segment64K);
  std::uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    StoredRecording* recording = store.Begin();
    EXPECT_GT(recording->id, last);
    last = recording->id;
    store.Finish(recording);
    if (i % 2 == 0) store.Expire(recording);
  }
}

// The default cap, and what Open makes of the settings.
TEST_F(SegmentStoreTest, TheCapAndTheSegmentSize) {
  EXPECT_EQ(DefaultStoreCap(std::int64_t{40} << 30), std::int64_t{10} << 30);
  EXPECT_EQ(DefaultStoreCap(-1), 0);
  SegmentStoreSettings settings;
  ASSERT_TRUE(store.Open(&own, settings));
  const std::int64_t free = platform::FreeSpaceBytes(own.Path().c_str());
  EXPECT_NEAR(static_cast<double>(store.CapBytes()), static_cast<double>(free / 4),
              static_cast<double>(free / 100));
  // A cap too small for four segments of the size asked for gets smaller
  // segments.
  settings.capBytes = 1 << 20;
  ASSERT_TRUE(store.Open(&own, settings));
  EXPECT_EQ(store.SegmentBytes(), 256 << 10);
  settings.capBytes = 1000;
  EXPECT_FALSE(store.Open(&own, settings));
}

}  // namespace
}  // namespace inetproxy
