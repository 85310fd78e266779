// The recording table: its Recordings, the lists and indexes that find
// them, and the named locks.
//
// Where a Recording is, state by state. Added with a lock: on the
// creation-order list and in the key index (as the newest of its key, the
// older ones of the key chained behind it), not idle. Added without a lock
// (none could be created): on the creation-order list only, since a reader
// could not lock it, so it is never found. In use (a fetch still writing it,
// or any user) or not yet complete: as added, and not in the idle index.
// Complete and unused (completedAt set, complete or without a file, nobody
// using it): as added and also in the idle index under the second of its
// completion (or among the index's strays), until a reader attaches again
// or it is removed. Detached (removed while still in use): on the detached
// list only, off the creation-order list and both indexes, without file or
// path. Freed: on nothing; that happens at its removal when nobody uses it,
// else at the release of its last user. Only AddRecording puts a Recording
// on the list and the key index, only RemoveRecording takes it off them
// (clearing and sweeping go through it), only RefreshIdle files it in the
// idle index (it leaves there by RefreshIdle, a removal or a sweep), and
// only FreeDetached frees a detached one.
#include "recording/recording_table.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/events.h"
#include "platform/semaphore.h"
#include "platform/thread_annotations.h"
#include "recording/idle_index.h"
#include "recording/key_index.h"
#include "recording/recording_table_internal.h"

