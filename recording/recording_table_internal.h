// The inside of the recording store that its other sources (a connection's
// access, the janitor) and the scale benchmark share with the table: the
// two lock levels as the thread-safety analysis sees them, and the table
// operations that follow a change of a Recording's state. How the table
// keeps its Recordings stays inside recording_table.cc. Nothing outside
// recording/ and bench/ includes this.
//
// Owns: nothing; the table owns its Recordings.
// Threads: everything here requires the table lock, except the holds, which
// take the locks, and RecordingTableClosed, which any thread may call.
// Failures: none reach the callers.
#pragma once

#include <cstdint>

#include "platform/thread_annotations.h"
#include "recording/recording_table.h"

namespace inetproxy {

// What the analysis follows for the two lock levels. The locks themselves
// are semaphores behind handles, which the analysis cannot name; one role
// stands for whichever single Recording's lock is held.
struct CAPABILITY("recording lock") RecordingLockRole {};
extern RecordingLockRole recordingLockHeld;
struct CAPABILITY("table lock") TableLockRole {};
extern TableLockRole tableLockHeld ACQUIRED_BEFORE(recordingLockHeld);

// Holds the table lock for a scope. With no table lock (never created) it
// holds nothing, and InService tells the caller to leave the table alone.
// Never taken while a Recording's lock is held: the other order could
// deadlock against a thread that holds the table lock and waits for that
// Recording.
class SCOPED_CAPABILITY TableHold {
 public:
  TableHold() ACQUIRE(tableLockHeld) EXCLUDES(recordingLockHeld);
  ~TableHold() RELEASE();
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

  // False when there is no table lock or the table has been closed by the
  // stop: the store is then out of service and touches no Recording.
  bool InService() const REQUIRES(tableLockHeld);

 private:
  NamedLock lock;
};

// Holds one Recording's own lock for a scope (none holds nothing); only
// inside a TableHold, and never two at once. (The constructor cannot
// require the table lock: the analysis would take that as adopting it, and
// count it released at the end of the scope.)
class SCOPED_CAPABILITY RecordingHold {
 public:
  explicit RecordingHold(NamedLock lock) ACQUIRE(recordingLockHeld) : lock(lock) { Lock(lock); }
  ~RecordingHold() RELEASE() { Unlock(lock); }
  RecordingHold(const RecordingHold&) = delete;
  RecordingHold& operator=(const RecordingHold&) = delete;

 private:
  NamedLock lock;
};

// Tells the analysis that the caller holds the table lock (the public table
// operations leave taking it to their callers).
void AssertTableHeld() ASSERT_CAPABILITY(tableLockHeld);

// Moves a Recording into or out of the idle index after a change of
// `complete`, `completedAt`, `users` or `file`.
void RefreshIdle(Recording* recording) REQUIRES(tableLockHeld);

// Sets `complete` and `completedAt` and files the Recording as idle if
// nobody uses it.
void MarkComplete(Recording* recording, std::int64_t now) REQUIRES(tableLockHeld);

bool IsDetached(const Recording* recording) REQUIRES(tableLockHeld);

// Frees a detached Recording that nobody uses any more.
void FreeDetached(Recording* recording) REQUIRES(tableLockHeld);

// Set by the first write that could not be stored whole: no later write is
// stored, so that the file stays an exact prefix of the response.
bool WritesEnded(const Recording* recording) REQUIRES(tableLockHeld);
void EndWrites(Recording* recording) REQUIRES(tableLockHeld);

// Removes every idle Recording completed more than RecordingLifetimeSeconds
// before `now`, the newest first. Returns how many.
int RemoveExpired(std::int64_t now) REQUIRES(tableLockHeld);

// True once the stop has closed the table.
bool RecordingTableClosed() EXCLUDES(tableLockHeld);

}  // namespace inetproxy
