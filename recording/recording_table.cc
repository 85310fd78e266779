// The recording table: its Recordings, the lists and indexes that find
// them, and the table lock with the work its release does.
//
// Where a Recording is, state by state (its `place` says which list).
// Every Recording of the table is on exactly one list through its list
// links: the active list while it is in use or not yet complete, or the idle
// index (its completion second's list) while complete and unused. Besides,
// it is in the key index (as the newest of its key, the older ones of the
// key chained behind it) exactly while a lookup may take it: it has a
// stored recording, is not incomplete, and is not complete without a byte;
// it leaves the key index the moment one of these stops holding, so a
// lookup is one probe. Removed (a sweep, an eviction at the store's cap, a
// clear, the stop): off its list and the key index, its stored recording
// expired in the same hold (the segment store's lock comes after the table
// lock), and on the table's removal list of the current hold: `removed`
// when nobody uses it, `removedInUse` (detached, with one more user
// standing for the removal) when connections still do. The release of that
// hold lets the lock go first, then tells the followers of the detached
// ones, frees the unused ones, and takes the lock once more to move the
// others to the detached list and give back the removal's user (one whose
// connections all released it meanwhile is freed after that lock instead).
// Detached: on the detached list only, until the release of its last user
// frees it. Only AddRecording puts a Recording on the table, only
// RemoveRecording takes it off (clearing, sweeping and evicting go through
// it), only RefreshIdle moves it between the active list and the idle
// index, and only FreeDetached and the hold's release free one.
//
// Bytes: a Recording's stored recording (recording/segment_store.h) has
// its fetch as writer from the fetch's start to its release, and each
// replay as a reader from its attach to its release; both are counted in
// the same hold of the lock as the Recording's `users`, so a stored
// recording is never freed while a user of its Recording may read it: its
// space goes once it is expired (the removal) and neither writer nor reader
// is left. No file is created, opened, closed or deleted per Recording, and
// nothing here touches a file under the lock.
//
// The segments live in the process's own directory (platform::OwnDirectory),
// which the stop removes whole. Every piece of store work (a fetch's start,
// an append, a read, the janitor's tidy) counts itself in `fileWork` before
// it looks at the closed mark, so that the stop, which sets the mark first
// and then waits for `fileWork` to fall to nought, takes the segment stores
// out of service (SegmentStore::Stop, which closes and deletes the
// segments) and removes the directory only after the last of them, and none
// can begin afterwards. The stop frees no stored recording: a connection
// that lets go of one later finds the store out of service.
//
// Replays waiting for a key (recording_waiter.h) are in an index of their
// own, `waitingKeys`, under the table lock, so that a lookup that finds
// nothing and the registration are one hold, and AddRecording, which makes a
// Recording findable in a hold of its own, finds every waiter of its key.
// It moves them to `toTell`; the release of the hold tells them after
// letting the lock go. A removal that detaches Recordings in use tells
// their followers at the same point.
#include "recording/recording_table.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/events.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "recording/idle_index.h"
#include "recording/key_index.h"
#include "recording/list_links.h"
#include "recording/recording_context.h"
#include "recording/recording_table_internal.h"
#include "recording/recording_waiter.h"
#include "recording/segment_store.h"

namespace inetproxy {

// A Recording completed at any lifetime's start lands in the idle index's
// window, the pause between two sweeps included.
static_assert(MaximumRecordingLifetimeSeconds + 2 < IdleSeconds);

// The lock is never destroyed: a pool thread that finishes late may
// still take it while the process ends. A trivially destructible mutex with
// static storage is exactly that, and needs no initialisation at run time.
static_assert(std::is_trivially_destructible_v<platform::Mutex>,
              "the table lock must outlive every thread");
constinit platform::Mutex recordingTableLock;
constinit platform::Mutex recordingTellLock;
static_assert(std::is_trivially_destructible_v<FollowLocks>,
              "the follow locks must outlive every thread");
constinit FollowLocks followLocks;

std::size_t FollowLocks::StripeOf(const Recording* recording) {
  // Fibonacci hashing: the top bits of the address times 2^64 / phi, so
  // that blocks handed out one after another spread over every stripe.
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(recording));
  return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> (64 - StripeBits));
}

