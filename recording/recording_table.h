// The recording store: every response a Fetch connection relays is kept as a
// Recording (its bytes in the segment store, recording/segment_store.h, plus
// bookkeeping), found by Replay connections
// through its request target, shared by every connection that uses it, and
// removed by the janitor a minute after it is complete.
//
// Locks: the table lock (recordingTableLock), which guards the table's
// metadata: its lists and indexes and each Recording's fields marked
// GUARDED_BY it. It is never held across a file-system call, a sleep or a
// wait for another lock, and the only lock taken under it besides those
// below is the segment store's (segmentStoreLock), itself held for metadata
// only. What the fetch and its replays share while bytes flow is in
// atomics: the fetch alone appends to its stored recording, one gathered
// write per call, then publishes the new length; a replay reads the extents
// up to the published length (acquire). The replays that wait to be told
// (recording/recording_waiter.h) add two locks that come after the table
// lock and before nothing: recordingTellLock, under which the waiters of a
// key are told, and followLocks, a lock per stripe of Recordings (by
// address), under which a Recording's followers are registered and told. A
// fetch with no follower takes neither: each write makes one atomic load of
// followerCount.
//
// Bytes: every Recording's bytes are extents in the segment files of the
// process's own directory (platform::OwnDirectory,
// "internet-proxy-<pid>-XXXXXX" in the temporary directory), made when the
// store is put in service, after the directories that killed processes left
// there are removed. No file is created, opened, closed or deleted per
// Recording: a Recording holds its StoredRecording from its fetch's start
// to its removal, a fetch is the stored recording's writer and each replay
// one of its readers, and the removal (the janitor's expiry, an eviction at
// the cap, a clear, the stop) expires it, so that its space goes once its
// writer and readers have let go. One still in use is detached and freed by
// its last user's release.
//
// The stop: CloseRecordingTable marks the table closed under its lock and
// removes every Recording in the same hold; then it waits for the store
// work that began before (each append, read and tidy counts itself before
// it looks at the mark), takes the segment stores out of service (which
// closes and deletes the segments) and removes the process's whole
// directory. The table lock lives
// as long as the process, so a connection thread or the janitor that comes
// later finds the mark and does nothing. What a stop during a write
// guarantees: a write or read already past its check of the mark completes
// before the segments go, so the bytes that write stores land in the
// recording's own extents and nowhere else, and a read in progress gets
// exactly the bytes the fetch wrote there; every operation that begins after
// the stop does nothing.
//
// Owns: the table owns its Recordings, the segment stores and the process's
// own directories (platform::OwnDirectory) until the stop removes them; a
// Recording owns its key and holds its stored recording until its removal.
// Threads: the workers, the pool (a remote recording given back late), the janitor and the stop.
// Failures: per operation; diagnostics go to event 107.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/thread_annotations.h"
#include "recording/list_links.h"
#include "recording/recording_hooks.h"
#include "recording/segment_reader.h"

