// The recording table's index by key.
#include "recording/key_index.h"

#include <algorithm>
#include <new>

namespace inetproxy {
namespace {

KeyIndexLinks newestOfKeyMark;

// The slot of a node that is the newest of its key.
std::size_t SlotOfNewest(const KeyIndex& index, const KeyIndexLinks* node, std::uint64_t hash) {
  std::size_t mask = index.slots.size() - 1;
  std::size_t i = hash & mask;
  while (index.slots[i].newest != node) i = (i + 1) & mask;
  return i;
}

void PlaceKey(std::pmr::vector<KeySlot>& slots, const KeySlot& entry) {
  std::size_t mask = slots.size() - 1;
  std::size_t i = entry.hash & mask;
  while (slots[i].newest != nullptr) i = (i + 1) & mask;
  slots[i] = entry;
}

// Makes room for one more key; false, with the index as it was, when no
// memory can be had.
bool ReserveKey(KeyIndex& index) {
  if ((index.keysUsed + 1) * 2 <= index.slots.size()) return true;
  try {
    // The same memory resource, so that the swap below is allowed.
    std::pmr::vector<KeySlot> grown(std::max<std::size_t>(16, index.slots.size() * 2),
                                    index.slots.get_allocator());
    for (const KeySlot& slot : index.slots) {
      if (slot.newest != nullptr) PlaceKey(grown, slot);
    }
    index.slots.swap(grown);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void EraseSlot(KeyIndex& index, std::size_t hole) {
  std::pmr::vector<KeySlot>& slots = index.slots;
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
  index.keysUsed -= 1;
}

}  // namespace

KeyIndexLinks* const NewestOfKey = &newestOfKeyMark;

bool AddNewestOfKey(KeyIndex& index, KeyIndexLinks* node, std::uint64_t hash) {
  std::size_t slot = SlotOfKey(index, index.keyOf(node), hash);
  if (slot == NoKeySlot) {
    if (!ReserveKey(index)) return false;
    PlaceKey(index.slots, KeySlot{hash, node});
    index.keysUsed += 1;
    node->olderOfKey = nullptr;
  } else {
    KeySlot& entry = index.slots[slot];
    node->olderOfKey = entry.newest;
    entry.newest->newerOfKey = node;
    entry.newest = node;
  }
  node->newerOfKey = NewestOfKey;
  return true;
}

void RemoveFromKeyIndex(KeyIndex& index, KeyIndexLinks* node, std::uint64_t hash) {
  if (!InKeyIndex(node)) return;
  if (node->olderOfKey != nullptr) node->olderOfKey->newerOfKey = node->newerOfKey;
  if (node->newerOfKey != NewestOfKey) {
    node->newerOfKey->olderOfKey = node->olderOfKey;
  } else {
    std::size_t slot = SlotOfNewest(index, node, hash);
    if (node->olderOfKey != nullptr) {
      index.slots[slot].newest = node->olderOfKey;
    } else {
      EraseSlot(index, slot);
    }
  }
  node->olderOfKey = nullptr;
  node->newerOfKey = nullptr;
}

void ClearKeyIndex(KeyIndex& index) {
  for (const KeySlot& slot : index.slots) {
    for (KeyIndexLinks* node = slot.newest; node != nullptr;) {
      KeyIndexLinks* older = node->olderOfKey;
      node->olderOfKey = nullptr;
      node->newerOfKey = nullptr;
      node = older;
    }
  }
  // A plain clear would keep the memory of the largest table ever seen.
  std::pmr::vector<KeySlot>(index.slots.get_allocator()).swap(index.slots);
  index.keysUsed = 0;
}

}  // namespace inetproxy
