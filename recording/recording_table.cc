// The recording table, its indexes and the named locks.
#include "recording/recording_table.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "platform/semaphore.h"
#include "recording/recording_table_internal.h"

namespace inetproxy {

struct NamedLockObject {
  platform::Semaphore* semaphore = nullptr;
  char name[16] = {};
};

TableLockRole tableLockHeld;

// A Recording and its bookkeeping in one allocation.
struct RecordingBlock {
  Recording recording;
  RecordingIndexLinks links;
};

namespace {

// The numbers of lock names; the first lock of the process is "QV1".
std::atomic<int> lockNameCounter{0};

RecordingTable& Table() {
  return TheRecordingTable();
}

void FreeRecording(Recording* recording) {
  CloseLock(recording->lock);
  recording->lock = nullptr;
  delete recording->links->block;
}

void UnlinkCreationOrder(RecordingTable& table, Recording* recording)
    RECORDING_REQUIRES(tableLockHeld) {
  RecordingIndexLinks* links = recording->links;
  if (links->older != nullptr) {
    links->older->links->newer = links->newer;
  } else {
    table.oldest = links->newer;
  }
  if (links->newer != nullptr) {
    links->newer->links->older = links->older;
  } else {
    table.newest = links->older;
  }
  links->older = nullptr;
  links->newer = nullptr;
  table.count -= 1;
}

// The key index: linear probing over a power-of-two number of slots, kept
// at most half full; a removal shifts the following entries back, so that
// no lookup has to step over deleted slots.

constexpr std::size_t NoSlot = static_cast<std::size_t>(-1);

std::uint64_t HashKey(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

std::size_t SlotOfKey(const RecordingTable& table, std::string_view key, std::uint64_t hash)
    RECORDING_REQUIRES(tableLockHeld) {
  if (table.keySlots.empty()) return NoSlot;
  std::size_t mask = table.keySlots.size() - 1;
  for (std::size_t i = hash & mask; table.keySlots[i].newest != nullptr; i = (i + 1) & mask) {
    const KeySlot& slot = table.keySlots[i];
    // strncmp stops at the stored key's end; a match must end there too.
    if (slot.hash == hash && std::strncmp(slot.key, key.data(), key.size()) == 0 &&
        slot.key[key.size()] == '\0') {
      return i;
    }
  }
  return NoSlot;
}

// The slot of a Recording that is the newest of its key.
std::size_t SlotOfRecording(const RecordingTable& table, const Recording* recording)
    RECORDING_REQUIRES(tableLockHeld) {
  std::size_t mask = table.keySlots.size() - 1;
  std::size_t i = recording->links->keyHash & mask;
  while (table.keySlots[i].newest != recording) i = (i + 1) & mask;
  return i;
}

void PlaceKey(std::vector<KeySlot>& slots, KeySlot entry) {
  std::size_t mask = slots.size() - 1;
  std::size_t i = entry.hash & mask;
  while (slots[i].newest != nullptr) i = (i + 1) & mask;
  slots[i] = entry;
}

// Makes room for one more key; throws std::bad_alloc, leaving the index as
// it was, when no memory can be had.
void ReserveKey(RecordingTable& table) RECORDING_REQUIRES(tableLockHeld) {
  if ((table.keysUsed + 1) * 2 <= table.keySlots.size()) return;
  std::vector<KeySlot> grown(std::max<std::size_t>(16, table.keySlots.size() * 2));
  for (const KeySlot& slot : table.keySlots) {
    if (slot.newest != nullptr) PlaceKey(grown, slot);
  }
  table.keySlots.swap(grown);
}

void EraseKeySlot(RecordingTable& table, std::size_t hole) RECORDING_REQUIRES(tableLockHeld) {
  std::vector<KeySlot>& slots = table.keySlots;
  std::size_t mask = slots.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots[j].newest != nullptr; j = (j + 1) & mask) {
    // An entry may move back into the hole when the hole lies between its
    // home slot and where it sits now.
    std::size_t home = slots[j].hash & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots[hole] = slots[j];
      hole = j;
    }
  }
  slots[hole] = KeySlot{};
  table.keysUsed -= 1;
}

void UnlinkKey(RecordingTable& table, Recording* recording) RECORDING_REQUIRES(tableLockHeld) {
  RecordingIndexLinks* links = recording->links;
  if (!links->keyed) return;
  if (links->olderOfKey != nullptr) links->olderOfKey->links->newerOfKey = links->newerOfKey;
  if (links->newerOfKey != nullptr) {
    links->newerOfKey->links->olderOfKey = links->olderOfKey;
  } else {
    // The newest of its key: the next older one, if any, takes its place.
    std::size_t slot = SlotOfRecording(table, recording);
    if (links->olderOfKey != nullptr) {
      table.keySlots[slot].newest = links->olderOfKey;
      table.keySlots[slot].key = links->olderOfKey->key.get();
    } else {
      EraseKeySlot(table, slot);
    }
  }
  links->olderOfKey = nullptr;
  links->newerOfKey = nullptr;
  links->keyed = false;
}

void AppendStray(StrayList& list, Recording* recording) {
  RecordingIndexLinks* links = recording->links;
  links->idlePrevious = list.last;
  links->idleNext = nullptr;
  if (list.last != nullptr) {
    list.last->links->idleNext = recording;
  } else {
    list.first = recording;
  }
  list.last = recording;
}

void UnlinkStray(StrayList& list, Recording* recording) {
  RecordingIndexLinks* links = recording->links;
  if (links->idlePrevious != nullptr) {
    links->idlePrevious->links->idleNext = links->idleNext;
  } else {
    list.first = links->idleNext;
  }
  if (links->idleNext != nullptr) {
    links->idleNext->links->idlePrevious = links->idlePrevious;
  } else {
    list.last = links->idlePrevious;
  }
  links->idlePrevious = nullptr;
  links->idleNext = nullptr;
}

void JoinIdle(RecordingTable& table, Recording* recording) RECORDING_REQUIRES(tableLockHeld) {
  RecordingIndexLinks* links = recording->links;
  links->idleSecond = recording->completedAt;
  try {
    IdleList& list = table.idle[links->idleSecond];
    list.emplace_back(links->sequence, recording);
    links->idlePosition = list.size() - 1;
    links->stray = false;
  } catch (const std::bad_alloc&) {
    AppendStray(table.strays, recording);
    links->stray = true;
  }
  links->idle = true;
}

void LeaveIdle(RecordingTable& table, Recording* recording) RECORDING_REQUIRES(tableLockHeld) {
  RecordingIndexLinks* links = recording->links;
  if (!links->idle) return;
  if (links->stray) {
    UnlinkStray(table.strays, recording);
  } else {
    auto position = table.idle.find(links->idleSecond);
    IdleList& list = position->second;
    // The last entry takes the place of the one that leaves.
    if (links->idlePosition + 1 != list.size()) {
      list[links->idlePosition] = list.back();
      list[links->idlePosition].second->links->idlePosition = links->idlePosition;
    }
    list.pop_back();
    if (list.empty()) table.idle.erase(position);
  }
  links->idle = false;
  links->stray = false;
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
  if (closeTable) table.closed = true;
  while (table.newest != nullptr) RemoveRecording(table.newest);
  std::vector<KeySlot>().swap(table.keySlots);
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
  return lock != nullptr && !Table().closed;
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
  TableHold hold;
  return Table().closed;
}

void LockTable() RECORDING_NO_THREAD_SAFETY_ANALYSIS {
  Lock(Table().tableLock.load(std::memory_order_acquire));
}

void UnlockTable() RECORDING_NO_THREAD_SAFETY_ANALYSIS {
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
  Recording* added = &block->recording;
  RecordingIndexLinks* links = &block->links;
  NamedLock lock = CreateNamedLock();
  std::string_view keyText(key);
  std::uint64_t hash = HashKey(keyText);
  std::size_t slot = NoSlot;
  if (lock != nullptr) {
    slot = SlotOfKey(table, keyText, hash);
    if (slot == NoSlot) {
      try {
        ReserveKey(table);
      } catch (const std::bad_alloc&) {
        CloseLock(lock);
        LogMessage("Fail to allocate memory for URL %s", key);
        return nullptr;
      }
    }
  }
  // Nothing below can fail, so the Recording joins every index or none.
  links->block = block.release();
  added->key = std::move(keyCopy);
  added->lock = lock;
  added->links = links;
  links->sequence = table.nextSequence++;
  if (lock != nullptr) {
    links->keyed = true;
    links->keyHash = hash;
    if (slot == NoSlot) {
      PlaceKey(table.keySlots, KeySlot{hash, added, added->key.get()});
      table.keysUsed += 1;
    } else {
      Recording* older = table.keySlots[slot].newest;
      links->olderOfKey = older;
      older->links->newerOfKey = added;
      table.keySlots[slot].newest = added;
      table.keySlots[slot].key = added->key.get();
    }
  }
  links->older = table.newest;
  if (table.newest != nullptr) {
    table.newest->links->newer = added;
  } else {
    table.oldest = added;
  }
  table.newest = added;
  table.count += 1;
  return added;
}

Recording* FindRecording(const char* key) {
  AssertTableHeld();
  if (key == nullptr) return nullptr;
  RecordingTable& table = Table();
  std::string_view keyText(key);
  std::size_t slot = SlotOfKey(table, keyText, HashKey(keyText));
  if (slot == NoSlot) return nullptr;
  Recording* newest = table.keySlots[slot].newest;
  // Only the newest Recording of a key counts: one without a file hides
  // the older ones until it is gone. Its path changes only under the table
  // lock, which the caller holds, so reading it needs no second lock.
  return newest->path.empty() ? nullptr : newest;
}

int RemoveRecording(Recording* recording) {
  AssertTableHeld();
  if (recording == nullptr || recording->links == nullptr || recording->links->detached) return 0;
  RecordingTable& table = Table();
  UnlinkCreationOrder(table, recording);
  UnlinkKey(table, recording);
  LeaveIdle(table, recording);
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
    RecordingIndexLinks* links = recording->links;
    links->detached = true;
    links->newer = nullptr;
    links->older = table.detached;
    if (table.detached != nullptr) table.detached->links->newer = recording;
    table.detached = recording;
    return 1;
  }
  FreeRecording(recording);
  return 1;
}

