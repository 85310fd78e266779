// The segment store: reservations and extents under the store lock, the
// bytes outside it, the file work of freed space in Tidy.
//
// A segment's state: Absent (no file), Creating (a writer makes its file,
// outside the lock), Head (appends go there; at most one), Sealed (full;
// live extents pin it), Free (sealed, nothing live: the next head reuses
// it), Deleting (Tidy closes and deletes its file, outside the lock). Every
// state but Absent counts its full size against the cap, less its holes.
// Only Reserve and TakeHead make a head, only Seal and FreeIfUnused free a
// segment, only Tidy punches and deletes; a segment with file work under way
// (`fileWork`) is neither reused nor deleted, so that no hole is ever
// punched into bytes written after the punch was decided.
#include "recording/segment_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "recording/recording_context.h"

namespace inetproxy {

// Never destroyed, as the table lock: a late thread may still take it.
constinit platform::Mutex segmentStoreLock;

namespace {

enum class SegmentState : std::uint8_t { Absent, Creating, Head, Sealed, Free, Deleting };

// A page count that stands for a hole: the page holds nothing.
constexpr std::uint16_t PunchedPage = 0xFFFF;

// Appends go in rounds of at most a segment, each at most two parts (the
// end of the head, the start of the next).
constexpr int MaxParts = 2;

std::int64_t WriteGathered(platform::FileHandle file, const platform::WritePiece* pieces, int count,
                           std::int64_t offset) {
  auto seam = CurrentRecordingContext().segmentSeams.writeAtGathered;
  return seam != nullptr ? seam(file, pieces, count, offset)
                         : platform::WriteAtGathered(file, pieces, count, offset);
}

// The pieces that cover bytes [from, from + n) of `pieces` joined.
int SlicePieces(const platform::WritePiece* pieces, int count, std::int64_t from, std::int64_t n,
                platform::WritePiece* out) {
  int made = 0;
  std::int64_t at = 0;
  for (int i = 0; i < count && n > 0; ++i) {
    const std::int64_t size = static_cast<std::int64_t>(pieces[i].size);
    if (at + size <= from) {
      at += size;
      continue;
    }
    const std::int64_t skip = std::max<std::int64_t>(0, from - at);
    const std::int64_t take = std::min(size - skip, n);
    out[made++] = {static_cast<const char*>(pieces[i].data) + skip, static_cast<std::size_t>(take)};
    n -= take;
    from += take;
    at += size;
  }
  return made;
}

// The writer's last extent, found through the last chunk.
SegmentExtent* LastExtent(StoredRecording* recording) REQUIRES(segmentStoreLock) {
  const std::uint32_t count = recording->extentCount;
  if (count == 0) return nullptr;
  if (count == 1) return &recording->first;
  return &recording->lastChunk->extents[(count - 2) % ExtentChunk::Capacity];
}

// Calls `visit` with each extent of the recording, in order.
template <typename Visit>
void ForEachExtent(StoredRecording* recording, Visit visit) REQUIRES(segmentStoreLock) {
  const std::uint32_t count = recording->extentCount;
  if (count == 0) return;
  visit(recording->first);
  std::uint32_t left = count - 1;
  for (ExtentChunk* chunk = recording->more; chunk != nullptr && left > 0; chunk = chunk->next) {
    for (int i = 0; i < ExtentChunk::Capacity && left > 0; ++i, --left) visit(chunk->extents[i]);
  }
}

}  // namespace

struct SegmentStore::Segment {
  // Set by its creator while Creating and cleared by Tidy while Deleting,
  // when no live recording has an extent in it; read by readers without the
  // lock, as the extents they read were published after it was set.
  platform::FileHandle file = platform::NoFile;
  char name[4 + platform::UniqueFileSuffixLength] = {};
  SegmentState state GUARDED_BY(segmentStoreLock) = SegmentState::Absent;
  // The next byte a head gives out.
  std::int64_t fill GUARDED_BY(segmentStoreLock) = 0;
  std::int64_t liveExtents GUARDED_BY(segmentStoreLock) = 0;
  std::int64_t sealedAt GUARDED_BY(segmentStoreLock) = 0;
  // Per page: the live extents that touch it, or PunchedPage.
  std::vector<std::uint16_t> pages GUARDED_BY(segmentStoreLock);
  std::int64_t punchedPages GUARDED_BY(segmentStoreLock) = 0;
  // Some page's count fell to 0 since the last punch.
  bool deadPages GUARDED_BY(segmentStoreLock) = false;
  int fileWork GUARDED_BY(segmentStoreLock) = 0;
};

struct SegmentStore::Part {
  int segment = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

std::int64_t DefaultStoreCap(std::int64_t freeBytes) {
  return freeBytes > 0 ? freeBytes / 4 : 0;
}

SegmentStore::SegmentStore() = default;

SegmentStore::~SegmentStore() {
  Close();
}

bool SegmentStore::Open(const platform::OwnDirectory* ownDirectory,
                        const SegmentStoreSettings& settings) {
  if (ownDirectory == nullptr || ownDirectory->Path().empty() || settings.capBytes < 0 ||
      settings.segmentBytes < SegmentPageBytes || settings.spareSegments < 0) {
    platform::SetLastError(EINVAL);
    return false;
  }
  Close();
  std::int64_t cap = settings.capBytes;
  if (cap == 0) {
    const std::int64_t free = platform::FreeSpaceBytes(ownDirectory->Path().c_str());
    if (free < 0) return false;
    cap = DefaultStoreCap(free);
  }
  // Offsets in a segment are 32-bit; every cap holds a few segments.
  std::int64_t size = std::min<std::int64_t>(settings.segmentBytes, std::int64_t{1} << 30);
  if (cap / size < MinimumSegments) size = std::max(MinimumSegmentBytes, cap / MinimumSegments);
  size -= size % SegmentPageBytes;
  const std::int64_t whole = cap / size;
  if (whole < 1 || whole > (1 << 20)) {
    platform::SetLastError(EINVAL);
    return false;
  }
  // Segments that a long recording pins keep only its pages once holes
  // gave the rest back, so the cap holds more of them than whole ones.
  const std::int64_t count = whole * SegmentSlotsPerWholeSegment;
  auto made = std::unique_ptr<Segment[]>(new (std::nothrow) Segment[count]);
  if (made == nullptr) {
    platform::SetLastError(ENOMEM);
    return false;
  }
  directory = ownDirectory;
  capBytes = cap;
  segmentBytes = size;
  spareSegments = settings.spareSegments;
  lingerSeconds = settings.lingerSeconds;
  makeRoom = settings.makeRoom;
  slotCount = static_cast<int>(count);
  slots = std::move(made);
  platform::MutexLock lock(&segmentStoreLock);
  open = true;
  head = -1;
  noRoomEpisode = false;
  holesUnsupported = false;
  UpdateAtCap();
  return true;
}

void SegmentStore::Close() {
  std::vector<int> files;
  {
    platform::MutexLock lock(&segmentStoreLock);
    if (!open) return;
    open = false;
    while (oldest != nullptr) {
      StoredRecording* recording = oldest;
      oldest = recording->newer;
      for (ExtentChunk* chunk = recording->more; chunk != nullptr;) {
        ExtentChunk* next = chunk->next;
        delete chunk;
        chunk = next;
      }
      delete recording;
    }
    newest = nullptr;
    liveRecordings = 0;
    head = -1;
    for (int i = 0; i < slotCount; ++i) {
      if (slots[i].state != SegmentState::Absent) files.push_back(i);
      slots[i].state = SegmentState::Absent;
    }
  }
  for (int i : files) {
    if (slots[i].file == platform::NoFile) continue;
    platform::CloseFile(slots[i].file);
    directory->RemoveFileIn(slots[i].name);
    slots[i].file = platform::NoFile;
  }
}

void SegmentStore::Stop() {
  {
    platform::MutexLock lock(&segmentStoreLock);
    open = false;
  }
  // A segment that a writer is making, or Tidy deleting, has its file work
  // outside the lock; each ends within one file call.
  for (;;) {
    bool busy = false;
    {
      platform::MutexLock lock(&segmentStoreLock);
      for (int i = 0; i < slotCount && !busy; ++i) {
        busy = slots[i].state == SegmentState::Creating ||
               slots[i].state == SegmentState::Deleting || slots[i].fileWork != 0;
      }
    }
    if (!busy) break;
    platform::SleepMilliseconds(1);
  }
  for (int i = 0; i < slotCount; ++i) {
    if (slots[i].file == platform::NoFile) continue;
    platform::CloseFile(slots[i].file);
    directory->RemoveFileIn(slots[i].name);
    slots[i].file = platform::NoFile;
  }
}

StoredRecording* SegmentStore::Begin() {
  platform::MutexLock lock(&segmentStoreLock);
  if (!open) return nullptr;
  auto* recording = new (std::nothrow) StoredRecording;
  if (recording == nullptr) return nullptr;
  recording->id = nextId++;
  recording->store = this;
  recording->older = newest;
  if (newest != nullptr) {
    newest->newer = recording;
  } else {
    oldest = recording;
  }
  newest = recording;
  ++liveRecordings;
  return recording;
}

std::int64_t SegmentStore::HeldBytes() const {
  std::int64_t held = 0;
  for (int i = 0; i < slotCount; ++i) {
    if (slots[i].state == SegmentState::Absent) continue;
    held += segmentBytes - slots[i].punchedPages * SegmentPageBytes;
  }
  return held;
}

bool SegmentStore::NoSegmentFits() const {
  if (HeldBytes() + segmentBytes > capBytes) return true;
  for (int i = 0; i < slotCount; ++i) {
    if (slots[i].state == SegmentState::Absent) return false;
  }
  // Every place taken is the cap as much as the bytes are: waiting for
  // holes would give no segment back while a long recording pins them.
  return true;
}

void SegmentStore::UpdateAtCap() {
  atCap.store(NoSegmentFits(), std::memory_order_relaxed);
}

int SegmentStore::TakeHead() {
  for (int i = 0; i < slotCount; ++i) {
    Segment& segment = slots[i];
    if (segment.state != SegmentState::Free || segment.fileWork != 0) continue;
    // Its old bytes belong to nobody; its holes fill again as it is written.
    std::fill(segment.pages.begin(), segment.pages.end(), std::uint16_t{0});
    segment.punchedPages = 0;
    segment.deadPages = false;
    segment.fill = 0;
    segment.liveExtents = 0;
    segment.state = SegmentState::Head;
    head = i;
    return i;
  }
  return -1;
}

void SegmentStore::Seal(int index) {
  Segment& segment = slots[index];
  segment.state = segment.liveExtents == 0 ? SegmentState::Free : SegmentState::Sealed;
  segment.sealedAt = CurrentRecordingContext().clock.nowSeconds();
  if (head == index) head = -1;
}

bool SegmentStore::AddExtent(StoredRecording* recording, int index, std::int64_t offset,
                             std::int64_t n) {
  Segment& segment = slots[index];
  const std::int64_t lastPage = (offset + n - 1) / SegmentPageBytes;
  SegmentExtent* last = LastExtent(recording);
  if (last != nullptr && last->segment == static_cast<std::uint32_t>(index) &&
      last->offset + std::int64_t{last->length.load(std::memory_order_relaxed)} == offset) {
    // Contiguous: the last extent grows, counting the pages it now reaches.
    for (std::int64_t page = (offset + SegmentPageBytes - 1) / SegmentPageBytes; page <= lastPage;
         ++page) {
      ++segment.pages[static_cast<std::size_t>(page)];
    }
    last->length.store(last->length.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(n),
                       std::memory_order_relaxed);
    return true;
  }
  SegmentExtent* extent;
  const std::uint32_t at = recording->extentCount;
  if (at == 0) {
    extent = &recording->first;
  } else {
    const std::uint32_t place = (at - 1) % ExtentChunk::Capacity;
    if (place == 0) {
      auto* chunk = new (std::nothrow) ExtentChunk;
      if (chunk == nullptr) return false;
      if (recording->lastChunk == nullptr) {
        recording->more = chunk;
      } else {
        recording->lastChunk->next = chunk;
      }
      recording->lastChunk = chunk;
    }
    extent = &recording->lastChunk->extents[place];
  }
  extent->segment = static_cast<std::uint32_t>(index);
  extent->offset = static_cast<std::uint32_t>(offset);
  extent->length.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  recording->extentCount = at + 1;
  ++segment.liveExtents;
  for (std::int64_t page = offset / SegmentPageBytes; page <= lastPage; ++page) {
    ++segment.pages[static_cast<std::size_t>(page)];
  }
  return true;
}

bool SegmentStore::Reserve(StoredRecording* recording, std::int64_t n, Part* parts,
                           int* partCount) {
  *partCount = 0;
  while (n > 0) {
    if (head < 0 && TakeHead() < 0) return false;
    Segment& segment = slots[head];
    const std::int64_t take = std::min(n, segmentBytes - segment.fill);
    if (!AddExtent(recording, head, segment.fill, take)) return false;
    parts[(*partCount)++] = {head, segment.fill, take};
    segment.fill += take;
    n -= take;
    if (segment.fill == segmentBytes) Seal(head);
  }
  return true;
}

int SegmentStore::MakeSegment(int* error) {
  int index = -1;
  {
    platform::MutexLock lock(&segmentStoreLock);
    if (!open) return -1;
    if (HeldBytes() + segmentBytes <= capBytes) {
      for (int i = 0; i < slotCount && index < 0; ++i) {
        if (slots[i].state == SegmentState::Absent) index = i;
      }
    }
    if (index < 0) {
      UpdateAtCap();
      return -1;
    }
    slots[index].state = SegmentState::Creating;
  }
  Segment& segment = slots[index];
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle file = directory->CreateFileIn("QV2", suffix);
  *error = platform::LastError();
  std::vector<std::uint16_t> pages;
  if (file != platform::NoFile) {
    try {
      pages.assign(static_cast<std::size_t>(segmentBytes / SegmentPageBytes), 0);
    } catch (const std::bad_alloc&) {
      *error = ENOMEM;
    }
  }
  if (file != platform::NoFile) {
    std::snprintf(segment.name, sizeof segment.name, "QV2%.*s", platform::UniqueFileSuffixLength,
                  suffix);
  }
  if (file != platform::NoFile && pages.empty()) {
    platform::CloseFile(file);
    directory->RemoveFileIn(segment.name);
    file = platform::NoFile;
  }
  segment.file = file;
  platform::MutexLock lock(&segmentStoreLock);
  if (file == platform::NoFile) {
    segment.state = SegmentState::Absent;
    return -2;
  }
  segment.pages = std::move(pages);
  segment.punchedPages = 0;
  segment.liveExtents = 0;
  segment.fileWork = 0;
  // Free until a head takes it; a Close meanwhile leaves it to the stop's
  // removal of the directory.
  segment.state = SegmentState::Free;
  UpdateAtCap();
  return index;
}

AppendOutcome SegmentStore::Append(StoredRecording* recording, const platform::WritePiece* pieces,
                                   int count) {
  AppendOutcome outcome;
  if (recording == nullptr || count < 0 || count > platform::WritePieceLimit ||
      recording->writesEnded) {
    return outcome;
  }
  std::int64_t n = 0;
  for (int i = 0; i < count; ++i) n += static_cast<std::int64_t>(pieces[i].size);
  std::int64_t done = 0;
  while (done < n) {
    const std::int64_t round = std::min(n - done, segmentBytes);
    Part parts[MaxParts];
    int partCount = 0;
    bool roomAsked = false;
    for (;;) {
      {
        platform::MutexLock lock(&segmentStoreLock);
        if (!open || recording->expired || !recording->writing) {
          // Nothing failed: a removal or the stop took the recording (or
          // the store) between two rounds, or before the first.
          recording->writesEnded = true;
          outcome.status = AppendStatus::Ended;
          return outcome;
        }
        std::int64_t room = head >= 0 ? segmentBytes - slots[head].fill : 0;
        for (int i = 0; i < slotCount && room < round; ++i) {
          if (slots[i].state == SegmentState::Free && slots[i].fileWork == 0) room += segmentBytes;
        }
        if (room >= round) {
          if (!Reserve(recording, round, parts, &partCount)) {
            recording->writesEnded = true;
            outcome.status = AppendStatus::WriteFailed;
            outcome.error = ENOMEM;
            return outcome;
          }
          noRoomEpisode = false;
          break;
        }
      }
      int error = 0;
      const int made = MakeSegment(&error);
      if (made >= 0) continue;
      if (made == -1 && makeRoom != nullptr && !roomAsked) {
        // At the cap: the oldest recordings nobody uses may give way.
        roomAsked = true;
        makeRoom(this);
        continue;
      }
      recording->writesEnded = true;
      if (made == -2) {
        outcome.status = AppendStatus::WriteFailed;
        outcome.error = error;
        return outcome;
      }
      platform::MutexLock lock(&segmentStoreLock);
      outcome.status = AppendStatus::NoRoom;
      outcome.episodeBegins = !noRoomEpisode;
      noRoomEpisode = true;
      return outcome;
    }
    // The bytes go outside the lock, each part in one gathered write.
    std::int64_t stored = 0;
    int error = 0;
    for (int i = 0; i < partCount; ++i) {
      platform::WritePiece slice[platform::WritePieceLimit];
      const int sliceCount = SlicePieces(pieces, count, done + stored, parts[i].length, slice);
      const std::int64_t written =
          WriteGathered(slots[parts[i].segment].file, slice, sliceCount, parts[i].offset);
      if (written != parts[i].length) error = platform::LastError();
      stored += std::max<std::int64_t>(0, std::min(written, parts[i].length));
      if (written != parts[i].length) break;
    }
    // Published once stored: a reader that sees the new length finds the
    // bytes. What a failing write stored is the response's next bytes.
    recording->length.store(recording->length.load(std::memory_order_relaxed) + stored,
                            std::memory_order_release);
    done += stored;
    outcome.stored = done;
    if (stored != round) {
      // A gap would make later bytes land where a reader expects these.
      recording->writesEnded = true;
      outcome.status = AppendStatus::WriteFailed;
      outcome.error = error != 0 ? error : EIO;
      return outcome;
    }
  }
  outcome.status = AppendStatus::Stored;
  return outcome;
}

void SegmentStore::Finish(StoredRecording* recording) {
  if (recording == nullptr) return;
  platform::MutexLock lock(&segmentStoreLock);
  if (!recording->writing) return;
  recording->writing = false;
  recording->complete.store(true, std::memory_order_release);
  FreeIfUnused(recording);
}

bool SegmentStore::AttachReader(SegmentReader* reader, StoredRecording* recording) {
  *reader = SegmentReader{};
  if (recording == nullptr) return false;
  platform::MutexLock lock(&segmentStoreLock);
  if (!open || recording->expired) return false;
  ++recording->readers;
  reader->recording = recording;
  return true;
}

void SegmentStore::ReleaseReader(SegmentReader* reader) {
  StoredRecording* recording = reader->recording;
  *reader = SegmentReader{};
  if (recording == nullptr) return;
  platform::MutexLock lock(&segmentStoreLock);
  if (!open) return;
  --recording->readers;
  FreeIfUnused(recording);
}

int SegmentStore::Read(SegmentReader* reader, std::int64_t offset, char* buffer, int size) {
  StoredRecording* recording = reader->recording;
  if (recording == nullptr || offset < 0) return -1;
  if (size <= 0) return 0;
  // `complete` first: seen set, the length loaded after it is final.
  const bool complete = recording->complete.load(std::memory_order_acquire);
  const std::int64_t end = recording->length.load(std::memory_order_acquire);
  if (offset >= end) return complete ? -1 : 0;
  if (reader->extent == nullptr || offset < reader->extentStart) {
    reader->extent = &recording->first;
    reader->chunk = nullptr;
    reader->index = 0;
    reader->extentStart = 0;
  }
  // Only extents below the published length are looked at: they, and the
  // chunks that hold them, were written before it was published. An extent
  // may have grown since; the length cuts it.
  std::int64_t length;
  for (;;) {
    length = std::min<std::int64_t>(reader->extent->length.load(std::memory_order_relaxed),
                                    end - reader->extentStart);
    if (offset < reader->extentStart + length) break;
    reader->extentStart += length;
    if (reader->chunk == nullptr) {
      reader->chunk = recording->more;
      reader->index = 0;
    } else if (++reader->index == ExtentChunk::Capacity) {
      reader->chunk = reader->chunk->next;
      reader->index = 0;
    }
    reader->extent = &reader->chunk->extents[reader->index];
  }
  const std::int64_t within = offset - reader->extentStart;
  const std::int64_t wanted = std::min<std::int64_t>(size, length - within);
  const std::int64_t got = platform::ReadAt(slots[reader->extent->segment].file, buffer,
                                            static_cast<std::size_t>(wanted),
                                            std::int64_t{reader->extent->offset} + within);
  // Nothing where bytes were stored: the segment cannot be read.
  return got > 0 ? static_cast<int>(got) : -1;
}

void SegmentStore::Expire(StoredRecording* recording) {
  if (recording == nullptr) return;
  platform::MutexLock lock(&segmentStoreLock);
  if (!open || recording->expired) return;
  recording->expired = true;
  FreeIfUnused(recording);
}

void SegmentStore::FreeIfUnused(StoredRecording* recording) {
  if (!recording->expired || recording->writing || recording->readers > 0) return;
  ForEachExtent(recording, [this](const SegmentExtent& extent) REQUIRES(segmentStoreLock) {
    Segment& segment = slots[extent.segment];
    const std::int64_t offset = extent.offset;
    const std::int64_t length = extent.length.load(std::memory_order_relaxed);
    for (std::int64_t page = offset / SegmentPageBytes;
         page <= (offset + length - 1) / SegmentPageBytes; ++page) {
      if (--segment.pages[static_cast<std::size_t>(page)] == 0) segment.deadPages = true;
    }
    if (--segment.liveExtents == 0 && segment.state == SegmentState::Sealed) {
      segment.state = SegmentState::Free;
    }
  });
  if (recording->older != nullptr) {
    recording->older->newer = recording->newer;
  } else {
    oldest = recording->newer;
  }
  if (recording->newer != nullptr) {
    recording->newer->older = recording->older;
  } else {
    newest = recording->older;
  }
  --liveRecordings;
  for (ExtentChunk* chunk = recording->more; chunk != nullptr;) {
    ExtentChunk* next = chunk->next;
    delete chunk;
    chunk = next;
  }
  delete recording;
}

std::vector<StoredRecording*> SegmentStore::EvictionCandidates(int max) {
  std::vector<StoredRecording*> candidates;
  platform::MutexLock lock(&segmentStoreLock);
  if (!open || max <= 0) return candidates;
  for (int i = 0; i < slotCount; ++i) {
    if (slots[i].state == SegmentState::Free && slots[i].fileWork == 0) return candidates;
  }
  if (!NoSegmentFits()) return candidates;
  std::int64_t bytes = 0;
  for (StoredRecording* recording = oldest;
       recording != nullptr && bytes < segmentBytes && static_cast<int>(candidates.size()) < max;
       recording = recording->newer) {
    if (recording->writing || recording->readers > 0 || recording->expired) continue;
    candidates.push_back(recording);
    bytes += recording->length.load(std::memory_order_relaxed);
  }
  return candidates;
}

void SegmentStore::Tidy() {
  struct Range {
    int segment;
    std::int64_t firstPage;
    std::int64_t pages;
  };
  std::vector<Range> holes;
  std::vector<int> deletions;
  {
    platform::MutexLock lock(&segmentStoreLock);
    if (!open) return;
    const std::int64_t now = CurrentRecordingContext().clock.nowSeconds();
    int free = 0;
    for (int i = 0; i < slotCount; ++i) {
      if (slots[i].state == SegmentState::Free && slots[i].fileWork == 0) ++free;
    }
    // At the cap every dead page counts, however young its segment.
    const bool pressed = free == 0 && NoSegmentFits();
    for (int i = 0; i < slotCount; ++i) {
      Segment& segment = slots[i];
      if (segment.state == SegmentState::Free && segment.fileWork == 0 && free > spareSegments) {
        segment.state = SegmentState::Deleting;
        deletions.push_back(i);
        --free;
        continue;
      }
      if (segment.state != SegmentState::Sealed || !segment.deadPages || holesUnsupported) continue;
      if (!pressed && now - segment.sealedAt < lingerSeconds) continue;
      segment.deadPages = false;
      const std::int64_t pageCount = static_cast<std::int64_t>(segment.pages.size());
      for (std::int64_t page = 0; page < pageCount;) {
        if (segment.pages[static_cast<std::size_t>(page)] != 0) {
          ++page;
          continue;
        }
        std::int64_t end = page;
        while (end < pageCount && segment.pages[static_cast<std::size_t>(end)] == 0) {
          segment.pages[static_cast<std::size_t>(end)] = PunchedPage;
          ++end;
        }
        holes.push_back({i, page, end - page});
        segment.punchedPages += end - page;
        ++segment.fileWork;
        page = end;
      }
    }
  }
  std::vector<bool> punched(holes.size(), false);
  bool unsupported = false;
  for (std::size_t i = 0; i < holes.size(); ++i) {
    const Range& hole = holes[i];
    punched[i] = !unsupported && platform::FreeFileRange(slots[hole.segment].file,
                                                         hole.firstPage * SegmentPageBytes,
                                                         hole.pages * SegmentPageBytes);
    if (!punched[i]) {
      const int error = platform::LastError();
      if (error == ENOTSUP || error == EOPNOTSUPP) unsupported = true;
    }
  }
  for (int i : deletions) {
    platform::CloseFile(slots[i].file);
    directory->RemoveFileIn(slots[i].name);
    slots[i].file = platform::NoFile;
  }
  platform::MutexLock lock(&segmentStoreLock);
  if (unsupported) holesUnsupported = true;
  for (std::size_t i = 0; i < holes.size(); ++i) {
    Segment& segment = slots[holes[i].segment];
    --segment.fileWork;
    if (punched[i]) continue;
    // Not freed: the pages count as held again, dead for a later try.
    for (std::int64_t page = holes[i].firstPage; page < holes[i].firstPage + holes[i].pages;
         ++page) {
      segment.pages[static_cast<std::size_t>(page)] = 0;
    }
    segment.punchedPages -= holes[i].pages;
    segment.deadPages = true;
  }
  for (int i : deletions) {
    slots[i].state = SegmentState::Absent;
    slots[i].pages.clear();
    slots[i].punchedPages = 0;
  }
  UpdateAtCap();
}

SegmentStoreFigures SegmentStore::Figures() const {
  SegmentStoreFigures figures;
  platform::MutexLock lock(&segmentStoreLock);
  if (!open) return figures;
  for (int i = 0; i < slotCount; ++i) {
    if (slots[i].state == SegmentState::Absent) continue;
    ++figures.segments;
    if (slots[i].state == SegmentState::Free) ++figures.freeSegments;
    figures.punchedBytes += slots[i].punchedPages * SegmentPageBytes;
  }
  figures.segmentSlots = slotCount;
  figures.heldBytes = HeldBytes();
  figures.liveRecordings = liveRecordings;
  return figures;
}

namespace {

constexpr char IdAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";

}  // namespace

void FormatRecordingId(std::uint64_t id, char* text) {
  char reversed[RecordingIdSize];
  int length = 0;
  do {
    reversed[length++] = IdAlphabet[id % 32];
    id /= 32;
  } while (id != 0);
  for (int i = 0; i < length; ++i) text[i] = reversed[length - 1 - i];
  text[length] = '\0';
}

std::uint64_t ParseRecordingId(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  std::uint64_t id = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
    if (c == 'i' || c == 'l') c = '1';
    if (c == 'o') c = '0';
    const char* at = std::strchr(IdAlphabet, c);
    if (c == '\0' || at == nullptr) return 0;
    if (id > (UINT64_MAX >> 5)) return 0;
    id = id * 32 + static_cast<std::uint64_t>(at - IdAlphabet);
  }
  return id;
}

}  // namespace inetproxy
