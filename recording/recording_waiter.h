// How a replay learns, without looking again and again, that the store has
// something new for it: a waiter the store tells once when a Recording of
// the key it waits for appears, or when the Recording it follows has new
// bytes or an end. This is how a replay finds its recording, in an engine
// whose loops must never sleep: each call here looks once, and a
// look that finds nothing registers the waiter in the same hold of the lock
// in which it looked, so that nothing that comes after the look is missed.
//
// Telling: the store takes the waiter off what it waits on and calls its
// notify once; the replay then looks again (AttachForReplay, ReadRecording)
// and registers again when it still finds nothing. A waiter is told from
// whichever thread made the change (a fetch's thread, a clear, the stop),
// never under the table lock: a key's waiters under recordingTellLock, a
// Recording's followers under its stripe of followLocks. So notify must be
// cheap, never block, and never call into the store (it posts to its loop);
// a store call from inside it would wait for itself.
//
// Locks, in order: the table lock, then recordingTellLock or one stripe of
// followLocks; neither of the last two is ever held while the table lock is
// taken, nor with the other, and no two stripes are ever held at once.
//
// Owns: a waiter owns nothing of the store; the store holds no reference to
// it once it is told or has stopped waiting.
// Threads: a waiter's owner calls AttachForReplay, FollowRecording,
// StopWaiting and its destructor on one thread at a time; the store tells it
// from any thread. NewestLocalOrder and AttachRemote from any thread.
// Failures: AttachForReplay says Failed (event 107 when something broke
// rather than the store being out of service); FollowRecording false when
// there is nothing to wait for; the rest cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "recording/key_index.h"
#include "recording/list_links.h"
#include "recording/recording_hooks.h"
#include "recording/recording_table.h"

namespace inetproxy {

// The lock under which a key's waiters are told, and which StopWaiting takes
// to be sure none is being told. The store's own; never destroyed.
extern platform::Mutex recordingTellLock ACQUIRED_AFTER(recordingTableLock);

class RecordingWaiter;

// A waiter's place on one of the store's lists, with the way back to it.
struct WaiterListNode {
  ListLinks links;
  RecordingWaiter* waiter = nullptr;
};

// The follow locks: one lock per stripe of Recordings, chosen by the
// Recording's address, and the followers of every Recording of the stripe
// on one list, each marked with the Recording it follows. A lock and a list
// per Recording would cost every live Recording 56 bytes for the few that
// anyone follows; a stripe's list is walked only by a change of a
// Recording that has followers, and the walk stops once it has told as many
// as the Recording counts. The analysis sees the stripes as one capability,
// which orders them after the table lock; no code holds two stripes.
// Never destroyed, as the table lock.
class CAPABILITY("mutex") FollowLocks {
 public:
  // 64 KiB for the process: at 100,000 followers a stripe holds about a
  // hundred, which a tell walks in well under a microsecond.
  static constexpr int StripeBits = 10;
  static constexpr int Stripes = 1 << StripeBits;

  // Takes and gives back the stripe of `recording`.
  void Lock(const Recording* recording) ACQUIRE();
  void Unlock(const Recording* recording) RELEASE();
  // The followers of the Recordings of `recording`'s stripe, held.
  ListLinks* FollowersOf(const Recording* recording) REQUIRES(this);

 private:
  struct alignas(64) Stripe {
    platform::Mutex mutex;
    // Empty (made a list) on first use: nobody may make it one before.
    ListLinks followers;
  };
  static std::size_t StripeOf(const Recording* recording);
  Stripe stripes[Stripes];
};
extern FollowLocks followLocks ACQUIRED_AFTER(recordingTableLock);

// Holds the stripe of one Recording for a scope.
class SCOPED_CAPABILITY FollowHold {
 public:
  explicit FollowHold(const Recording* recording) ACQUIRE(followLocks) : recording(recording) {
    followLocks.Lock(recording);
  }
  ~FollowHold() RELEASE() { followLocks.Unlock(recording); }
  FollowHold(const FollowHold&) = delete;
  FollowHold& operator=(const FollowHold&) = delete;

