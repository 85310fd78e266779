// The inside of the recording store that its other sources (a connection's
// access, the janitor), its tests and the scale benchmark share with the
// table: the hold of the table lock, the table operations that follow a
// change of a Recording's state, and the seams of the access for tests. How
// the table keeps its Recordings stays inside recording_table.cc. Nothing
// outside recording/, tests/recording/ and bench/ includes this.
//
// Owns: nothing; the table owns its Recordings.
// Threads: everything here requires the table lock, except the hold, which
// takes it, and the functions marked EXCLUDES, which any thread may call.
// Failures: none reach the callers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/files.h"
#include "platform/thread_annotations.h"
#include "recording/recording_table.h"
#include "recording/recording_waiter.h"
#include "recording/segment_store.h"

namespace inetproxy {

// Holds the table lock for a scope. Its release first lets the lock go and
// then frees the Recordings removed meanwhile that nobody uses, and tells
// the followers of those still in use.
// Before OpenRecordingStore and after the stop InService tells the caller to
// leave the table alone.
class SCOPED_CAPABILITY TableHold {
 public:
  TableHold() ACQUIRE(recordingTableLock);
  ~TableHold() RELEASE();
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

  // False before OpenRecordingStore and once the stop has closed the table:
  // the store is then out of service and touches no Recording.
  bool InService() const REQUIRES(recordingTableLock);
};

// One piece of work on the segment store's files (an append, a read, a
// tidy), counted for its whole scope: the stop closes the segment stores and
// removes the directory only once none is under way. Counting comes first,
// the look at the closed mark after it: work that finds Allowed() false
// must touch no file, and work that found it true is waited for. Any
// thread; each counts in a stripe of its own.
class FileWork {
 public:
  FileWork();
  ~FileWork();
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

  // False once the stop has closed the table.
  bool Allowed() const;

 private:
  // The count of the thread's stripe (FileWorkStripe), where it counted
  // itself: it leaves the same one wherever it ends.
  std::atomic<int>* const count;
};

// A stripe of the counts of file work under way, a cache line each.
struct alignas(64) FileWorkStripe {
  std::atomic<int> count{0};
};
inline constexpr int FileWorkStripes = 64;

// Whether the store is in service, read without the lock (by a write or a
// read, which take none).
bool StoreInService();

// The process's own directory, made at OpenRecordingStore.
const char* RecordingDirectory();

// Writes the Recording's identifier (FormatRecordingId) into `name` (at
// least RecordingNameSize bytes); "" when it has no bytes stored.
inline constexpr int RecordingNameSize = static_cast<int>(RecordingIdSize);
void FormatRecordingName(const Recording* recording, char* name);

// The segment store that new recordings go to; null before
// OpenRecordingStore and after the stop. Use it only under a FileWork that
// is Allowed: the stop closes it once no store work is under way.
SegmentStore* CurrentSegmentStore();

// What the segment stores hold together (recording/segment_store.h).
SegmentStoreFigures RecordingStoreFigures() EXCLUDES(recordingTableLock);

// When `store` is at its cap: removes the Recordings whose stored
// recordings it names as the oldest complete ones nobody uses
// (SegmentStore::EvictionCandidates), so that their space can be reused.
// Returns how many.
int EvictForRoom(SegmentStore* store) REQUIRES(recordingTableLock);

// The file work of the space freed meanwhile, in every segment store
// (SegmentStore::Tidy), under a FileWork; nothing after the stop.
void TidyRecordingStores() EXCLUDES(recordingTableLock);

// Moves a Recording into or out of the idle index after a change of
// `complete`, `completedAt` or `users`.
void RefreshIdle(Recording* recording) REQUIRES(recordingTableLock);

// Sets `complete` and `completedAt`, takes it out of the key index when it
// can no longer be replayed, and files it as idle if nobody uses it.
void MarkComplete(Recording* recording, std::int64_t now) REQUIRES(recordingTableLock);

// Takes a Recording that can no longer be replayed (incomplete, or complete
// without a byte) out of the key index, so that lookups find the next older
// one of its key at once.
void MakeUnfindable(Recording* recording) REQUIRES(recordingTableLock);

// Counts one user of the Recording less. At the last one it frees a
// detached Recording; otherwise the Recording may become idle.
void DropUser(Recording* recording) REQUIRES(recordingTableLock);

// Frees a detached Recording that nobody uses any more.
void FreeDetached(Recording* recording) REQUIRES(recordingTableLock);

// Removes every idle Recording completed more than RecordingLifetimeSeconds
// before `now`, the newest first; their space goes once nobody uses them.
// Returns how many.
int RemoveExpired(std::int64_t now) REQUIRES(recordingTableLock);

// True once the stop has closed the table.
bool RecordingTableClosed();

// Registers the waiter, which waits on nothing, for `key` (waiters of one
// key are told together when a findable Recording of it is added, every
// waiter at a clear or the stop). False, leaving it unregistered, when no
// memory can be had.
bool WaitForKey(RecordingWaiter* waiter, const char* key) REQUIRES(recordingTableLock)
    EXCLUDES(recordingTellLock);
// Takes the waiter out of the waiting keys and off the list of waiters to
// tell; once it returns the waiter is not being told.
void StopWaitingForKey(RecordingWaiter* waiter) REQUIRES(recordingTableLock)
    EXCLUDES(recordingTellLock);

// Tells every follower of the Recording, under its stripe of followLocks, and
// unregisters them. A Recording nobody follows costs one atomic load. The
// caller keeps the Recording alive (counts among its users).
void TellFollowers(Recording* recording) EXCLUDES(recordingTableLock);

}  // namespace inetproxy
