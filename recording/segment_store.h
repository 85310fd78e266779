// The segment store: the bytes of every recording in a few large files
// ("segments", named "QV2XXXXXX" in the process's own recording directory)
// instead of a file per response. A recording is a list of extents (segment,
// offset, length); an append reserves the next bytes of the current segment
// (the head) under the store lock and writes them after it, in one gathered
// positional write; a read walks the extents. No file is created, opened,
// closed or deleted per recording: a segment file is made once, filled from
// the front by every writer at once, sealed when full, and reused or deleted
// once nothing in it is live.
//
// Sizes. Segments are DefaultSegmentBytes (64 MiB): about 50,000 responses
// of 1.3 KB, so that file management costs one creation per 64 MiB stored,
// while a cap of a few hundred MiB still holds several of them and a sealed
// segment's whole-file reuse waits for at most a second or two of
// recordings. The count follows from the cap: cap / segment size whole
// segments (the segment size shrinks, to no less than MinimumSegmentBytes,
// so that every cap holds at least MinimumSegments of them), and
// SegmentSlotsPerWholeSegment times as many files, as a segment that a long
// recording pins holds only that recording's pages once its holes are
// punched (see Space). The default cap is a quarter of the free space of
// the temporary file system at the start (DefaultStoreCap): the file system
// is shared with every other program (on tmpfs with the memory), and a
// quarter of a few gigabytes still holds a minute of recordings at tens of
// megabytes a second.
//
// Space. Each segment counts, per page of SegmentPageBytes, the extents of
// live recordings that touch the page, and per segment those extents. A
// recording's space is given back when it is expired and neither its writer
// nor any reader uses it. A sealed segment with no live extent is free: the
// next head reuses it (its blocks are already allocated, so its writes
// allocate nothing), and Tidy deletes the free ones beyond the spares. A
// sealed segment that a long recording (a stream that lasts an hour) still
// pins gives its dead pages back by holes (platform::FreeFileRange) once it
// has lingered past the lifetime of what was written with it
// (lingerSeconds), or at once when the store is at its cap: a long
// recording then holds the pages its own extents touch and no more, whatever
// its neighbours were. Holes rather than segments of their own for long
// recordings, because nobody knows at a response's start that it will last
// an hour (a stream declares no length), and moving one later would copy it.
//
// The cap. Each segment counts its full size against the cap, less the
// pages given back by holes. A new segment is made only while it fits and a
// place for its file is left; when either is missing, EvictionCandidates
// names the oldest complete recordings that nobody uses, for the owner of
// the recordings (the table) to expire (an append that finds no room asks it
// to, through `makeRoom`, and looks again); an append that still finds no
// room stores nothing and says so (NoRoom, with `episodeBegins` set for the
// first of a run, so that one event says so per episode), and the
// recording's writes end there.
//
// Identifiers. Each recording has a number, unique in the process and never
// reused, shown as a few letters and digits (FormatRecordingId, the
// Crockford base-32 alphabet in lower case: no i, l, o or u to mistake) that
// an operator can type; ParseRecordingId reads it back.
//
// Threads. A recording's writer (the fetch, on its loop) alone calls
// Append and Finish on it; readers (replays, on theirs) AttachReader, Read
// and ReleaseReader with their own SegmentReader; Expire, EvictionCandidates
// and Tidy come from the janitor (Expire also from whatever removes a
// recording, a clear or the stop); Open and Close from the thread that puts
// the store in and out of service, while nobody else uses it. Bytes flow
// without a lock: the writer stores its bytes, then publishes the
// recording's new length (release); a reader reads only below the length it
// loaded (acquire), and the extents that cover those bytes were written
// before that length was published. Everything else (the segments' state and
// counts, the list of recordings, who uses each) is guarded by
// segmentStoreLock, which is held for metadata only: no file-system call,
// sleep or other lock under it. Lock order: recordingTableLock, then
// segmentStoreLock, never the other way; the table may call Expire and
// EvictionCandidates while it holds its lock, as neither touches a file.
//
// Owns: its segment files (until Close deletes them) and its recordings;
// the directory belongs to the caller and outlives the store's use of it.
// Failures: Append and Read say what happened in their result; Tidy's file
// work that fails leaves the space counted as held (a deletion that fails
// leaves the file to the stop's removal of the directory).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "recording/recording_table.h"
#include "recording/segment_reader.h"

