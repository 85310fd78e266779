// The recording store: every response a Fetch connection relays is kept as a
// Recording (a temporary file plus bookkeeping), found by Replay connections
// through its request target, shared by every connection that uses it, and
// removed by the janitor a minute after it is complete.
//
// Locks: two levels. The table lock (TheRecordingTable().tableLock) is taken
// first, then at most one Recording's own lock; they are released in the
// reverse order, and nobody waits for the table lock while holding a
// Recording's lock. Every access to a Recording, its stream and its file
// happens under the table lock.
//
// The stop: CloseRecordingTable marks the table closed under its lock and
// removes every Recording. The table lock lives as long as the process, so a
// connection thread or the janitor that comes later finds the mark and does
// nothing. A Recording removed while connections still use it is detached
// (its file closed and deleted) and freed by its last user's release, so no
// connection ever touches freed memory.
//
// Owns: the table owns its Recordings; a Recording owns its key, its lock,
// its stream and its temporary file.
// Threads: connection threads, the janitor and the stop.
// Failures: per operation; diagnostics go to event 107.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/owned_text.h"
#include "platform/net.h"

namespace inetproxy {

// A binary semaphore with a generated name "QV<n>"; none is nullptr, and
// Lock / Unlock / CloseLock on none do nothing.
struct NamedLockObject;
using NamedLock = NamedLockObject*;

NamedLock CreateNamedLock();
int Lock(NamedLock lock);
int Unlock(NamedLock lock);
int CloseLock(NamedLock lock);
// The lock's generated name ("QV1" for the first of the process).
const char* NamedLockName(NamedLock lock);

struct RecordingLinks;

struct Recording {
  std::int32_t complete = 0;  // 1 once the fetch released it or its file failed
  // 1 when it will never hold its whole response: the response did not end
  // as framed (the fetch client left, the server cut it short), or the file
  // failed. A new lookup passes over it; replays already on it end with it.
  std::int32_t incomplete = 0;
  std::int64_t length = 0;       // bytes stored in its file
  std::string path;              // the temporary file; empty until named
  OwnedText key;                 // the request target it was fetched for
  std::FILE* file = nullptr;     // the one shared stream, or none
  std::int32_t users = 0;        // connections using it through `file`
  std::int64_t completedAt = 0;  // seconds of the calendar clock; 0 until complete
  NamedLock lock = nullptr;
  // The table's bookkeeping (its lists and indexes), private to recording/.
  RecordingLinks* links = nullptr;
};

// The one process-wide table. Its fields are private to recording/; tests
// observe it through the functions below.
struct RecordingTable;
RecordingTable& TheRecordingTable();

// Creates the table lock (Init). Returns 1, or 0 when it cannot be created.
int CreateTableLock();
// Marks the table closed and removes every Recording (the stop). Returns 1.
int CloseRecordingTable();

// Table operations; the caller holds the table lock (LockTable/UnlockTable).
void LockTable();
void UnlockTable();
Recording* AddRecording(const char* key);
// The newest Recording of exactly `key` that can be replayed whole or
// followed: neither incomplete, nor without a file, nor complete without a
// single byte (which would replay as an empty reply). None without one.
Recording* FindRecording(const char* key);
// 1 when the Recording left the table (detached when still in use), 0 when
// there was nothing to remove (none, or already detached).
int RemoveRecording(Recording* recording);
// Takes the table lock itself; removes every Recording, newest first.
int ClearRecordings();

// For tests and benchmarks: the number of Recordings and the one at a
// position in creation order (0 is the oldest). Caller holds the table lock.
int RecordingCount();
Recording* RecordingAt(int index);

// Whether a connection writes a Recording (the fetch, whose release completes
// it) or reads one (a replay).
enum class RecordingRole : std::uint8_t { Reader = 0, Writer = 1 };

// What one connection holds of the store: the Recording it uses and where
// its next write or read happens in the file. A connection embeds one; only
// the operations below change it, on the connection's own thread.
struct RecordingUse {
  RecordingRole role = RecordingRole::Reader;
  Recording* recording = nullptr;
  // 64-bit: a response may pass 2 GiB.
  std::int64_t offset = 0;
};

// A connection's access. OpenRecording attaches a new Recording of `key`
// (Writer) or the newest one of `key`, waiting up to 60 tries a second apart
// (Reader); a reader's wait ends early once *client is none, reports
// trouble, or its peer leaves, which a pause notices at once (an orderly
// close or a half-close counts: see OpenForReplay in recording_access.cc),
// *client being read at every look. WriteRecording returns the
// bytes written or -1; a write that cannot be stored whole gives -1, is logged, and ends the
// Recording's writes and marks it incomplete, so that its file stays an exact prefix of the
// response and no new replay takes it for whole. ReadRecording the
// bytes read, 0 for nothing new yet, -1 when finished or unusable. Before CreateTableLock and after
// the stop, Open gives 0, Write and Read -1, Release 0.
int OpenRecording(RecordingUse* use, const char* key, const platform::Socket* client);
std::int64_t WriteRecording(RecordingUse* use, const char* data, int n);
int ReadRecording(RecordingUse* use, char* buffer, int size);
int ReleaseRecording(RecordingUse* use);
// Marks the Recording a writer uses incomplete (its response did not end as
// framed); the release that follows still completes it.
void MarkRecordingIncomplete(RecordingUse* use);

// Writes the name of the file (without its directory, "QV2...") of the
// Recording in use into name[0..size), cut to fit, with a terminating zero:
// what the access log names a response's recording by. An empty name when
// the use holds no Recording, its file was never named, or the store is out
// of service. Takes the table lock, then the Recording's.
void RecordingFileName(const RecordingUse* use, char* name, std::size_t size);

// How many lookups a replay makes before it gives up, one second apart.
inline constexpr int ReplayLookupAttempts = 60;
inline constexpr int ReplayLookupPauseMilliseconds = 1000;
// Seconds after completion before the janitor may remove a Recording.
inline constexpr int RecordingLifetimeSeconds = 60;

// The clock of the store: calendar seconds for completedAt and the janitor,
// the janitor's pause, and the pause between replay lookups, which watches
// the client meanwhile. Tests replace them all.
struct RecordingClock {
  std::int64_t (*nowSeconds)();
  void (*sleepMilliseconds)(int milliseconds);
  // Pauses up to `milliseconds`, ending at once with true when the peer of
  // `client` leaves (platform::WaitPeerLeaving); false after a whole pause.
  bool (*waitClientLeaving)(platform::Socket client, int milliseconds);
};
extern RecordingClock recordingClock;

}  // namespace inetproxy
