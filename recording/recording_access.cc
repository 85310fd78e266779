// A connection's access to a Recording: attach, write, read, release.
//
// Attaching and releasing change the table's metadata under the table lock,
// and count the fetch as its stored recording's writer and each replay as
// one of its readers in the same hold (the segment store's lock after the
// table's); no file is created, opened or closed. Writing and reading take
// no table lock: the fetch alone appends to its stored recording (one
// gathered write per call, recording/segment_store.h) and then publishes
// how far it has stored; each replay reads the extents at its own offset up
// to that published length. Both count themselves as store work before they
// look at the closed mark, so that one that crossed the stop completes
// before the stop closes the segments (recording_table.cc).
//
// With a sharer's hooks set (recording/recording_hooks.h) a fetch also hands
// its start, its bytes and its end to the sharer, and a replay's lookup may
// take a recording made elsewhere instead (NewestLocalOrder, AttachRemote);
// every hook is called with the table lock released.
//
// A replay never blocks (recording/recording_waiter.h): it looks once and
// leaves a waiter: for its key in the hold that found nothing, or on the
// Recording it follows. Every change a follower waits for is stored first
// and told after, while the changing connection still counts among the
// Recording's users, so that the telling never meets a freed Recording.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/events.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "recording/recording_context.h"
#include "recording/recording_hooks.h"
#include "recording/recording_listing.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"
#include "recording/recording_waiter.h"