// Not analysed: the analysis sees the stripes as the one capability that
// these take and give back.
void FollowLocks::Lock(const Recording* recording) NO_THREAD_SAFETY_ANALYSIS {
  stripes[StripeOf(recording)].mutex.Lock();
}

void FollowLocks::Unlock(const Recording* recording) NO_THREAD_SAFETY_ANALYSIS {
  stripes[StripeOf(recording)].mutex.Unlock();
}

ListLinks* FollowLocks::FollowersOf(const Recording* recording) {
  ListLinks* followers = &stripes[StripeOf(recording)].followers;
  if (followers->next == nullptr) MakeEmptyList(followers);
  return followers;
}

namespace {

// Which list a Recording is on.
enum Place : std::uint8_t { Active = 0, Idle = 1, Removed = 2, Detached = 3 };

// A Recording and its bookkeeping in one allocation, followed by its key
// text; a Recording of the table is always the start of one, which is how
// the table gets from one to the other.
struct RecordingBlock {
  Recording recording;
  ListLinks list GUARDED_BY(recordingTableLock);
  KeyIndexLinks key GUARDED_BY(recordingTableLock);
};
static_assert(std::is_standard_layout_v<RecordingBlock>,
              "a Recording must sit at the start of its block");

RecordingBlock* BlockOf(const Recording* recording) {
  return reinterpret_cast<RecordingBlock*>(const_cast<Recording*>(recording));
}

char* KeyTextOf(RecordingBlock* block) {
  return reinterpret_cast<char*>(block) + sizeof(RecordingBlock);
}

Recording* RecordingOfListNode(const ListLinks* node) {
  const char* at = reinterpret_cast<const char*>(node) - offsetof(RecordingBlock, list);
  return reinterpret_cast<Recording*>(const_cast<char*>(at));
}

Recording* RecordingOfKeyNode(const KeyIndexLinks* node) {
  const char* at = reinterpret_cast<const char*>(node) - offsetof(RecordingBlock, key);
  return reinterpret_cast<Recording*>(const_cast<char*>(at));
}

const char* KeyTextOfNode(const KeyIndexLinks* node) {
  return KeyTextOf(BlockOf(RecordingOfKeyNode(node)));
}

// The idle index reads these of joined Recordings, under the table lock.
std::int64_t CompletedAtOf(const ListLinks* node) {
  recordingTableLock.AssertHeld();
  return RecordingOfListNode(node)->completedAt;
}

std::uint32_t SequenceOf(const ListLinks* node) {
  recordingTableLock.AssertHeld();
  return RecordingOfListNode(node)->sequence;
}

// The key a waiter of the waiting keys waits for; the index reads it under
// the table lock.
const char* WaiterKeyOfNode(const KeyIndexLinks* node) {
  recordingTableLock.AssertHeld();
  return reinterpret_cast<const WaiterKeyNode*>(node)->waiter->key.c_str();
}

RecordingWaiter* WaiterOfListNode(const ListLinks* node) {
  return reinterpret_cast<const WaiterListNode*>(node)->waiter;
}

void FreeBlock(RecordingBlock* block) {
  // The sharer's drop only counts a reference down: nothing that blocks.
  RecordingPublication* publication = block->recording.publication;
  if (publication != nullptr && CurrentRecordingContext().fleetHooks.drop != nullptr) {
    CurrentRecordingContext().fleetHooks.drop(publication);
  }
  block->~RecordingBlock();
  ::operator delete(static_cast<void*>(block));
}

}  // namespace

struct RecordingTable {
  RecordingTable() {
    MakeEmptyList(&active);
    MakeEmptyList(&detached);
    MakeEmptyList(&removed);
    MakeEmptyList(&removedInUse);
    MakeEmptyList(&toTell);
  }