 private:
  const Recording* const recording;
};
struct WaiterKeyNode {
  KeyIndexLinks links;
  RecordingWaiter* waiter = nullptr;
};

class RecordingWaiter {
 public:
  RecordingWaiter() = default;
  // Stops waiting first (StopWaiting), so that the store never tells a
  // waiter that is gone.
  ~RecordingWaiter();
  RecordingWaiter(const RecordingWaiter&) = delete;
  RecordingWaiter& operator=(const RecordingWaiter&) = delete;

  // Told by the store from any thread (a fetch's thread, a clear, the
  // stop), never under the table lock; `notify` must be cheap, never block
  // and never call into the store (the engine's will post to its loop). Set
  // it before the first registration and leave it while registered.
  std::function<void()> notify;

  // The rest is private to recording/.
  // Waiting for a key: the key and its hash, set in the hold that registers
  // it, and its node in the table's index of waiting keys.
  std::string key GUARDED_BY(recordingTableLock);
  std::uint64_t keyHash GUARDED_BY(recordingTableLock) = 0;
  WaiterKeyNode keyNode GUARDED_BY(recordingTableLock){{}, this};
  // Once a Recording of its key appeared: on the list of waiters to tell.
  WaiterListNode tellNode GUARDED_BY(recordingTellLock){{}, this};
  // Following: on the followers list of the stripe of the Recording that
  // followUse uses, marked with that Recording.
  WaiterListNode followNode GUARDED_BY(followLocks){{}, this};
  const Recording* followed GUARDED_BY(followLocks) = nullptr;
  // What the owner registered it for last, whether or not it has been told
  // since; the owner's thread alone reads and writes these.
  bool waitingForKey = false;
  RecordingUse* followUse = nullptr;
};

// The outcome of one look of a replay.
enum class ReplayAttach : std::uint8_t {
  // The use holds the newest local Recording of the key.
  Attached,
  // None yet; the waiter (if any) is told when a Recording of the key is
  // added, or when the store is cleared or stopped.
  NotYet,
  // The use already held a recording, the store is out of service, or no
  // memory could be had to register the waiter (event 107 for the last);
  // the waiter is not registered.
  Failed,
};

// One look for the newest local Recording of `key`, attached as a reader of its stored recording in
// the same hold of the table lock: nothing is opened. Whether a recording made elsewhere is newer
// is not asked here (NewestLocalOrder, AttachRemote). On NotYet, `waiter` (none: just the look) is
// registered for `key` in the same hold of the table lock in which nothing was found, after
// leaving whatever it waited on before. Waits for nothing but the store's locks.
ReplayAttach AttachForReplay(RecordingUse* use, const char* key, RecordingWaiter* waiter)
    EXCLUDES(recordingTableLock, recordingTellLock);

// The place in the fleet's order of the newest local Recording of `key`:
// NoLocalRecording without one (or out of service), OrderNotYetKnown while
// its place is being taken (it is then newer than anything placed), else
// its order. What to ask the fleet hooks' findNewer with
// (RecordingContext::fleetHooks).
std::uint64_t NewestLocalOrder(const char* key) EXCLUDES(recordingTableLock);

// Makes a use that holds nothing replay `remote` (from findNewer), from its
// start. A use that already holds a recording gives `remote` back through
// the hooks' release instead.
void AttachRemote(RecordingUse* use, RemoteRecording* remote);

// For a reader whose ReadRecording returned 0: registers `waiter` to be told
// once when the fetch publishes more bytes, marks the Recording incomplete,
// completes it (its release), a write fails, or the Recording is detached
// (a clear, the stop). False, without registering, when there is something
// to read or the end is visible already (ReadRecording would not return 0),
// for a use that holds no Recording or is the fetch's own, and for a remote
// recording, whose read waits by itself. The waiter leaves
// whatever else it waited on first. The use's release stops the waiter too.
bool FollowRecording(RecordingUse* use, RecordingWaiter* waiter)
    EXCLUDES(recordingTableLock, recordingTellLock);

// Unregisters the waiter from whatever it waits on. Once it returns, notify
// is not running and is never called again, so the waiter may be destroyed.
// Takes no lock when the waiter was never registered or has stopped already.
void StopWaiting(RecordingWaiter* waiter) EXCLUDES(recordingTableLock, recordingTellLock);

}  // namespace inetproxy