int RecordingCount() {
  AssertTableHeld();
  return Table().count;
}

Recording* RecordingAt(int index) {
  AssertTableHeld();
  RecordingTable& table = Table();
  if (index < 0 || index >= table.count) return nullptr;
  Recording* recording = table.oldest;
  for (int i = 0; i < index; ++i) recording = recording->links->newer;
  return recording;
}

void RefreshIdle(Recording* recording) {
  RecordingTable& table = Table();
  RecordingIndexLinks* links = recording->links;
  if (links->detached) return;
  bool qualifies = QualifiesAsIdle(recording);
  if (links->idle && (!qualifies || links->idleSecond != recording->completedAt)) {
    LeaveIdle(table, recording);
  }
  if (qualifies && !links->idle) JoinIdle(table, recording);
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
  RecordingTable& table = Table();
  RecordingIndexLinks* links = recording->links;
  if (links->older != nullptr) links->older->links->newer = links->newer;
  if (links->newer != nullptr) {
    links->newer->links->older = links->older;
  } else {
    table.detached = links->older;
  }
  FreeRecording(recording);
}

int RemoveExpired(std::int64_t now) {
  RecordingTable& table = Table();
  std::vector<IdleEntry>& expired = table.expired;
  expired.clear();
  // Whole seconds leave the index at once; their Recordings are marked
  // below, when each is visited anyway to be removed. Without memory for
  // more, the rest wait for the next sweep.
  for (auto list = table.idle.begin();
       list != table.idle.end() && now - list->first > RecordingLifetimeSeconds;) {
    try {
      expired.reserve(expired.size() + list->second.size());
    } catch (const std::bad_alloc&) {
      break;
    }
    expired.insert(expired.end(), list->second.begin(), list->second.end());
    list = table.idle.erase(list);
  }
  for (Recording* r = table.strays.first; r != nullptr; r = r->links->idleNext) {
    if (now - r->completedAt <= RecordingLifetimeSeconds) continue;
    try {
      expired.emplace_back(r->links->sequence, r);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  // The newest first, as a walk from the newest end of the table would.
  std::sort(expired.begin(), expired.end(),
            [](const IdleEntry& a, const IdleEntry& b) { return a.first > b.first; });
  for (auto& [sequence, recording] : expired) {
    if (!recording->links->stray) recording->links->idle = false;
    RemoveRecording(recording);
  }
  int removed = static_cast<int>(expired.size());
  expired.clear();
  return removed;
}

}  // namespace inetproxy
