// A connection's access to a Recording: attach, write, read, release.
//
// Attaching and releasing change the table's metadata under the table lock;
// the file work around them (creating a fetch's file, opening an idle
// recording's file again for a replay, closing at the last release) happens
// before or after the lock. Writing and reading take no lock at all: the
// fetch alone writes its file, at its own offset, and then publishes how far
// it has stored (release); each replay reads at its own offset up to that
// published length (acquire), through its own copy of the shared descriptor,
// which stays open while it counts among the users.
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

void CloseIfOpen(platform::FileHandle file) {
  if (file != platform::NoFile) platform::CloseFile(file);
}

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
  // Counted until the file is either in the table or gone again, so that
  // the stop removes the directory only after it.
  FileWork work;
  if (!work.Allowed()) {
    AbandonPublication(publication);
    return 0;
  }
  // The file is made before the table lock is taken: creating it is the
  // slowest step of a fetch's start, and no other connection waits for it.
  char suffix[RecordingSuffixLength];
  suffix[0] = '\0';
  const platform::OwnDirectory* own = RecordingOwnDirectory();
  platform::FileHandle file = platform::NoFile;
  int error = EBADF;
  platform::FileIdentity identity;
  if (own != nullptr) {
    file = own->CreateFileIn("QV2", suffix);
    error = platform::LastError();
    // Known from the start, so that a later reopen by name can tell this
    // file from anything put in its place.
    if (file != platform::NoFile && !platform::IdentifyFile(file, &identity)) {
      error = platform::LastError();
      platform::CloseFile(file);
      file = platform::NoFile;
    }
  }
  const bool named = suffix[0] != '\0';
  const std::int64_t now = CurrentRecordingContext().clock.nowSeconds();
  enum class Outcome { Attached, FileFailed, NoMemory, OutOfService } outcome;
  Recording* recording = nullptr;
  {
    TableHold hold;
    if (!hold.InService() || use->recording != nullptr) {
      outcome = Outcome::OutOfService;
    } else if ((recording = AddRecording(url, named ? suffix : nullptr)) == nullptr) {
      outcome = Outcome::NoMemory;
    } else if (file == platform::NoFile) {
      // The failed Recording stays, complete, incomplete and without a file,
      // until the janitor removes it (and the name it may have taken);
      // lookups pass over it to older ones.
      recording->directory = own;
      recording->incomplete = true;
      MarkComplete(recording, now);
      outcome = Outcome::FileFailed;
    } else {
      recording->directory = own;
      recording->identity = identity;
      recording->file = file;
      recording->users = 1;
      recording->publication = publication;
      publication = nullptr;
      use->recording = recording;
      use->file = file;
      use->offset = 0;
      outcome = Outcome::Attached;
    }
  }
  if (outcome == Outcome::Attached) return 1;
  AbandonPublication(publication);
  char path[RecordingPathSize];
  std::snprintf(path, sizeof path, "%s/QV2%.*s", RecordingDirectory(), RecordingSuffixLength,
                suffix);
  switch (outcome) {
    case Outcome::Attached:
      return 1;
    case Outcome::FileFailed:
      if (named) {
        LogMessage("Fail to create temp file %s (errno = %d)", path, error);
      } else {
        LogMessage("Fail to create temp file for URL %s", url);
      }
      return 0;
    case Outcome::NoMemory:
      LogMessage("Fail to allocate memory for URL %s", url);
      break;
    case Outcome::OutOfService:
      break;
  }
  // The file made for it belongs to no Recording: it goes again.
  CloseIfOpen(file);
  if (named) {
    char name[RecordingNameSize];
    std::snprintf(name, sizeof name, "QV2%.*s", RecordingSuffixLength, suffix);
    own->RemoveFileIn(name);
  }
  return 0;
}