  // Set by OpenRecordingStore; cleared never.
  std::atomic<bool> inService{false};
  // Set by the stop under the table lock; read by every operation, the
  // write and the read without the lock.
  std::atomic<bool> closed{false};
  // The process's own directory (one of `directories`), read without the
  // lock.
  std::atomic<const char*> directory{nullptr};
  // Every directory's path ever used, kept: a reader may still name an
  // older one.
  std::vector<std::unique_ptr<char[]>> directories GUARDED_BY(recordingTableLock);
  // The process's own directory in each temporary directory used, held
  // (locked) until the stop removes them; `parent` is the temporary
  // directory of the newest.
  std::vector<std::unique_ptr<platform::OwnDirectory>> ownDirectories
      GUARDED_BY(recordingTableLock);
  // Those the stop removed, kept as long as the process.
  std::vector<std::unique_ptr<platform::OwnDirectory>> removedDirectories
      GUARDED_BY(recordingTableLock);
  std::string parent GUARDED_BY(recordingTableLock);
  // The segment store in each of `ownDirectories`, in the same order, and
  // the newest (read without the lock by every fetch, under its file work);
  // a store outlives its directory's removal, closed, as the Recordings of
  // a stopped table may still point at it.
  std::vector<std::unique_ptr<SegmentStore>> stores GUARDED_BY(recordingTableLock);
  std::atomic<SegmentStore*> store{nullptr};
  // File work under way (see the top of this file), counted in the stripe
  // of the thread that does it: every append and read counts itself, and
  // one count that every worker's thread writes would move its cache line
  // between them on each. Sequentially consistent with `closed`, as the two
  // are written and read crosswise; the stop sums the stripes.
  FileWorkStripe fileWork[FileWorkStripes];
  std::uint32_t nextSequence GUARDED_BY(recordingTableLock) = 1;
  int count GUARDED_BY(recordingTableLock) = 0;
  // In the table and not idle.
  ListLinks active GUARDED_BY(recordingTableLock);
  // Removed while still in use; freed by their last user's release.
  ListLinks detached GUARDED_BY(recordingTableLock);
  // Removed during the current hold; see the top of this file.
  ListLinks removed GUARDED_BY(recordingTableLock);
  ListLinks removedInUse GUARDED_BY(recordingTableLock);
  KeyIndex keys GUARDED_BY(recordingTableLock){KeyTextOfNode};
  IdleIndex idle GUARDED_BY(recordingTableLock){CompletedAtOf, SequenceOf};
  // Replays waiting for a Recording of their key (recording_waiter.h).
  KeyIndex waitingKeys GUARDED_BY(recordingTableLock){WaiterKeyOfNode};
  // Waiters whose key came, to be told once the table lock is let go; moved
  // here under both locks, told under recordingTellLock by whichever release
  // comes first. `tellPending` says that the current hold moved some.
  ListLinks toTell GUARDED_BY(recordingTellLock);
  bool tellPending GUARDED_BY(recordingTableLock) = false;
};

namespace {

RecordingTable& Table() {
  // Never destroyed: a pool thread that finishes late may still use
  // the table while the process ends.
  static RecordingTable* const table = new RecordingTable;
  return *table;
}

}  // namespace

namespace {

// The stripe of the calling thread: threads take them in turn as they come,
// so that up to FileWorkStripes of them share none.
std::atomic<int>* ThreadFileWork() {
  static std::atomic<unsigned> nextStripe{0};
  thread_local const unsigned stripe =
      nextStripe.fetch_add(1, std::memory_order_relaxed) % FileWorkStripes;
  return &Table().fileWork[stripe].count;
}

bool FileWorkUnderWay() {
  for (const FileWorkStripe& stripe : Table().fileWork) {
    if (stripe.count.load() > 0) return true;
  }
  return false;
}

}  // namespace

FileWork::FileWork() : count(ThreadFileWork()) {
  count->fetch_add(1);
}

FileWork::~FileWork() {
  count->fetch_sub(1);
}

bool FileWork::Allowed() const {
  return !Table().closed.load();
}