namespace inetproxy {

// The store lock: after the table lock, before nothing. Never destroyed, as
// the table lock.
extern platform::Mutex segmentStoreLock ACQUIRED_AFTER(recordingTableLock);

inline constexpr std::int64_t DefaultSegmentBytes = std::int64_t{64} << 20;
inline constexpr std::int64_t MinimumSegmentBytes = std::int64_t{64} << 10;
inline constexpr int MinimumSegments = 4;
// Files per whole segment the cap holds: a stream may pin four times as
// many segments as the cap holds whole before the store is full of them, as
// at its byte cap. Each place costs about a hundred bytes, each file made
// its page counts (32 KiB for 64 MiB) and a descriptor.
inline constexpr int SegmentSlotsPerWholeSegment = 4;
// The unit of holes and of the live counts: a page of the page cache.
inline constexpr std::int64_t SegmentPageBytes = 4096;

// A quarter of `freeBytes` (the temporary file system's free space at the
// start).
std::int64_t DefaultStoreCap(std::int64_t freeBytes);

struct SegmentStoreSettings {
  // Bytes the segments may hold at most; 0 for DefaultStoreCap of the
  // directory's file system.
  std::int64_t capBytes = 0;
  std::int64_t segmentBytes = DefaultSegmentBytes;
  // Free segments kept for reuse; Tidy deletes the others.
  int spareSegments = 1;
  // Seconds a sealed segment may stay pinned before its dead pages go.
  std::int64_t lingerSeconds = 2 * RecordingLifetimeSeconds;
  // Called by an append that finds no room within the cap, on the writer's
  // thread without any lock, before it gives up: the owner of the
  // recordings expires the oldest ones nobody uses (EvictionCandidates), and
  // the append looks once more. None: the append gives up at once.
  void (*makeRoom)(SegmentStore* store) = nullptr;
};

// One extent: `length` bytes at `offset` of segment `segment`. The length
// grows while the writer appends contiguous bytes, so a reader loads it.
struct SegmentExtent {
  std::uint32_t segment = 0;
  std::uint32_t offset = 0;
  std::atomic<std::uint32_t> length{0};
};

// The extents after a recording's first, in chunks that never move.
struct ExtentChunk {
  static constexpr int Capacity = 15;
  ExtentChunk* next = nullptr;
  SegmentExtent extents[Capacity];
};

// A recording of the store. Its writer and its readers hold a pointer from
// Begin (or AttachReader) to Finish (or ReleaseReader); the store frees it
// once it is expired and unused, so nobody may touch it after that.
struct StoredRecording {
  // Bytes stored and readable: only the writer changes it, after the bytes
  // are in the segment (release).
  std::atomic<std::int64_t> length{0};
  // Set once at Begin, never changed: its number and the store that
  // began it, so that its owner needs no pointer of its own to the store.
  std::uint64_t id = 0;
  SegmentStore* store = nullptr;
  // The owner's record of it (the table's Recording), so that an eviction
  // candidate's owner is found without a search: set by the owner under its
  // own lock before the writer finishes, read back by it under that lock;
  // the store never reads it.
  void* owner = nullptr;
  // The chunks of the extents after the first, and the first: written by
  // the writer under the lock before a length that covers them is
  // published; read without the lock below the published length, and by
  // the free under it.
  ExtentChunk* more = nullptr;
  // The last chunk (the writer appends there).
  ExtentChunk* lastChunk GUARDED_BY(segmentStoreLock) = nullptr;
  // The store's list of live recordings, oldest first.
  StoredRecording* older GUARDED_BY(segmentStoreLock) = nullptr;
  StoredRecording* newer GUARDED_BY(segmentStoreLock) = nullptr;
  SegmentExtent first;
  std::uint32_t extentCount GUARDED_BY(segmentStoreLock) = 0;
  std::int32_t readers GUARDED_BY(segmentStoreLock) = 0;
  // Set by Finish (release): the length loaded after seeing it is final.
  std::atomic<bool> complete{false};
  bool writing GUARDED_BY(segmentStoreLock) = true;
  bool expired GUARDED_BY(segmentStoreLock) = false;
  // Set by the first append that could not store all of its bytes: the
  // recording stays an exact prefix of the response. The writer's alone.
  bool writesEnded = false;
};
// Kept small: every live recording has one, its first extent included (88
// bytes on 64-bit systems, a 96-byte block of the allocator with its
// header).
static_assert(sizeof(void*) != 8 || sizeof(StoredRecording) <= 88, "a recording's bookkeeping");

enum class AppendStatus {
  // Every byte is stored and published.
  Stored,
  // No segment had room within the cap: nothing of this append stored but
  // for the rounds of a segment each that `stored` counts (appends larger
  // than a segment go in such rounds).
  NoRoom,
  // A write into a segment failed (or a segment could not be made): what
  // it stored before the failure is published.
  WriteFailed,
  // The recording takes no more bytes: expired, ended by an earlier
  // failure, finished, or the store is closed. Nothing failed, and nothing
  // more is stored: `stored` counts the rounds of a large append stored
  // before an expiry or the stop came between them.
  Ended,
};

struct AppendOutcome {
  AppendStatus status = AppendStatus::Ended;
  // Bytes of this append stored and published.
  std::int64_t stored = 0;
  // NoRoom only: the first since the last append that found room.
  bool episodeBegins = false;
  // WriteFailed only: the system's error.
  int error = 0;
};

// What the store holds, for tests, benchmarks and the operator.
struct SegmentStoreFigures {
  int segments = 0;      // files
  int freeSegments = 0;  // of them, free for reuse
  int segmentSlots = 0;  // files the store may have at most
  std::int64_t heldBytes = 0;
  std::int64_t punchedBytes = 0;
  int liveRecordings = 0;
};

class SegmentStore {
 public:
  SegmentStore();
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // Puts the store in service on `directory` (held by the caller until
  // Close). False (LastError) when the free space could not be read for the
  // default cap, or the settings make no sense. Nothing is made yet.
  bool Open(const platform::OwnDirectory* directory, const SegmentStoreSettings& settings)
      EXCLUDES(segmentStoreLock);
  // Frees every recording, closes and deletes every segment. Nobody may use
  // the store meanwhile or afterwards, until it is opened again.
  void Close() EXCLUDES(segmentStoreLock);
  // Takes the store out of service for good (the stop), once its caller has
  // seen every append and read end (nobody may begin one afterwards): no
  // segment is made or reserved, no reader attaches, Tidy does nothing; it
  // waits for the file work of a Tidy or a segment's making under way, then
  // closes and deletes every segment. Unlike Close it frees no recording, so
  // that a writer's or reader's later Finish or ReleaseReader touches
  // nothing freed (they find the store out of service).
  void Stop() EXCLUDES(segmentStoreLock);