// Opens an idle Recording's file again, by its name in its directory, for a
// replay that already counts among its users. NoFile when it cannot be
// opened now, with ENOENT or ELOOP when the name no longer leads to the very
// file its fetch created (gone, a link, or anything else put in its place,
// told apart by the file's identity and its size): that Recording can never
// be read again.
platform::FileHandle Reopen(const Recording* recording) {
  FileWork work;
  if (!work.Allowed() || recording->directory == nullptr) {
    platform::SetLastError(ENOENT);
    return platform::NoFile;
  }
  char name[RecordingNameSize];
  FormatRecordingName(recording, name);
  platform::FileHandle opened = recording->directory->OpenFileInForReading(name);
  if (opened == platform::NoFile) return platform::NoFile;
  platform::FileIdentity identity;
  if (!platform::IdentifyFile(opened, &identity)) {
    int error = platform::LastError();
    platform::CloseFile(opened);
    platform::SetLastError(error);
    return platform::NoFile;
  }
  // An idle Recording is complete, so its file holds exactly its final
  // length: a file of any other size is not the one its fetch wrote, even
  // where the system gave a new file the number and the moment of creation
  // of the deleted one.
  std::int64_t size = platform::FileSize(opened);
  if (!(identity == recording->identity) ||
      size != recording->length.load(std::memory_order_acquire)) {
    platform::CloseFile(opened);
    platform::SetLastError(ELOOP);
    return platform::NoFile;
  }
  return opened;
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

// Attaches the newest local Recording of `key`. One whose file nobody has
// open (idle) is opened again by its name between two holds of the lock; it
// cannot go meanwhile, as this replay already counts among its users. One
// whose name no longer leads to its file is passed over for good, and the
// next older one of the key is looked at in its place. With a waiter, the
// hold that finds nothing registers it for the key before it ends.
Lookup AttachLocal(RecordingUse* use, const char* key, RecordingWaiter* waiter) {
  // Each pass that does not end the lookup takes one Recording out of the
  // key index, so the passes end.
  for (;;) {
    Recording* recording = nullptr;
    bool registered = true;
    {
      TableHold hold;
      if (!hold.InService()) return Lookup::Failed;
      if (use->recording != nullptr) return Lookup::Failed;
      recording = FindRecording(key);
      if (recording == nullptr) {
        if (waiter == nullptr) return Lookup::NotFound;
        registered = WaitForKey(waiter, key);
        waiter->waitingForKey = registered;
      } else {
        recording->users += 1;
        RefreshIdle(recording);
        if (recording->file != platform::NoFile) {
          use->recording = recording;
          use->file = recording->file;
          return Lookup::Attached;
        }
      }
    }
    if (recording == nullptr) {
      if (registered) return Lookup::NotFound;
      LogMessage("Fail to allocate memory for URL %s", key);
      return Lookup::Failed;
    }
    platform::FileHandle opened = Reopen(recording);
    int error = platform::LastError();
    const bool lost = opened == platform::NoFile && (error == ENOENT || error == ELOOP);
    platform::FileHandle toClose = platform::NoFile;
    bool detached = false;
    bool inService = true;
    // Named under the lock: once this replay no longer counts among its
    // users, a sweep may free the Recording.
    char path[RecordingPathSize];
    path[0] = '\0';
    {
      TableHold hold;
      if (!hold.InService()) {
        // After the stop nobody touches a Recording; the count this replay
        // holds goes with the process.
        inService = false;
        toClose = opened;
      } else if (opened == platform::NoFile) {
        detached = recording->detached.load(std::memory_order_relaxed);
        FormatRecordingPath(recording, path);
        if (lost) MakeUnfindable(recording);
        toClose = DropUser(recording);
      } else {
        // Another replay may have opened it meanwhile: theirs is shared.
        if (recording->file == platform::NoFile) {
          recording->file = opened;
        } else {
          toClose = opened;
        }
        use->recording = recording;
        use->file = recording->file;
      }
    }
    CloseIfOpen(toClose);
    if (use->recording == recording) return Lookup::Attached;
    // A Recording removed by a clear or the stop meanwhile lost its name on
    // purpose, and nothing older is left to look at.
    if (!inService || detached) return Lookup::Failed;
    LogMessage("Fail to open temp file %s (errno = %d)", path, error);
    // A failure that may pass (descriptors or memory short) ends this
    // replay but leaves the Recording for the next.
    if (!lost) return Lookup::Failed;
  }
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
  if (!StoreInService() || recording == nullptr) return -1;
  if (recording->detached.load(std::memory_order_acquire) || recording->writesEnded ||
      use->file == platform::NoFile || count < 0 || count > platform::WritePieceLimit) {
    return -1;
  }
  std::int64_t n = 0;
  for (int i = 0; i < count; ++i) n += static_cast<std::int64_t>(pieces[i].size);
  if (n == 0) return 0;
  std::int64_t written = platform::WriteAtGathered(use->file, pieces, count, use->offset);
  int error = platform::LastError();
  use->offset += written;
  if (CurrentRecordingContext().accessSeams.afterWriteStored != nullptr)
    CurrentRecordingContext().accessSeams.afterWriteStored(use);
  // Published only once the bytes are in the file, so that a reader that
  // sees the new length finds them there. What a failing write did store
  // is published too: it is the response's next bytes.
  if (use->offset > recording->length.load(std::memory_order_relaxed)) {
    // Sequentially consistent: see `length` in recording_table.h.
    recording->length.store(use->offset, std::memory_order_seq_cst);
    if (written == n) TellFollowers(recording);
  }
  if (written == n) {
    if (recording->publication != nullptr) {
      CurrentRecordingContext().fleetHooks.write(recording->publication, pieces, count);
    }
    return n;
  }
  // Bytes that could not be stored would leave a gap that later writes
  // skip over, and a replay would read zeros where the server sent data.
  // Storing nothing more keeps the file an exact prefix of the response:
  // replays get that prefix and end once the fetch releases the Recording.
  recording->writesEnded = true;
  {
    TableHold hold;
    if (hold.InService()) {
      recording->incomplete = true;
      MakeUnfindable(recording);
    }
  }
  // Its followers read what was stored, then wait for the release.
  TellFollowers(recording);
  char path[RecordingPathSize];
  FormatRecordingPath(recording, path);
  LogMessage("Fail to write temp file %s (errno = %d)", path, error);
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
  if (!StoreInService() || recording == nullptr) return -1;
  if (recording->detached.load(std::memory_order_acquire) || use->file == platform::NoFile) {
    return -1;
  }
  if (size <= 0) return 0;
  // `complete` first: once it is seen set, the length read after it is the
  // final one, so a reader gets every byte before it sees the end.
  bool complete = recording->complete.load(std::memory_order_acquire);
  std::int64_t end = recording->length.load(std::memory_order_acquire);
  if (use->offset >= end) return complete ? -1 : 0;
  std::int64_t wanted = std::min<std::int64_t>(size, end - use->offset);
  if (CurrentRecordingContext().accessSeams.beforeReadingFile != nullptr) {
    CurrentRecordingContext().accessSeams.beforeReadingFile(use);
  }
  std::int64_t got =
      platform::ReadAt(use->file, buffer, static_cast<std::size_t>(wanted), use->offset);
  // Nothing where the fetch stored bytes: the file was cut or cannot be
  // read, and the replay could only stall.
  if (got <= 0) return -1;
  use->offset += got;
  return static_cast<int>(got);
}

bool RecordingReadWaits(const RecordingUse* use) {
  return use->remote != nullptr;
}

void RecordingFileName(const RecordingUse* use, char* name, std::size_t size) {
  if (name == nullptr || size == 0) return;
  name[0] = '\0';
  // No lock: the suffix is set before the Recording joins the table and
  // never changes, and the use keeps the Recording alive.
  const Recording* recording = use->recording;
  if (!StoreInService() || recording == nullptr || recording->fileSuffix[0] == '\0') return;
  // The one name of a Recording, as the admin listener shows it too.
  std::string fileName = RecordingName(recording);
  std::size_t length = std::min(fileName.size(), size - 1);
  fileName.copy(name, length);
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
  platform::FileHandle toClose = platform::NoFile;
  bool whole = false;
  bool followed = false;
  {
    TableHold hold;
    if (!hold.InService()) {
      // After the stop nobody touches a Recording; what this one holds goes
      // with the process.
      use->recording = nullptr;
      use->file = platform::NoFile;
      return 0;
    }
    if (use->role == RecordingRole::Writer) {
      MarkComplete(recording, now);
      whole = !recording->incomplete;
      // Read after `complete` is set, as a follower that registers later
      // sees it set and does not wait.
      followed = recording->followerCount.load(std::memory_order_seq_cst) > 0;
    }
    if (!followed) {
      toClose = DropUser(recording);
      use->recording = nullptr;
      use->file = platform::NoFile;
    }
  }
  if (followed) {
    // Told while the fetch still counts among the users, so that the
    // Recording cannot be freed under the telling; then it lets go.
    TellFollowers(recording);
    TableHold hold;
    if (hold.InService()) toClose = DropUser(recording);
    use->recording = nullptr;
    use->file = platform::NoFile;
  }
  // The last user closes the file, after the lock.
  CloseIfOpen(toClose);
  // Told after the lock, as the sharer's end takes a lock of its own.
  if (publication != nullptr) CurrentRecordingContext().fleetHooks.end(publication, whole);
  return 1;
}

std::string RecordingName(const Recording* recording) {
  char name[RecordingNameSize];
  FormatRecordingName(recording, name);
  return name;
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
  for (Recording* recording : RecordingsInOrder()) {
    totals.count += 1;
    totals.bytes += recording->length.load(std::memory_order_acquire);
    if (!recording->complete.load(std::memory_order_acquire)) {
      totals.following += std::max(recording->users - 1, 0);
    }
  }
  return totals;
}

int OpenRecordingByName(RecordingUse* use, std::string_view name, std::int64_t* length) {
  Recording* recording = nullptr;
  {
    TableHold hold;
    if (!hold.InService() || use->recording != nullptr || name.empty()) return 0;
    for (Recording* each : RecordingsInOrder()) {
      if (RecordingName(each) == name) {
        recording = each;
        break;
      }
    }
    if (recording == nullptr) return 0;
    recording->users += 1;
    RefreshIdle(recording);
    if (recording->file != platform::NoFile) {
      use->recording = recording;
      use->file = recording->file;
      *length = recording->length.load(std::memory_order_acquire);
      return 1;
    }
  }
  // Idle: its file is opened again between two holds, as a replay's lookup
  // does; it cannot go meanwhile, as this use counts among its users.
  platform::FileHandle opened = Reopen(recording);
  platform::FileHandle toClose = platform::NoFile;
  {
    TableHold hold;
    if (!hold.InService()) {
      toClose = opened;
    } else if (opened == platform::NoFile) {
      toClose = DropUser(recording);
    } else {
      if (recording->file == platform::NoFile) {
        recording->file = opened;
      } else {
        toClose = opened;
      }
      use->recording = recording;
      use->file = recording->file;
      *length = recording->length.load(std::memory_order_acquire);
    }
  }
  CloseIfOpen(toClose);
  return use->recording == recording ? 1 : 0;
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
      use->file == platform::NoFile) {
    return false;
  }
  bool waiting = false;
  {
    platform::MutexLock lock(&recording->followLock);
    if (!OnAList(&waiter->followNode.links)) {
      AppendToList(&recording->followers, &waiter->followNode.links);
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
      platform::MutexLock lock(&recording->followLock);
      if (OnAList(&waiter->followNode.links)) {
        TakeOffList(&waiter->followNode.links);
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