namespace {

std::uint64_t HashOf(RecordingBlock* block) {
  return KeyHash(KeyTextOf(block));
}

bool HasBytes(const Recording* recording) {
  return recording->stored != nullptr;
}

// Frees every Recording on `list`; nobody uses or sees them any more.
void FreeAll(ListLinks* list) NO_THREAD_SAFETY_ANALYSIS {
  // Not analysed: the list was taken off the table under the lock and is
  // this thread's alone.
  while (!ListIsEmpty(list)) {
    ListLinks* node = list->next;
    TakeOffList(node);
    FreeBlock(BlockOf(RecordingOfListNode(node)));
  }
}

// Tells every waiter on the list of waiters whose key came. Whichever
// release comes first tells them all; each is told under the tell lock, so
// that StopWaiting, which takes it, knows that none is being told.
void TellKeyWaiters() EXCLUDES(recordingTableLock, recordingTellLock) {
  RecordingTable& table = Table();
  platform::MutexLock lock(&recordingTellLock);
  while (!ListIsEmpty(&table.toTell)) {
    ListLinks* node = table.toTell.next;
    TakeOffList(node);
    RecordingWaiter* waiter = WaiterOfListNode(node);
    if (waiter->notify) waiter->notify();
  }
}

// Moves the waiter, just taken out of the waiting keys, to the list of
// waiters to tell.
void QueueToTell(RecordingWaiter* waiter) REQUIRES(recordingTableLock) {
  RecordingTable& table = Table();
  platform::MutexLock lock(&recordingTellLock);
  AppendToList(&table.toTell, &waiter->tellNode.links);
  table.tellPending = true;
}

// Takes every waiter of `key` out of the waiting keys, to be told at the
// release of the hold.
void QueueWaitersOfKey(const char* key, std::uint64_t hash) REQUIRES(recordingTableLock) {
  RecordingTable& table = Table();
  if (table.waitingKeys.keysUsed == 0) return;
  std::string_view text(key);
  while (KeyIndexLinks* node = FindNewestOfKey(table.waitingKeys, text, hash)) {
    RecordingWaiter* waiter = reinterpret_cast<WaiterKeyNode*>(node)->waiter;
    RemoveFromKeyIndex(table.waitingKeys, node, hash);
    QueueToTell(waiter);
  }
}

// Takes every waiter out of the waiting keys, to be told at the release of
// the hold: a clear or the stop.
void QueueAllWaiters() REQUIRES(recordingTableLock) {
  RecordingTable& table = Table();
  for (const KeySlot& slot : table.waitingKeys.slots) {
    for (KeyIndexLinks* node = slot.newest; node != nullptr; node = node->olderOfKey) {
      QueueToTell(reinterpret_cast<WaiterKeyNode*>(node)->waiter);
    }
  }
  ClearKeyIndex(table.waitingKeys);
}

// Tells the followers of every Recording on `list`, a list nobody else sees
// any more.
void TellFollowersOfAll(ListLinks* list) NO_THREAD_SAFETY_ANALYSIS {
  // Not analysed: as in FreeAll, the list is this thread's alone.
  for (ListLinks* node = list->next; node != list; node = node->next) {
    TellFollowers(RecordingOfListNode(node));
  }
}

// Gives the table lock back, then does what removals during the hold left:
// see the top of this file.
void ReleaseTableLock() RELEASE(recordingTableLock) {
  RecordingTable& table = Table();
  ListLinks unused;
  ListLinks inUse;
  MakeEmptyList(&unused);
  MakeEmptyList(&inUse);
  MoveAllToList(&unused, &table.removed);
  MoveAllToList(&inUse, &table.removedInUse);
  const bool tell = table.tellPending;
  table.tellPending = false;
  if (ListIsEmpty(&unused) && ListIsEmpty(&inUse)) {
    recordingTableLock.Unlock();
    if (tell) TellKeyWaiters();
    return;
  }
  recordingTableLock.Unlock();
  if (tell) TellKeyWaiters();
  // Replays that follow a Recording removed under them are told; the
  // removal's user keeps each alive meanwhile.
  TellFollowersOfAll(&inUse);
  FreeAll(&unused);
  if (ListIsEmpty(&inUse)) return;
  // The removal gives its user back. A Recording whose connections have all
  // released it meanwhile is now the removal's alone: it is freed after the
  // lock, like the unused ones.
  ListLinks last;
  MakeEmptyList(&last);
  recordingTableLock.Lock();
  while (!ListIsEmpty(&inUse)) {
    ListLinks* node = inUse.next;
    TakeOffList(node);
    Recording* recording = RecordingOfListNode(node);
    recording->users -= 1;
    AppendToList(recording->users > 0 ? &table.detached : &last, node);
  }
  recordingTableLock.Unlock();
  FreeAll(&last);
}

// Removes every Recording, and at the stop marks the table closed while
// still holding its lock, so that nothing comes after.
int RemoveAll(bool closeTable) {
  TableHold hold;
  RecordingTable& table = Table();
  if (closeTable) table.closed.store(true);
  while (!ListIsEmpty(&table.active)) RemoveRecording(RecordingOfListNode(table.active.next));
  TakeAllIdle(
      table.idle,
      [](ListLinks* node, void* /*unused*/) {
        recordingTableLock.AssertHeld();
        RemoveRecording(RecordingOfListNode(node));
      },
      nullptr);
  ClearKeyIndex(table.keys);
  // Waiting replays look again at once: after a clear they wait anew, after
  // the stop they end.
  QueueAllWaiters();
  return 1;
}

}  // namespace