  // A new recording for a writer; none when out of service or without
  // memory.
  StoredRecording* Begin() EXCLUDES(segmentStoreLock);
  // Stores the pieces (at most platform::WritePieceLimit) after the
  // recording's bytes: one gathered write, two where the head segment
  // fills up in between.
  AppendOutcome Append(StoredRecording* recording, const platform::WritePiece* pieces, int count)
      EXCLUDES(segmentStoreLock);
  // The writer lets go. Readers then see the final length and the end.
  void Finish(StoredRecording* recording) EXCLUDES(segmentStoreLock);

  // Counts the reader as a user of the recording; false when it is
  // expired.
  bool AttachReader(SegmentReader* reader, StoredRecording* recording) EXCLUDES(segmentStoreLock);
  // Reads at most `size` bytes at `offset` of the reader's recording, from
  // one extent: the bytes read, 0 when none is stored there yet and the
  // writer still writes, -1 at the end of a finished recording, or when the
  // segment could not be read.
  int Read(SegmentReader* reader, std::int64_t offset, char* buffer, int size);
  void ReleaseReader(SegmentReader* reader) EXCLUDES(segmentStoreLock);

  // The recording's space goes once its writer and readers let go; until
  // then they go on as before, but no more bytes are stored. After the last
  // of them nobody may touch it.
  void Expire(StoredRecording* recording) EXCLUDES(segmentStoreLock);
  // When a new segment would not fit the cap or find a place: the oldest
  // finished, unexpired recordings that nobody uses, oldest first, as many
  // as hold about one segment's worth of bytes (at most `max`). None
  // otherwise.
  std::vector<StoredRecording*> EvictionCandidates(int max) EXCLUDES(segmentStoreLock);
  // The file work of freed space, outside the lock: holes in lingering
  // segments, deletion of free segments beyond the spares.
  void Tidy() EXCLUDES(segmentStoreLock);