namespace inetproxy {

// The table lock. It is never destroyed, so a thread that comes after the
// stop may still take it.
extern platform::Mutex recordingTableLock;

class RecordingWaiter;
class SegmentStore;
struct StoredRecording;

// A Recording's times, in seconds of the calendar clock held in 32 bits
// (until 2106): every live Recording carries two of them. A reading outside
// that range is held at its nearest end.
using RecordingSeconds = std::uint32_t;
inline RecordingSeconds ToRecordingSeconds(std::int64_t seconds) {
  if (seconds < 0) return 0;
  constexpr RecordingSeconds last = std::numeric_limits<RecordingSeconds>::max();
  if (seconds > static_cast<std::int64_t>(last)) return last;
  return static_cast<RecordingSeconds>(seconds);
}

// Kept small, as every live Recording has one (48 bytes on 64-bit systems):
// 32-bit times and counts, flags in bytes, the follow lock shared by stripe
// (followLocks, recording/recording_waiter.h) rather than one per Recording,
// and its segment store reached through its stored recording.
struct Recording {
  // Where the bytes the fetch stored end: only the fetch's thread changes it,
  // after the bytes are in the segment store; readers read up to it (acquire). Stored
  // sequentially consistent, as `complete` and `detached` are, because the
  // writer then reads followerCount while a follower that raised it reads
  // these: one of the two always sees the other's store.
  std::atomic<std::int64_t> length{0};
  // The sharer's record of a fetch's Recording (recording/recording_hooks.h),
  // or none. Set in the hold that adds the Recording, never changed; the
  // Recording's reference goes back when it is freed.
  RecordingPublication* publication = nullptr;
  // Its bytes in the segment store (of the store stored->store); none
  // when it has none. Set before it joins the table, never changed; the
  // stored recording is expired by the Recording's removal, and nobody
  // touches it afterwards but the users that still count among its writer
  // and readers.
  StoredRecording* stored = nullptr;
  // 0 until complete.
  RecordingSeconds completedAt GUARDED_BY(recordingTableLock) = 0;
  // When it joined the table.
  RecordingSeconds startedAt GUARDED_BY(recordingTableLock) = 0;
  // Connections using it.
  std::int32_t users GUARDED_BY(recordingTableLock) = 0;
  // The table's creation number, private to recording/.
  std::uint32_t sequence GUARDED_BY(recordingTableLock) = 0;
  // How many replays wait for its next change (recording/recording_waiter.h),
  // changed under its stripe of followLocks only; a write reads it without
  // the lock, so that a fetch nobody follows never takes it.
  std::atomic<std::int32_t> followerCount{0};
  // Set once, under the table lock, when the fetch released it or its
  // recording failed; a reader that sees it set (acquire) sees the final length.
  std::atomic<bool> complete{false};
  // Set once, under the table lock, when a clear or the stop removed it
  // while in use: every write or read that begins afterwards does nothing.
  std::atomic<bool> detached{false};
  // True when it will never hold its whole response: the response did not
  // end as framed (the fetch client left, the server cut it short), or its
  // bytes could not be stored. A new lookup passes over it; replays already on it end with
  // it.
  bool incomplete : 1 GUARDED_BY(recordingTableLock) = false;
  // Which of the table's lists it is on, private to recording/.
  std::uint8_t place : 2 GUARDED_BY(recordingTableLock) = 0;
  // A memory location of its own for the fetch's flags below: the fetch
  // writes them without the lock while others write the two above under it.
  std::uint8_t : 0;
  // Set by the first write that could not be stored whole: no later write is
  // stored, so that the recording stays an exact prefix of the response.
  // The fetch's thread alone reads and writes it.
  bool writesEnded : 1 = false;
  // Set with writesEnded when the store had no room for the write: the
  // response goes on unrecorded. The fetch's thread alone reads and writes
  // it.
  bool unrecorded : 1 = false;
};
static_assert(sizeof(void*) != 8 || sizeof(Recording) <= 48, "a Recording's bookkeeping");

// The identifier of a Recording (FormatRecordingId of its stored recording),
// or "" without one.
std::string RecordingName(const Recording* recording);
// The request target it was fetched for.
const char* RecordingKeyText(const Recording* recording);

// What the name of every process's own recording directory begins with.
inline constexpr char RecordingDirectoryPrefix[] = "internet-proxy-";

// What the store is opened with: the cap of its segments' bytes (0: a
// quarter of the temporary file system's free space, DefaultStoreCap) and
// the size of a segment (0: DefaultSegmentBytes).
struct RecordingStoreSettings {
  std::int64_t capBytes = 0;
  std::int64_t segmentBytes = 0;
};

// Puts the store in service (Init): reads the temporary directory ($TMPDIR,
// else /tmp) once, for the whole run, removes the recording directories
// there that no live process holds, makes this process's own and opens a
// segment store in it. Returns 1, or 0 when the directory could not be made
// or the segment store not opened (event 107 says why, the last error is
// kept) or no memory could be had (the store then stays as it was). Before
// it, and after the stop, the store does nothing. Tests that change $TMPDIR
// call it again while no connection uses the store: each temporary
// directory gets one directory of the process and one segment store, made
// with the settings of the call that made it.
int OpenRecordingStore(const RecordingStoreSettings& settings = {});
// Marks the table closed and removes every Recording (the stop), waits for
// the store work under way, closes the segment stores (deleting their
// segments), then removes the process's own directories with all they hold
// (event 107 when one stays). Returns 1.
int CloseRecordingTable();

// Table operations; the caller holds the table lock (LockTable/UnlockTable).
// Removals free what nobody uses once the lock is released (UnlockTable).
void LockTable() ACQUIRE(recordingTableLock);
void UnlockTable() RELEASE(recordingTableLock);
// A new Recording of `key` whose bytes are `stored` (of the segment store
// that began it), or without bytes (none), which no lookup finds. None
// without memory.
Recording* AddRecording(const char* key, StoredRecording* stored = nullptr)
    REQUIRES(recordingTableLock);
// The newest Recording of exactly `key` that can be replayed whole or
// followed: neither incomplete, nor without bytes stored, nor complete without a
// single byte (which would replay as an empty reply). None without one. One
// probe of the key index: a Recording leaves it when it becomes unfindable.
Recording* FindRecording(const char* key) REQUIRES(recordingTableLock);
// 1 when the Recording left the table (detached when still in use), 0 when
// there was nothing to remove (none, or already removed).
int RemoveRecording(Recording* recording) REQUIRES(recordingTableLock);
// Takes the table lock itself; removes every Recording.
int ClearRecordings() EXCLUDES(recordingTableLock);

// For tests and benchmarks: the number of Recordings and the one at a
// position in creation order (0 is the oldest), or all of them in that
// order. Caller holds the table lock.
int RecordingCount() REQUIRES(recordingTableLock);
Recording* RecordingAt(int index) REQUIRES(recordingTableLock);
std::vector<Recording*> RecordingsInOrder() REQUIRES(recordingTableLock);
// Calls `visit` on every Recording in the table, in no order, with no copy
// or sort: for walks that need none. Caller holds the table lock (a visit
// that reads guarded fields says so with recordingTableLock.AssertHeld()).
void VisitRecordings(void (*visit)(Recording* recording, void* context), void* context)
    REQUIRES(recordingTableLock);

// Whether a connection writes a Recording (the fetch, whose release completes
// it) or reads one (a replay).
enum class RecordingRole : std::uint8_t { Reader = 0, Writer = 1 };

// What one connection holds of the store: the Recording it uses, a
// replay's place in its extents, and where its next write or read happens
// in the recording. A connection embeds one; only the operations below
// change it, on the connection's own thread.
struct RecordingUse {
  RecordingRole role = RecordingRole::Reader;
  Recording* recording = nullptr;
  // A replay's reader of the Recording's stored recording, from the open to
  // the release; a fetch writes through the Recording's.
  SegmentReader reader;
  // 64-bit: a response may pass 2 GiB.
  std::int64_t offset = 0;
  // A replay of a recording made elsewhere (recording/recording_hooks.h)
  // holds it here instead of a Recording, from the open to the release.
  RemoteRecording* remote = nullptr;
  // The waiter that FollowRecording registered on the Recording for this
  // use, until it stops waiting; the release stops it first.
  RecordingWaiter* follower = nullptr;
};

// A connection's access. OpenRecording attaches a new Recording of `key` to
// a fetch (Writer); a replay (Reader) gets 0 from it, as a replay never
// waits here: it looks with AttachForReplay (recording/recording_waiter.h),
// which tells it when to look again.
// WriteRecording returns the bytes written or -1; a write that cannot be
// stored whole gives -1, is logged, and ends the Recording's writes and
// marks it incomplete, so that it stays an exact prefix of the response
// (what was stored of that write included) and no new replay takes
// it for whole. WriteRecordingPieces writes up to platform::WritePieceLimit
// pieces one after another, as one write (in one system call where it can),
// with the same outcome as WriteRecording of the pieces joined: what a
// response's pieces cost in calls does not grow with how its framing split
// them; a write that finds no room in the store, even after the oldest
// complete recordings nobody uses were evicted, leaves the response
// unrecorded the same way, with one event per episode. ReadRecording the
// bytes read, 0 for nothing new yet (also at
// the end of an incomplete Recording whose fetch still holds it), -1 when
// finished or unusable. Write and read take no lock, but for the
// Recording's stripe of followLocks when a write has followers to tell. Release stops the
// use's follower (recording/recording_waiter.h) before it lets go. Before
// OpenRecordingStore and after the stop, Open gives 0, Write and Read -1,
// Release 0.
int OpenRecording(RecordingUse* use, const char* key) EXCLUDES(recordingTableLock);
std::int64_t WriteRecording(RecordingUse* use, const char* data, int n)
    EXCLUDES(recordingTableLock);
std::int64_t WriteRecordingPieces(RecordingUse* use, const platform::WritePiece* pieces, int count)
    EXCLUDES(recordingTableLock);
int ReadRecording(RecordingUse* use, char* buffer, int size) EXCLUDES(recordingTableLock);
int ReleaseRecording(RecordingUse* use) EXCLUDES(recordingTableLock);
// True when a read that found nothing new has already waited a little for
// it (a remote recording), so that its caller need not pause before the
// next read.
bool RecordingReadWaits(const RecordingUse* use);
// Marks the Recording a writer uses incomplete (its response did not end as
// framed); the release that follows still completes it.
void MarkRecordingIncomplete(RecordingUse* use) EXCLUDES(recordingTableLock);

// Writes the identifier of the Recording in use (FormatRecordingId) into
// name[0..size), cut to fit, with a terminating zero: what the access log
// names a response's recording by. An empty name when the use holds no
// Recording, it has no bytes stored, the store had no room for it, or the
// store is out of service. Takes no lock.
void RecordingName(const RecordingUse* use, char* name, std::size_t size);

// How many lookups a replay makes before it gives up, one second apart
// (the connection's wait, proxy/live_connection.h).
inline constexpr int ReplayLookupAttempts = 60;
inline constexpr int ReplayLookupPauseMilliseconds = 1000;
// How long a replay waits for the fleet's answer to whether a newer
// recording exists elsewhere before it goes on with the newest local one (or
// waits on for one): 50 ms. A healthy Redis answers a lookup (two round
// trips) in well under a millisecond on a LAN and in a few even while it
// forks for a snapshot or is busy with other clients, so only a Redis in
// trouble (stopped, swapping, blocked by a long command) takes longer; and
// 50 ms is still far below what a client of a replay notices.
inline constexpr int ReplayFleetAnswerMilliseconds = 50;
// Seconds after completion before the janitor may remove a Recording,
// unless the store's context says otherwise (-e), and the most it may say:
// the janitor's idle index (recording/idle_index.h) spans more than that.
inline constexpr int RecordingLifetimeSeconds = 60;
inline constexpr int MaximumRecordingLifetimeSeconds = 3600;

}  // namespace inetproxy