TableHold::TableHold() {
  recordingTableLock.Lock();
}

TableHold::~TableHold() {
  ReleaseTableLock();
}

bool TableHold::InService() const {
  return StoreInService();
}

bool StoreInService() {
  RecordingTable& table = Table();
  return table.inService.load(std::memory_order_acquire) && !table.closed.load();
}

const char* RecordingDirectory() {
  const char* directory = Table().directory.load(std::memory_order_acquire);
  return directory != nullptr ? directory : ".";
}

void FormatRecordingName(const Recording* recording, char* name) {
  name[0] = '\0';
  // The identifier is set before the Recording joins the table and never
  // changes.
  if (HasBytes(recording)) FormatRecordingId(recording->stored->id, name);
}

SegmentStore* CurrentSegmentStore() {
  return Table().store.load(std::memory_order_acquire);
}

std::string RecordingName(const Recording* recording) {
  char name[RecordingNameSize];
  FormatRecordingName(recording, name);
  return name;
}

SegmentStoreFigures RecordingStoreFigures() {
  std::vector<SegmentStore*> stores;
  {
    TableHold hold;
    for (const auto& store : Table().stores) stores.push_back(store.get());
  }
  SegmentStoreFigures total;
  for (SegmentStore* store : stores) {
    SegmentStoreFigures figures = store->Figures();
    total.segments += figures.segments;
    total.freeSegments += figures.freeSegments;
    total.heldBytes += figures.heldBytes;
    total.punchedBytes += figures.punchedBytes;
    total.liveRecordings += figures.liveRecordings;
  }
  return total;
}

int EvictForRoom(SegmentStore* store) {
  if (store == nullptr || !store->MayNeedEviction()) return 0;
  // About a segment's worth; more would only lengthen the hold.
  constexpr int MaxEvictions = 1 << 16;
  int evicted = 0;
  for (StoredRecording* candidate : store->EvictionCandidates(MaxEvictions)) {
    // A candidate is finished, unexpired and unread: its Recording is on
    // the table, complete, and (as users count in the same holds as the
    // store's writer and readers) unused.
    auto* recording = static_cast<Recording*>(candidate->owner);
    if (recording != nullptr && recording->users <= 0) evicted += RemoveRecording(recording);
  }
  return evicted;
}

void TidyRecordingStores() {
  std::vector<SegmentStore*> stores;
  {
    TableHold hold;
    if (!hold.InService()) return;
    for (const auto& store : Table().stores) stores.push_back(store.get());
  }
  // Counted before the look at the mark: the stop closes the stores only
  // after this.
  FileWork work;
  if (!work.Allowed()) return;
  for (SegmentStore* store : stores) store->Tidy();
}