  // False while a new segment still fits the cap and has a place, so that
  // EvictionCandidates has nothing to say: a look without the lock, for a
  // caller that asks often.
  bool MayNeedEviction() const { return atCap.load(std::memory_order_relaxed); }

  SegmentStoreFigures Figures() const EXCLUDES(segmentStoreLock);
  std::int64_t CapBytes() const { return capBytes; }
  std::int64_t SegmentBytes() const { return segmentBytes; }

 private:
  struct Segment;
  struct Part;

  bool Reserve(StoredRecording* recording, std::int64_t n, Part* parts, int* partCount)
      REQUIRES(segmentStoreLock);
  bool AddExtent(StoredRecording* recording, int segment, std::int64_t offset, std::int64_t n)
      REQUIRES(segmentStoreLock);
  int TakeHead() REQUIRES(segmentStoreLock);
  void Seal(int segment) REQUIRES(segmentStoreLock);
  void FreeIfUnused(StoredRecording* recording) REQUIRES(segmentStoreLock);
  std::int64_t HeldBytes() const REQUIRES(segmentStoreLock);
  bool NoSegmentFits() const REQUIRES(segmentStoreLock);
  void UpdateAtCap() REQUIRES(segmentStoreLock);
  int MakeSegment(int* error) EXCLUDES(segmentStoreLock);

  const platform::OwnDirectory* directory = nullptr;
  std::int64_t capBytes = 0;
  std::int64_t segmentBytes = 0;
  int spareSegments = 1;
  std::int64_t lingerSeconds = 0;
  void (*makeRoom)(SegmentStore* store) = nullptr;
  int slotCount = 0;
  // Fixed at Open, so that a reader reaches a segment's file without the
  // lock; the slots' fields say what guards them.
  std::unique_ptr<Segment[]> slots;
  bool open GUARDED_BY(segmentStoreLock) = false;
  int head GUARDED_BY(segmentStoreLock) = -1;
  std::uint64_t nextId GUARDED_BY(segmentStoreLock) = 1;
  StoredRecording* oldest GUARDED_BY(segmentStoreLock) = nullptr;
  StoredRecording* newest GUARDED_BY(segmentStoreLock) = nullptr;
  int liveRecordings GUARDED_BY(segmentStoreLock) = 0;
  bool noRoomEpisode GUARDED_BY(segmentStoreLock) = false;
  bool holesUnsupported GUARDED_BY(segmentStoreLock) = false;
  // Whether a new segment would pass the cap, as of the last change of the
  // segments held; written under the lock, read without it.
  std::atomic<bool> atCap{false};
};

// The identifier's text: at most RecordingIdSize - 1 characters and a
// terminating zero.
inline constexpr std::size_t RecordingIdSize = 14;
void FormatRecordingId(std::uint64_t id, char* text);
// The number of a text FormatRecordingId wrote (upper case and the letters
// it stands for, i l o for 1 1 0, accepted too); 0 for anything else.
std::uint64_t ParseRecordingId(const char* text);

}  // namespace inetproxy