namespace inetproxy {

namespace {

// What the store reads when nobody gave it a context.
const RecordingContext productionContext{};

// The store's own: set while no connection uses the store, read by every
// access without a lock (acquire, so that what the giver filled in is seen).
std::atomic<const RecordingContext*> givenContext{nullptr};

}  // namespace

void UseRecordingContext(const RecordingContext* context) {
  givenContext.store(context, std::memory_order_release);
}

const RecordingContext& CurrentRecordingContext() {
  const RecordingContext* context = givenContext.load(std::memory_order_acquire);
  return context != nullptr ? *context : productionContext;
}

namespace {

// A publication that never joined a Recording: both its references go back.
void AbandonPublication(RecordingPublication* publication) {
  if (publication == nullptr) return;
  CurrentRecordingContext().fleetHooks.end(publication, false);
  CurrentRecordingContext().fleetHooks.drop(publication);
}

int OpenForFetch(RecordingUse* use, const char* url) {
  if (!StoreInService() || use->recording != nullptr) return 0;
  // Begun before the lock, as the sharer's begin allocates; it never blocks.
  RecordingPublication* publication = CurrentRecordingContext().fleetHooks.begin != nullptr
                                          ? CurrentRecordingContext().fleetHooks.begin(url)
                                          : nullptr;
  // Counted until the stored recording is either in the table or given
  // back, so that the stop closes the store only after it.
  FileWork work;
  if (!work.Allowed()) {
    AbandonPublication(publication);
    return 0;
  }
  // Begun before the table lock: it allocates. No file is made.
  SegmentStore* store = CurrentSegmentStore();
  StoredRecording* stored = store != nullptr ? store->Begin() : nullptr;
  const std::int64_t now = CurrentRecordingContext().clock.nowSeconds();
  enum class Outcome { Attached, StoreFailed, NoMemory, OutOfService } outcome;
  Recording* recording = nullptr;
  {
    TableHold hold;
    if (!hold.InService() || use->recording != nullptr) {
      outcome = Outcome::OutOfService;
    } else if ((recording = AddRecording(url, stored)) == nullptr) {
      outcome = Outcome::NoMemory;
    } else if (stored == nullptr) {
      // The failed Recording stays, complete, incomplete and without bytes,
      // until the janitor removes it; lookups pass over it to older ones.
      recording->incomplete = true;
      MarkComplete(recording, now);
      outcome = Outcome::StoreFailed;
    } else {
      recording->users = 1;
      recording->publication = publication;
      publication = nullptr;
      use->recording = recording;
      use->offset = 0;
      outcome = Outcome::Attached;
    }
  }
  if (outcome == Outcome::Attached) return 1;
  AbandonPublication(publication);
  if (stored != nullptr) {
    // It belongs to no Recording: its writer lets go and its space goes.
    store->Finish(stored);
    store->Expire(stored);
  }
  switch (outcome) {
    case Outcome::Attached:
      break;
    case Outcome::StoreFailed:
      LogMessage("Fail to create temp file for URL %s", url);
      break;
    case Outcome::NoMemory:
      LogMessage("Fail to allocate memory for URL %s", url);
      break;
    case Outcome::OutOfService:
      break;
  }
  return 0;
}

// Outcome of one lookup of a replay.
enum class Lookup { Attached, Failed, NotFound };

// The place in the shared order of the newest local Recording of `key`
// (NoLocalRecording without one), read under the lock as `order` must be;
// false when the store is out of service.
bool ReadNewestLocalOrder(const char* key, std::uint64_t* order) {
  *order = NoLocalRecording;
  TableHold hold;
  if (!hold.InService()) return false;
  if (Recording* local = FindRecording(key); local != nullptr) {
    *order = local->publication != nullptr
                 ? CurrentRecordingContext().fleetHooks.order(local->publication)
                 : OrderNotYetKnown;
  }
  return true;
}

// Attaches the newest local Recording of `key` as a reader of its stored
// recording, in one hold of the lock: nothing is opened. With a waiter, the
// hold that finds nothing registers it for the key before it ends.
Lookup AttachLocal(RecordingUse* use, const char* key, RecordingWaiter* waiter) {
  {
    TableHold hold;
    if (!hold.InService()) return Lookup::Failed;
    if (use->recording != nullptr) return Lookup::Failed;
    Recording* recording = FindRecording(key);
    if (recording != nullptr) {
      // A Recording of the table is never expired, so its stored recording
      // takes the reader; counted in the same hold as its users.
      if (!recording->stored->store->AttachReader(&use->reader, recording->stored))
        return Lookup::Failed;
      recording->users += 1;
      RefreshIdle(recording);
      use->recording = recording;
      return Lookup::Attached;
    }
    if (waiter == nullptr) return Lookup::NotFound;
    waiter->waitingForKey = WaitForKey(waiter, key);
    if (waiter->waitingForKey) return Lookup::NotFound;
  }
  LogMessage("Fail to allocate memory for URL %s", key);
  return Lookup::Failed;
}

}  // namespace

int OpenRecording(RecordingUse* use, const char* key) {
  // A replay never waits here: it looks with AttachForReplay
  // (recording/recording_waiter.h), which tells it when to look again.
  return use->role == RecordingRole::Writer ? OpenForFetch(use, key) : 0;
}

std::int64_t WriteRecording(RecordingUse* use, const char* data, int n) {
  if (n < 0) return -1;
  platform::WritePiece piece{data, static_cast<std::size_t>(n)};
  return WriteRecordingPieces(use, &piece, 1);
}

std::int64_t WriteRecordingPieces(RecordingUse* use, const platform::WritePiece* pieces,
                                  int count) {
  Recording* recording = use->recording;
  if (recording == nullptr || use->role != RecordingRole::Writer) return -1;
  // Counted before the look at the mark: the stop closes the segments only
  // after this write has ended.
  FileWork work;
  if (!work.Allowed() || !StoreInService()) return -1;
  if (recording->detached.load(std::memory_order_acquire) || recording->writesEnded ||
      recording->stored == nullptr || count < 0 || count > platform::WritePieceLimit) {
    return -1;
  }
  std::int64_t n = 0;
  for (int i = 0; i < count; ++i) n += static_cast<std::int64_t>(pieces[i].size);
  if (n == 0) return 0;
  const AppendOutcome outcome = recording->stored->store->Append(recording->stored, pieces, count);
  use->offset += outcome.stored;
  if (CurrentRecordingContext().accessSeams.afterWriteStored != nullptr)
    CurrentRecordingContext().accessSeams.afterWriteStored(use);
  // Published only once the bytes are in the store, so that a follower that
  // sees the new length finds them there. What a failing write did store
  // is published too: it is the response's next bytes.
  if (use->offset > recording->length.load(std::memory_order_relaxed)) {
    // Sequentially consistent: see `length` in recording_table.h.
    recording->length.store(use->offset, std::memory_order_seq_cst);
    if (outcome.status == AppendStatus::Stored) TellFollowers(recording);
  }
  if (outcome.status == AppendStatus::Stored) {
    if (recording->publication != nullptr) {
      CurrentRecordingContext().fleetHooks.write(recording->publication, pieces, count);
    }
    return n;
  }
  // Bytes that could not be stored would leave a gap that later writes
  // skip over, and a replay would read what another response left there.
  // Storing nothing more keeps the recording an exact prefix of the
  // response: replays get that prefix and end once the fetch releases it.
  recording->writesEnded = true;
  const bool noRoom = outcome.status == AppendStatus::NoRoom;
  if (noRoom) recording->unrecorded = true;
  {
    TableHold hold;
    if (hold.InService()) {
      recording->incomplete = true;
      MakeUnfindable(recording);
      // Unrecorded, it gives back what it stored as soon as its fetch and
      // followers let go, rather than pin it for a minute.
      if (noRoom) RemoveRecording(recording);
    }
  }
  // Its followers read what was stored, then wait for the release.
  TellFollowers(recording);
  char name[RecordingNameSize];
  FormatRecordingName(recording, name);
  // Ended: a clear, the janitor or the stop removed it under the write,
  // which failed at nothing.
  if (outcome.status == AppendStatus::WriteFailed) {
    LogMessage("Fail to write temp file %s (errno = %d)", name, outcome.error);
  } else if (outcome.episodeBegins) {
    // Once per episode: a full store would otherwise say so per response.
    LogMessage("No room in the recording store (%lld bytes): URL %s served unrecorded",
               static_cast<long long>(recording->stored->store->CapBytes()),
               RecordingKeyText(recording));
  }
  return -1;
}

int ReadRecording(RecordingUse* use, char* buffer, int size) {
  if (use->remote != nullptr) {
    if (!StoreInService()) return -1;
    if (size <= 0) return 0;
    int got = CurrentRecordingContext().fleetHooks.read(use->remote, buffer, size);
    if (got > 0) use->offset += got;
    return got;
  }
  Recording* recording = use->recording;
  if (recording == nullptr || use->reader.recording == nullptr) return -1;
  // Counted before the look at the mark: the stop closes the segments only
  // after this read has ended.
  FileWork work;
  if (!work.Allowed() || !StoreInService()) return -1;
  if (recording->detached.load(std::memory_order_acquire)) return -1;
  if (size <= 0) return 0;
  if (CurrentRecordingContext().accessSeams.beforeReadingFile != nullptr) {
    CurrentRecordingContext().accessSeams.beforeReadingFile(use);
  }
  // The store's `complete` is set before the Recording's, and its length
  // before the Recording's: the read ends exactly where a follower expects.
  const int got = recording->stored->store->Read(&use->reader, use->offset, buffer, size);
  if (got > 0) use->offset += got;
  return got;
}

bool RecordingReadWaits(const RecordingUse* use) {
  return use->remote != nullptr;
}

void RecordingName(const RecordingUse* use, char* name, std::size_t size) {
  if (name == nullptr || size == 0) return;
  name[0] = '\0';
  // No lock: the identifier is set before the Recording joins the table and
  // never changes, and the use keeps the Recording alive; `unrecorded` is
  // the fetch's own, and the access log asks on the fetch's thread.
  const Recording* recording = use->recording;
  if (!StoreInService() || recording == nullptr || recording->stored == nullptr) return;
  if (use->role == RecordingRole::Writer && recording->unrecorded) return;
  char id[RecordingNameSize];
  FormatRecordingName(recording, id);
  const std::size_t length = std::min(std::strlen(id), size - 1);
  std::memcpy(name, id, length);
  name[length] = '\0';
}

void MarkRecordingIncomplete(RecordingUse* use) {
  Recording* recording = use->recording;
  {
    TableHold hold;
    if (!hold.InService() || recording == nullptr || use->role != RecordingRole::Writer) return;
    recording->incomplete = true;
    MakeUnfindable(recording);
  }
  // The fetch still counts among its users, so it is alive.
  TellFollowers(recording);
}

int ReleaseRecording(RecordingUse* use) {
  if (use->remote != nullptr) {
    RemoteRecording* remote = use->remote;
    use->remote = nullptr;
    CurrentRecordingContext().fleetHooks.release(remote);
    return 1;
  }
  Recording* recording = use->recording;
  if (recording == nullptr) return 0;
  // Its follower goes first: the Recording may be freed below.
  if (use->follower != nullptr) StopWaiting(use->follower);
  // Read before the hold: a detached Recording may be freed in it, while the
  // fetch's own reference keeps the publication.
  RecordingPublication* publication =
      use->role == RecordingRole::Writer ? recording->publication : nullptr;
  const std::int64_t now = CurrentRecordingContext().clock.nowSeconds();
  bool whole = false;
  bool followed = false;
  {
    TableHold hold;
    if (!hold.InService()) {
      // After the stop nobody touches a Recording or the store; what this
      // one holds went with the store's close.
      use->recording = nullptr;
      use->reader = SegmentReader{};
      return 0;
    }
    if (use->role == RecordingRole::Writer) {
      // The store's end first: a reader that sees the Recording complete
      // then reads the final length from the store too.
      if (recording->stored != nullptr) recording->stored->store->Finish(recording->stored);
      MarkComplete(recording, now);
      whole = !recording->incomplete;
      // Read after `complete` is set, as a follower that registers later
      // sees it set and does not wait.
      followed = recording->followerCount.load(std::memory_order_seq_cst) > 0;
    } else {
      recording->stored->store->ReleaseReader(&use->reader);
    }
    if (!followed) {
      DropUser(recording);
      use->recording = nullptr;
    }
  }
  if (followed) {
    // Told while the fetch still counts among the users, so that the
    // Recording cannot be freed under the telling; then it lets go.
    TellFollowers(recording);
    TableHold hold;
    if (hold.InService()) DropUser(recording);
    use->recording = nullptr;
  }
  // Told after the lock, as the sharer's end takes a lock of its own.
  if (publication != nullptr) CurrentRecordingContext().fleetHooks.end(publication, whole);
  return 1;
}

bool RecordingStoreOpen() {
  return StoreInService();
}

std::vector<RecordingListing> ListRecordings(const char* key) {
  std::vector<RecordingListing> listings;
  TableHold hold;
  if (!hold.InService()) return listings;
  const std::int64_t now = CurrentRecordingContext().clock.nowSeconds();
  for (Recording* recording : RecordingsInOrder()) {
    const char* text = RecordingKeyText(recording);
    if (key != nullptr && std::strcmp(text, key) != 0) continue;
    bool complete = recording->complete.load(std::memory_order_acquire);
    RecordingListing listing;
    listing.key = text;
    listing.name = RecordingName(recording);
    listing.bytes = recording->length.load(std::memory_order_acquire);
    listing.state = recording->incomplete ? RecordingState::Incomplete
                    : complete            ? RecordingState::Complete
                                          : RecordingState::Running;
    listing.ageSeconds = std::max<std::int64_t>(now - recording->startedAt, 0);
    // The fetch counts among the users until its release completes it.
    listing.readers = std::max(recording->users - (complete ? 0 : 1), 0);
    listings.push_back(std::move(listing));
  }
  return listings;
}

RecordingTotals CountRecordings() {
  RecordingTotals totals;
  TableHold hold;
  if (!hold.InService()) return totals;
  // A walk without the copy and the sort of the listing: a scrape holds the
  // table lock only as long as the walk.
  VisitRecordings(
      [](Recording* recording, void* context) {
        recordingTableLock.AssertHeld();
        RecordingTotals* totals = static_cast<RecordingTotals*>(context);
        totals->count += 1;
        totals->bytes += recording->length.load(std::memory_order_acquire);
        if (!recording->complete.load(std::memory_order_acquire)) {
          totals->following += std::max(recording->users - 1, 0);
        }
      },
      &totals);
  return totals;
}

int OpenRecordingByName(RecordingUse* use, std::string_view name, std::int64_t* length) {
  // Copied for ParseRecordingId, which reads a terminated text; a name
  // longer than any identifier names nothing.
  char text[RecordingNameSize];
  if (name.empty() || name.size() >= sizeof text) return 0;
  name.copy(text, name.size());
  text[name.size()] = '\0';
  const std::uint64_t id = ParseRecordingId(text);
  if (id == 0) return 0;
  TableHold hold;
  if (!hold.InService() || use->recording != nullptr || use->remote != nullptr) return 0;
  struct Search {
    std::uint64_t id;
    Recording* found;
  } search = {id, nullptr};
  VisitRecordings(
      [](Recording* recording, void* context) {
        recordingTableLock.AssertHeld();
        Search* search = static_cast<Search*>(context);
        if (recording->stored != nullptr && recording->stored->id == search->id) {
          search->found = recording;
        }
      },
      &search);
  if (Recording* recording = search.found; recording != nullptr) {
    // Attached as a replay's lookup attaches: a reader of its stored
    // recording, counted among its users in the same hold.
    if (!recording->stored->store->AttachReader(&use->reader, recording->stored)) return 0;
    recording->users += 1;
    RefreshIdle(recording);
    use->recording = recording;
    use->offset = 0;
    *length = recording->length.load(std::memory_order_acquire);
    return 1;
  }
  return 0;
}

RecordingWaiter::~RecordingWaiter() {
  StopWaiting(this);
}

ReplayAttach AttachForReplay(RecordingUse* use, const char* key, RecordingWaiter* waiter) {
  if (waiter != nullptr) StopWaiting(waiter);
  if (key == nullptr || use->recording != nullptr || use->remote != nullptr) {
    return ReplayAttach::Failed;
  }
  switch (AttachLocal(use, key, waiter)) {
    case Lookup::Attached:
      use->offset = 0;
      return ReplayAttach::Attached;
    case Lookup::NotFound:
      return ReplayAttach::NotYet;
    case Lookup::Failed:
      break;
  }
  return ReplayAttach::Failed;
}

std::uint64_t NewestLocalOrder(const char* key) {
  std::uint64_t order = NoLocalRecording;
  ReadNewestLocalOrder(key, &order);
  return order;
}

void AttachRemote(RecordingUse* use, RemoteRecording* remote) {
  if (remote == nullptr) return;
  if (use->recording != nullptr || use->remote != nullptr) {
    CurrentRecordingContext().fleetHooks.release(remote);
    return;
  }
  use->remote = remote;
  use->offset = 0;
}

bool FollowRecording(RecordingUse* use, RecordingWaiter* waiter) {
  Recording* recording = use->recording;
  // One waiter per use, and one thing per waiter.
  if (use->follower != nullptr && use->follower != waiter) StopWaiting(use->follower);
  if (waiter->waitingForKey || (waiter->followUse != nullptr && waiter->followUse != use)) {
    StopWaiting(waiter);
  }
  if (recording == nullptr || use->remote != nullptr || use->role != RecordingRole::Reader ||
      use->reader.recording == nullptr) {
    return false;
  }
  bool waiting = false;
  {
    FollowHold hold(recording);
    if (!OnAList(&waiter->followNode.links)) {
      AppendToList(followLocks.FollowersOf(recording), &waiter->followNode.links);
      waiter->followed = recording;
      recording->followerCount.fetch_add(1, std::memory_order_seq_cst);
    }
    // Looked at after registering, all sequentially consistent: a change
    // stored before the writer's look at followerCount is seen here, and a
    // change stored after it is told (see `length` in recording_table.h).
    waiting = StoreInService() && !recording->detached.load(std::memory_order_seq_cst) &&
              !recording->complete.load(std::memory_order_seq_cst) &&
              recording->length.load(std::memory_order_seq_cst) <= use->offset;
    if (!waiting) {
      TakeOffList(&waiter->followNode.links);
      waiter->followed = nullptr;
      recording->followerCount.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  waiter->followUse = waiting ? use : nullptr;
  use->follower = waiting ? waiter : nullptr;
  return waiting;
}

void StopWaiting(RecordingWaiter* waiter) {
  if (waiter == nullptr) return;
  if (RecordingUse* use = waiter->followUse; use != nullptr) {
    // The use still holds the Recording: its release stops the waiter
    // before letting go.
    Recording* recording = use->recording;
    if (recording != nullptr) {
      FollowHold hold(recording);
      if (OnAList(&waiter->followNode.links)) {
        TakeOffList(&waiter->followNode.links);
        waiter->followed = nullptr;
        recording->followerCount.fetch_sub(1, std::memory_order_seq_cst);
      }
    }
    use->follower = nullptr;
    waiter->followUse = nullptr;
  }
  if (waiter->waitingForKey) {
    TableHold hold;
    StopWaitingForKey(waiter);
    waiter->waitingForKey = false;
  }
}

}  // namespace inetproxy