const char* RecordingKeyText(const Recording* recording) {
  return KeyTextOf(BlockOf(recording));
}

namespace {

// An append at the cap asks for room (no lock held).
void MakeRoom(SegmentStore* store) {
  TableHold hold;
  if (hold.InService()) EvictForRoom(store);
}

}  // namespace

int OpenRecordingStore(const RecordingStoreSettings& settings) {
  try {
    // Read before the lock: finding the directory asks the file system.
    std::string parent = platform::TempDirectory();
    RecordingTable& table = Table();
    bool known;
    {
      TableHold hold;
      known = !table.ownDirectories.empty() && table.parent == parent;
    }
    std::unique_ptr<platform::OwnDirectory> own;
    std::unique_ptr<SegmentStore> store;
    if (!known) {
      // What processes killed before their stop left behind goes first; a
      // directory whose process lives, a run beside this one, stays.
      platform::RemoveAbandonedDirectories(parent, RecordingDirectoryPrefix);
      own = std::make_unique<platform::OwnDirectory>();
      if (!own->Create(parent, RecordingDirectoryPrefix)) {
        int error = platform::LastError();
        LogMessage("Fail to create the recording directory in %s (errno = %d)", parent.c_str(),
                   error);
        platform::SetLastError(error);
        return 0;
      }
      store = std::make_unique<SegmentStore>();
      SegmentStoreSettings storeSettings;
      storeSettings.capBytes = settings.capBytes;
      // What was written beside a pinned recording lives a lifetime (-e,
      // read by the janitor from the same context); its pages go after twice
      // that, as with the default.
      storeSettings.lingerSeconds = 2 * CurrentRecordingContext().lifetimeSeconds;
      if (settings.segmentBytes > 0) storeSettings.segmentBytes = settings.segmentBytes;
      storeSettings.makeRoom = &MakeRoom;
      if (!store->Open(own.get(), storeSettings)) {
        int error = platform::LastError();
        LogMessage("Fail to open the recording store in %s (errno = %d)", own->Path().c_str(),
                   error);
        own->Remove();
        platform::SetLastError(error);
        return 0;
      }
    }
    TableHold hold;
    if (own != nullptr) {
      const std::string& path = own->Path();
      auto copy = std::make_unique<char[]>(path.size() + 1);
      std::memcpy(copy.get(), path.c_str(), path.size() + 1);
      table.directories.push_back(std::move(copy));
      table.ownDirectories.push_back(std::move(own));
      table.stores.push_back(std::move(store));
      table.store.store(table.stores.back().get(), std::memory_order_release);
      table.parent = parent;
      table.directory.store(table.directories.back().get(), std::memory_order_release);
    }
    table.inService.store(true, std::memory_order_release);
    return 1;
  } catch (const std::bad_alloc&) {
    // The store stays as it was: out of service at the start.
    return 0;
  }
}

int CloseRecordingTable() {
  RemoveAll(true);
  // Whatever store work saw the table open has counted itself by now; it
  // ends within one append, read or tidy.
  RecordingTable& table = Table();
  while (FileWorkUnderWay()) platform::SleepMilliseconds(1);
  std::vector<platform::OwnDirectory*> directories;
  std::vector<SegmentStore*> stores;
  {
    TableHold hold;
    // Kept, removed, until the process ends: a write that crossed the stop
    // may still look at its store's directory.
    for (auto& directory : table.ownDirectories) directories.push_back(directory.get());
    for (auto& directory : table.ownDirectories)
      table.removedDirectories.push_back(std::move(directory));
    table.ownDirectories.clear();
    for (const auto& store : table.stores) stores.push_back(store.get());
    table.store.store(nullptr, std::memory_order_release);
  }
  // No append or read is under way any more, nor can one begin: the
  // segments are closed and deleted, their recordings stay allocated.
  for (SegmentStore* store : stores) store->Stop();
  for (platform::OwnDirectory* directory : directories) {
    std::string path = directory->Path();
    if (!directory->Remove()) {
      LogMessage("Fail to remove the recording directory %s (errno = %d)", path.c_str(),
                 platform::LastError());
    }
  }
  return 1;
}

