// The inside of the recording store, shared by its three sources (the table,
// a connection's access, the janitor) and by the scale benchmark. Nothing
// outside recording/ and bench/ includes it.
//
// The table keeps three indexes so that neither a lookup nor a sweep costs
// more with a larger table while the table lock is held:
// - every Recording in creation order, an intrusive list (RecordingAt walks
//   it; removal unlinks in place, so the rest keep their order);
// - by key: an open-addressing hash table holding the newest Recording of
//   each key that has a lock, each of them linked to the next older one of
//   its key (Recordings without a lock are never found, so they stay out);
// - idle: the Recordings the janitor may remove once old enough (completed,
//   nobody using them), in one array per second of completion, the seconds
//   in order; a sweep takes whole arrays from the oldest end.
// A Recording removed while connections use it is detached: it leaves all
// three, joins the detached list and is freed by its last user's release.
//
// Owns: the table owns its Recordings and their RecordingIndexLinks.
// Threads: everything here requires the table lock, except TheRecordingTable
// and the lock handle itself, which is published atomically.
// Failures: none reach the callers; an idle Recording for which the idle
// index has no memory waits among the strays, which every sweep checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "recording/recording_table.h"

#if defined(__clang__)
#define RECORDING_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RECORDING_THREAD_ANNOTATION(x)
#endif
#define RECORDING_CAPABILITY(x) RECORDING_THREAD_ANNOTATION(capability(x))
#define RECORDING_SCOPED_CAPABILITY RECORDING_THREAD_ANNOTATION(scoped_lockable)
#define RECORDING_GUARDED_BY(x) RECORDING_THREAD_ANNOTATION(guarded_by(x))
#define RECORDING_REQUIRES(...) RECORDING_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RECORDING_ACQUIRE(...) RECORDING_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RECORDING_RELEASE(...) RECORDING_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RECORDING_ASSERT_CAPABILITY(x) RECORDING_THREAD_ANNOTATION(assert_capability(x))
#define RECORDING_NO_THREAD_SAFETY_ANALYSIS RECORDING_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace inetproxy {

// What the analysis follows for the table lock. The lock itself is a
// semaphore behind an atomic handle, which the analysis cannot name.
struct RECORDING_CAPABILITY("table lock") TableLockRole {};
extern TableLockRole tableLockHeld;

struct RecordingBlock;

struct RecordingIndexLinks {
  RecordingBlock* block = nullptr;  // the allocation that holds the Recording and these
  std::uint64_t sequence = 0;       // creation number, rising, never reused
  // Creation order while in the table; the detached list afterwards.
  Recording* older = nullptr;
  Recording* newer = nullptr;
  // The next older / newer Recording of the same key, while `keyed`.
  Recording* olderOfKey = nullptr;
  Recording* newerOfKey = nullptr;
  std::uint64_t keyHash = 0;
  bool keyed = false;
  bool detached = false;
  // Set by the first write that could not be stored whole: no later write
  // is stored, so the file stays an exact prefix of the response.
  bool writeFailed = false;
  // In the idle index: at idlePosition in the list of second idleSecond,
  // or among the strays.
  bool idle = false;
  bool stray = false;
  std::int64_t idleSecond = 0;
  std::size_t idlePosition = 0;
  Recording* idlePrevious = nullptr;  // among the strays
  Recording* idleNext = nullptr;
};

// One slot of the key index; empty while `newest` is none.
// The key text is the newest Recording's own, kept here too so that a
// lookup compares it without first visiting the Recording.
struct KeySlot {
  std::uint64_t hash = 0;
  Recording* newest = nullptr;
  const char* key = nullptr;
};

// An idle Recording with its creation number, which orders the removals of
// a sweep.
using IdleEntry = std::pair<std::uint64_t, Recording*>;

// The idle Recordings completed in one second, in no particular order. An
// array, so that a sweep takes a whole second's worth without visiting
// each Recording.
using IdleList = std::vector<IdleEntry>;

// Idle Recordings linked through their own links (no allocation).
struct StrayList {
  Recording* first = nullptr;
  Recording* last = nullptr;
};

struct RecordingTable {
  // None until CreateTableLock; never closed once created.
  std::atomic<NamedLock> tableLock{nullptr};
  bool closed RECORDING_GUARDED_BY(tableLockHeld) = false;
  int count RECORDING_GUARDED_BY(tableLockHeld) = 0;
  std::uint64_t nextSequence RECORDING_GUARDED_BY(tableLockHeld) = 1;
  Recording* oldest RECORDING_GUARDED_BY(tableLockHeld) = nullptr;
  Recording* newest RECORDING_GUARDED_BY(tableLockHeld) = nullptr;
  Recording* detached RECORDING_GUARDED_BY(tableLockHeld) = nullptr;  // most recently detached
  // Linear probing over a power-of-two number of slots, at most half full.
  std::vector<KeySlot> keySlots RECORDING_GUARDED_BY(tableLockHeld);
  std::size_t keysUsed RECORDING_GUARDED_BY(tableLockHeld) = 0;
  // Idle Recordings by the second of their completion.
  std::map<std::int64_t, IdleList> idle RECORDING_GUARDED_BY(tableLockHeld);
  // Idle Recordings for which no list had room (no memory); every sweep
  // looks at each of them (normally there are none).
  StrayList strays RECORDING_GUARDED_BY(tableLockHeld);
  // The Recordings one sweep removes, with their sequence numbers; kept
  // between sweeps so that a sweep rarely allocates.
  std::vector<IdleEntry> expired RECORDING_GUARDED_BY(tableLockHeld);
};

// Holds the table lock for a scope. With no table lock (never created) it
// holds nothing, and InService tells the caller to leave the table alone.
class RECORDING_SCOPED_CAPABILITY TableHold {
 public:
  TableHold() RECORDING_ACQUIRE(tableLockHeld);
  ~TableHold() RECORDING_RELEASE();
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

  // False when there is no table lock or the table has been closed by the
  // stop: the store is then out of service and touches no Recording.
  bool InService() const RECORDING_REQUIRES(tableLockHeld);

 private:
  NamedLock lock;
};

// Holds one Recording's own lock for a scope (none holds nothing). Taken
// only inside a TableHold.
class RecordingHold {
 public:
  explicit RecordingHold(NamedLock lock) : lock(lock) { Lock(lock); }
  ~RecordingHold() { Unlock(lock); }
  RecordingHold(const RecordingHold&) = delete;
  RecordingHold& operator=(const RecordingHold&) = delete;

 private:
  NamedLock lock;
};

// Tells the analysis that the caller holds the table lock (the public table
// operations leave taking it to their callers).
void AssertTableHeld() RECORDING_ASSERT_CAPABILITY(tableLockHeld);

// Moves a Recording into or out of the idle index after a change of
// `complete`, `completedAt`, `users` or `file`.
void RefreshIdle(Recording* recording) RECORDING_REQUIRES(tableLockHeld);

// Sets `complete` and `completedAt` and files the Recording as idle if
// nobody uses it.
void MarkComplete(Recording* recording, std::int64_t now) RECORDING_REQUIRES(tableLockHeld);

bool IsDetached(const Recording* recording) RECORDING_REQUIRES(tableLockHeld);

// Frees a detached Recording that nobody uses any more.
void FreeDetached(Recording* recording) RECORDING_REQUIRES(tableLockHeld);

// Removes every idle Recording completed more than RecordingLifetimeSeconds
// before `now`, the newest first. Returns how many.
int RemoveExpired(std::int64_t now) RECORDING_REQUIRES(tableLockHeld);

// True once the stop has closed the table.
bool RecordingTableClosed();

}  // namespace inetproxy