namespace inetproxy {

struct NamedLockObject {
  platform::Semaphore* semaphore = nullptr;
  char name[16] = {};
};

RecordingLockRole recordingLockHeld;
TableLockRole tableLockHeld;

// A Recording's bookkeeping: its place on the creation-order or detached
// list, and its nodes of the two indexes.
struct RecordingLinks {
  // Creation order while in the table; the detached list afterwards.
  Recording* older = nullptr;
  Recording* newer = nullptr;
  bool detached = false;
  bool writesEnded = false;  // see WritesEnded
  KeyIndexLinks key;
  IdleIndexLinks idle;
};

// A Recording and its bookkeeping in one allocation; a Recording of the
// table is always the start of one, which is how it is freed.
struct RecordingBlock : Recording {
  RecordingLinks links;
};

// Recordings linked through their links' older / newer, oldest first.
struct RecordingList {
  Recording* oldest = nullptr;
  Recording* newest = nullptr;
  int count = 0;
};

struct RecordingTable {
  // None until CreateTableLock; never closed once created.
  std::atomic<NamedLock> tableLock{nullptr};
  // Set by the stop under the table lock when there is one; read by every
  // operation and by the janitor. Atomic because a stop that comes during
  // the start may find no table lock yet, and then sets it without one.
  std::atomic<bool> closed{false};
  std::uint64_t nextSequence GUARDED_BY(tableLockHeld) = 1;
  RecordingList order GUARDED_BY(tableLockHeld);
  // Removed while still in use; freed by their last user's release.
  RecordingList detached GUARDED_BY(tableLockHeld);
  KeyIndex keys GUARDED_BY(tableLockHeld);
  IdleIndex idle GUARDED_BY(tableLockHeld);
};

namespace {

// The numbers of lock names; the first lock of the process is "QV1".
std::atomic<int> lockNameCounter{0};

RecordingTable& Table() {
  return TheRecordingTable();
}

void AppendNewest(RecordingList& list, Recording* recording) {
  RecordingLinks* links = recording->links;
  links->older = list.newest;
  links->newer = nullptr;
  if (list.newest != nullptr) {
    list.newest->links->newer = recording;
  } else {
    list.oldest = recording;
  }
  list.newest = recording;
  list.count += 1;
}

// Removal in place, so the rest keep their order.
void Unlink(RecordingList& list, Recording* recording) {
  RecordingLinks* links = recording->links;
  if (links->older != nullptr) {
    links->older->links->newer = links->newer;
  } else {
    list.oldest = links->newer;
  }
  if (links->newer != nullptr) {
    links->newer->links->older = links->older;
  } else {
    list.newest = links->older;
  }
  links->older = nullptr;
  links->newer = nullptr;
  list.count -= 1;
}

void FreeRecording(Recording* recording) {
  CloseLock(recording->lock);
  recording->lock = nullptr;
  delete static_cast<RecordingBlock*>(recording);
}

bool QualifiesAsIdle(const Recording* recording) {
  return recording->completedAt != 0 && (recording->complete == 1 || recording->file == nullptr) &&
         recording->users <= 0;
}

// Removes every Recording, the newest first, and at the stop marks the
// table closed while still holding its lock, so that nothing comes after.
int RemoveAll(bool closeTable) {
  TableHold hold;
  RecordingTable& table = Table();
  if (closeTable) table.closed.store(true);
  while (table.order.newest != nullptr) RemoveRecording(table.order.newest);
  ClearKeyIndex(table.keys);
  return 1;
}

}  // namespace

NamedLock CreateNamedLock() {
  int number = lockNameCounter.fetch_add(1) + 1;
  auto* lock = new (std::nothrow) NamedLockObject;
  if (lock == nullptr) return nullptr;
  lock->semaphore = platform::CreateBinarySemaphore();
  if (lock->semaphore == nullptr) {
    delete lock;
    return nullptr;
  }
  std::snprintf(lock->name, sizeof lock->name, "QV%d", number);
  return lock;
}

int Lock(NamedLock lock) {
  if (lock == nullptr) return 0;
  return platform::WaitSemaphore(lock->semaphore) ? 1 : 0;
}

int Unlock(NamedLock lock) {
  if (lock == nullptr) return 0;
  platform::PostSemaphore(lock->semaphore);
  return 1;
}

int CloseLock(NamedLock lock) {
  if (lock == nullptr) return 0;
  platform::DestroySemaphore(lock->semaphore);
  delete lock;
  return 1;
}

const char* NamedLockName(NamedLock lock) {
  return lock != nullptr ? lock->name : "";
}

RecordingTable& TheRecordingTable() {
  // Never destroyed: connection threads are not joined and may still use
  // the table while the process ends.
  static RecordingTable* const table = new RecordingTable;
  return *table;
}

TableHold::TableHold() : lock(Table().tableLock.load(std::memory_order_acquire)) {
  Lock(lock);
}

TableHold::~TableHold() {
  Unlock(lock);
}

bool TableHold::InService() const {
  return lock != nullptr && !Table().closed.load();
}

void AssertTableHeld() {}

int CreateTableLock() {
  RecordingTable& table = Table();
  if (table.tableLock.load(std::memory_order_acquire) != nullptr) return 1;
  NamedLock lock = CreateNamedLock();
  if (lock == nullptr) return 0;
  NamedLock expected = nullptr;
  if (!table.tableLock.compare_exchange_strong(expected, lock, std::memory_order_acq_rel)) {
    CloseLock(lock);
  }
  return 1;
}

int CloseRecordingTable() {
  return RemoveAll(true);
}

int ClearRecordings() {
  return RemoveAll(false);
}

bool RecordingTableClosed() {
  return Table().closed.load();
}

void LockTable() {
  Lock(Table().tableLock.load(std::memory_order_acquire));
}

void UnlockTable() {
  Unlock(Table().tableLock.load(std::memory_order_acquire));
}

Recording* AddRecording(const char* key) {
  AssertTableHeld();
  if (key == nullptr) return nullptr;
  RecordingTable& table = Table();
  OwnedText keyCopy = CopyText(key);
  std::unique_ptr<RecordingBlock> block(new (std::nothrow) RecordingBlock);
  if (keyCopy == nullptr || block == nullptr) {
    LogMessage("Fail to allocate memory for URL %s", key);
    return nullptr;
  }
  Recording* added = block.get();
  RecordingLinks* links = &block->links;
  added->key = std::move(keyCopy);
  added->lock = CreateNamedLock();
  added->links = links;
  links->key.recording = added;
  links->idle.recording = added;
  if (added->lock != nullptr) {
    const char* text = added->key.get();
    if (!AddNewestOfKey(table.keys, &links->key, text, KeyHash(text))) {
      CloseLock(added->lock);
      LogMessage("Fail to allocate memory for URL %s", key);
      return nullptr;
    }
  }
  // Nothing below can fail, so the Recording joins everything it belongs
  // to or nothing.
  block.release();
  // The creation number, rising and never reused, orders a sweep's removals.
  links->idle.order = table.nextSequence++;
  AppendNewest(table.order, added);
  return added;
}

Recording* FindRecording(const char* key) {
  AssertTableHeld();
  if (key == nullptr) return nullptr;
  std::string_view text(key);
  Recording* newest = FindNewestOfKey(Table().keys, text, KeyHash(text));
  if (newest == nullptr) return nullptr;
  // A Recording that cannot give a whole response is passed over for an
  // older one of the key. The fields read change only under the table lock,
  // which the caller holds, so reading them needs no second lock.
  for (KeyIndexLinks* node = &newest->links->key; node != nullptr; node = node->olderOfKey) {
    Recording* recording = node->recording;
    bool empty = recording->complete != 0 && recording->length == 0;
    if (!recording->path.empty() && recording->incomplete == 0 && !empty) return recording;
  }
  return nullptr;
}

int RemoveRecording(Recording* recording) {
  AssertTableHeld();
  if (recording == nullptr || recording->links == nullptr || recording->links->detached) return 0;
  RecordingTable& table = Table();
  RecordingLinks* links = recording->links;
  Unlink(table.order, recording);
  RemoveFromKeyIndex(table.keys, &links->key);
  LeaveIdle(table.idle, &links->idle);
  {
    RecordingHold hold(recording->lock);
    if (recording->file != nullptr) {
      std::fclose(recording->file);
      recording->file = nullptr;
    }
    // A file that cannot be deleted stays behind; the Recording goes anyway.
    if (!recording->path.empty()) std::remove(recording->path.c_str());
    recording->path.clear();
  }
  if (recording->users > 0) {
    // Connections still point at it: it stays allocated, without a file,
    // until the last of them releases it.
    links->detached = true;
    AppendNewest(table.detached, recording);
    return 1;
  }
  FreeRecording(recording);
  return 1;
}

int RecordingCount() {
  AssertTableHeld();
  return Table().order.count;
}

Recording* RecordingAt(int index) {
  AssertTableHeld();
  const RecordingList& order = Table().order;
  if (index < 0 || index >= order.count) return nullptr;
  Recording* recording = order.oldest;
  for (int i = 0; i < index; ++i) recording = recording->links->newer;
  return recording;
}

void RefreshIdle(Recording* recording) {
  RecordingLinks* links = recording->links;
  if (links->detached) return;
  if (QualifiesAsIdle(recording)) {
    JoinIdle(Table().idle, &links->idle, recording->completedAt);
  } else {
    LeaveIdle(Table().idle, &links->idle);
  }
}

void MarkComplete(Recording* recording, std::int64_t now) {
  recording->complete = 1;
  recording->completedAt = now;
  RefreshIdle(recording);
}

bool IsDetached(const Recording* recording) {
  return recording->links->detached;
}

void FreeDetached(Recording* recording) {
  Unlink(Table().detached, recording);
  FreeRecording(recording);
}

bool WritesEnded(const Recording* recording) {
  return recording->links->writesEnded;
}

void EndWrites(Recording* recording) {
  recording->links->writesEnded = true;
}

int RemoveExpired(std::int64_t now) {
  // The newest first (the highest creation number), as a walk from the
  // newest end of the table would.
  return TakeExpired(
      Table().idle, now, RecordingLifetimeSeconds,
      [](IdleIndexLinks* node, void* /*unused*/) { RemoveRecording(node->recording); }, nullptr);
}

}  // namespace inetproxy
