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

#include <cstdint>

#include "platform/files.h"
#include "platform/thread_annotations.h"
#include "recording/recording_table.h"
#include "recording/recording_waiter.h"

namespace inetproxy {

// Holds the table lock for a scope. Its release first lets the lock go and
// then deletes the files of the Recordings removed meanwhile (and frees the
// ones nobody uses), so that no file-system call happens under the lock.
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

// One piece of file work in the store's directory (creating a recording's
// file, deleting removed ones), counted for its whole scope: the stop
// removes the directory only once none is under way. Counting comes first,
// the look at the closed mark after it: work that finds Allowed() false
// must touch no file, and work that found it true is waited for.
class FileWork {
 public:
  FileWork();
  ~FileWork();
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

  // False once the stop has closed the table.
  bool Allowed() const;
};

// Whether the store is in service, read without the lock (by a write or a
// read, which take none).
bool StoreInService();

// The process's own directory of new recording files, made at
// OpenRecordingStore.
const char* RecordingDirectory();

// Writes "<directory>/QV2<suffix>" into `path` (at least RecordingPathSize
// bytes); "" when the Recording has no file.
inline constexpr int RecordingPathSize = 4096;
void FormatRecordingPath(const Recording* recording, char* path);

// Writes "QV2<suffix>", its file's name in its directory, into `name` (at
// least RecordingNameSize bytes); "" when the Recording has no file.
inline constexpr int RecordingNameSize = 4 + RecordingSuffixLength;
void FormatRecordingName(const Recording* recording, char* name);

// The process's own directory that new recording files go to; null before
// OpenRecordingStore and after the stop. Use it only under a FileWork that
// is Allowed: the stop removes it once no file work is under way.
const platform::OwnDirectory* RecordingOwnDirectory();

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

// Counts one user of the Recording less. At the last one it hands back the
// descriptor, for the caller to close once the lock is released, and frees
// a detached Recording; otherwise the Recording may become idle.
platform::FileHandle DropUser(Recording* recording) REQUIRES(recordingTableLock);

// Frees a detached Recording that nobody uses any more. Its descriptor is
// the caller's to close after the lock is released.
void FreeDetached(Recording* recording) REQUIRES(recordingTableLock);

// Removes every idle Recording completed more than RecordingLifetimeSeconds
// before `now`, the newest first; their files go at the hold's release.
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

// Tells every follower of the Recording, under its followLock, and
// unregisters them. A Recording nobody follows costs one atomic load. The
// caller keeps the Recording alive (counts among its users).
void TellFollowers(Recording* recording) EXCLUDES(recordingTableLock);

}  // namespace inetproxy