int ClearRecordings() {
  return RemoveAll(false);
}

bool RecordingTableClosed() {
  return Table().closed.load();
}

void LockTable() {
  recordingTableLock.Lock();
}

void UnlockTable() {
  ReleaseTableLock();
}

Recording* AddRecording(const char* key, StoredRecording* stored) {
  if (key == nullptr) return nullptr;
  RecordingTable& table = Table();
  std::size_t keyLength = std::strlen(key);
  void* memory = ::operator new(sizeof(RecordingBlock) + keyLength + 1, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* block = new (memory) RecordingBlock;
  std::memcpy(KeyTextOf(block), key, keyLength + 1);
  Recording* added = &block->recording;
  if (stored != nullptr) {
    if (!AddNewestOfKey(table.keys, &block->key, HashOf(block))) {
      FreeBlock(block);
      return nullptr;
    }
    added->stored = stored;
    stored->owner = added;
    // Findable from now on: the replays that found nothing of its key look
    // again once the hold ends.
    QueueWaitersOfKey(KeyTextOf(block), HashOf(block));
  }
  // Nothing below can fail, so the Recording joins everything it belongs
  // to or nothing. The creation number, rising and reused only after 2^32
  // more, orders a sweep's removals.
  added->sequence = table.nextSequence++;
  added->startedAt = ToRecordingSeconds(CurrentRecordingContext().clock.nowSeconds());
  added->place = Active;
  AppendToList(&table.active, &block->list);
  table.count += 1;
  return added;
}

Recording* FindRecording(const char* key) {
  if (key == nullptr) return nullptr;
  std::string_view text(key);
  KeyIndexLinks* newest = FindNewestOfKey(Table().keys, text, KeyHash(text));
  return newest != nullptr ? RecordingOfKeyNode(newest) : nullptr;
}

int RemoveRecording(Recording* recording) {
  if (recording == nullptr || recording->place == Removed || recording->place == Detached) {
    return 0;
  }
  RecordingTable& table = Table();
  RecordingBlock* block = BlockOf(recording);
  if (InKeyIndex(&block->key)) RemoveFromKeyIndex(table.keys, &block->key, HashOf(block));
  if (recording->place == Idle) {
    LeaveIdle(table.idle, &block->list);
  } else {
    TakeOffList(&block->list);
  }
  table.count -= 1;
  // Its space goes once its writer and readers have let go; they read and
  // write on until then, but nothing more is stored.
  if (recording->stored != nullptr) recording->stored->store->Expire(recording->stored);
  if (recording->users > 0) {
    // Connections still point at it: it stays allocated until the last of
    // them releases it. The removal counts as one more user until it has
    // told the followers after the lock.
    recording->detached.store(true, std::memory_order_seq_cst);
    recording->place = Detached;
    recording->users += 1;
    AppendToList(&table.removedInUse, &block->list);
  } else {
    recording->place = Removed;
    AppendToList(&table.removed, &block->list);
  }
  return 1;
}

int RecordingCount() {
  return Table().count;
}

void VisitRecordings(void (*visit)(Recording* recording, void* context), void* context) {
  RecordingTable& table = Table();
  for (ListLinks* node = table.active.next; node != &table.active; node = node->next) {
    visit(RecordingOfListNode(node), context);
  }
  struct Visit {
    void (*visit)(Recording*, void*);
    void* context;
  } idle = {visit, context};
  VisitIdle(
      table.idle,
      [](ListLinks* node, void* each) {
        Visit* idle = static_cast<Visit*>(each);
        idle->visit(RecordingOfListNode(node), idle->context);
      },
      &idle);
}

std::vector<Recording*> RecordingsInOrder() {
  std::vector<Recording*> recordings;
  VisitRecordings(
      [](Recording* recording, void* context) {
        static_cast<std::vector<Recording*>*>(context)->push_back(recording);
      },
      &recordings);
  std::sort(recordings.begin(), recordings.end(), [](Recording* a, Recording* b) {
    recordingTableLock.AssertHeld();
    return static_cast<std::int32_t>(a->sequence - b->sequence) < 0;
  });
  return recordings;
}

Recording* RecordingAt(int index) {
  if (index < 0 || index >= RecordingCount()) return nullptr;
  return RecordingsInOrder()[static_cast<std::size_t>(index)];
}

void RefreshIdle(Recording* recording) {
  if (recording->place == Removed || recording->place == Detached) return;
  RecordingTable& table = Table();
  ListLinks* node = &BlockOf(recording)->list;
  bool idle = recording->complete.load(std::memory_order_relaxed) && recording->users <= 0;
  if (idle && recording->place != Idle) {
    JoinIdle(table.idle, node);
    recording->place = Idle;
  } else if (!idle && recording->place == Idle) {
    LeaveIdle(table.idle, node);
    AppendToList(&table.active, node);
    recording->place = Active;
  }
}

void MarkComplete(Recording* recording, std::int64_t now) {
  recording->completedAt = ToRecordingSeconds(now);
  recording->complete.store(true, std::memory_order_seq_cst);
  if (recording->length.load(std::memory_order_relaxed) == 0) MakeUnfindable(recording);
  RefreshIdle(recording);
}

void MakeUnfindable(Recording* recording) {
  RecordingBlock* block = BlockOf(recording);
  if (recording->place == Removed || recording->place == Detached) return;
  if (InKeyIndex(&block->key)) RemoveFromKeyIndex(Table().keys, &block->key, HashOf(block));
}

void DropUser(Recording* recording) {
  recording->users -= 1;
  if (recording->place == Detached) {
    if (recording->users <= 0) FreeDetached(recording);
  } else {
    RefreshIdle(recording);
  }
}

bool WaitForKey(RecordingWaiter* waiter, const char* key) {
  RecordingTable& table = Table();
  try {
    waiter->key.assign(key);
  } catch (const std::bad_alloc&) {
    return false;
  }
  waiter->keyHash = KeyHash(waiter->key);
  return AddNewestOfKey(table.waitingKeys, &waiter->keyNode.links, waiter->keyHash);
}

void StopWaitingForKey(RecordingWaiter* waiter) {
  RemoveFromKeyIndex(Table().waitingKeys, &waiter->keyNode.links, waiter->keyHash);
  platform::MutexLock lock(&recordingTellLock);
  TakeOffList(&waiter->tellNode.links);
}

void TellFollowers(Recording* recording) {
  // Sequentially consistent, as the store that made the change before it:
  // see `length` in recording_table.h.
  if (recording->followerCount.load(std::memory_order_seq_cst) == 0) return;
  FollowHold hold(recording);
  // The count changes only under the stripe: once that many are told, the
  // rest of the stripe's list follows other Recordings.
  std::int32_t left = recording->followerCount.load(std::memory_order_relaxed);
  ListLinks* followers = followLocks.FollowersOf(recording);
  for (ListLinks* node = followers->next; node != followers && left > 0;) {
    ListLinks* next = node->next;
    RecordingWaiter* waiter = WaiterOfListNode(node);
    if (waiter->followed == recording) {
      TakeOffList(node);
      waiter->followed = nullptr;
      recording->followerCount.fetch_sub(1, std::memory_order_seq_cst);
      left -= 1;
      if (waiter->notify) waiter->notify();
    }
    node = next;
  }
}

void FreeDetached(Recording* recording) {
  RecordingBlock* block = BlockOf(recording);
  TakeOffList(&block->list);
  FreeBlock(block);
}

int RemoveExpired(std::int64_t now) {
  // The newest first (the highest creation number), as a walk from the
  // newest end of the table would.
  return TakeExpired(
      Table().idle, now, CurrentRecordingContext().lifetimeSeconds,
      [](ListLinks* node, void* /*unused*/) {
        recordingTableLock.AssertHeld();
        RemoveRecording(RecordingOfListNode(node));
      },
      nullptr);
}

}  // namespace inetproxy
