// The recording table's index by key: for each key, the newest node added
// under it, and from there every older node of that key, newest first. The
// nodes (KeyIndexLinks) live inside their owners' allocations, next to the
// key text, which the index reaches through the owner's `keyOf`; the index
// itself holds only an open-addressing table of the keys (a hash and the
// newest node each), so that a lookup costs the same with a thousand keys as
// with a million. A lookup hands back the newest node of the key.
//
// The caller hashes the key (KeyHash) and passes the hash along, so that
// one table operation hashes once, and so that tests can make keys collide
// at will; the same key must always come with the same hash.
//
// Owns: its slots. A node's key text belongs to the node's owner and must
// stay unchanged while the node is in the index.
// Threads: one at a time; the recording table calls it under its lock.
// Failures: AddNewestOfKey returns false, leaving the index and the node as
// they were, when the index cannot grow for lack of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <string_view>
#include <vector>

namespace inetproxy {

// A node of the index, one per owner that can be found by key. Out of the
// index both links are none; the newest node of a key has NewestOfKey as its
// newer one, so that every indexed node has a newer link.
struct KeyIndexLinks {
  // The next older / newer node of the same key.
  KeyIndexLinks* olderOfKey = nullptr;
  KeyIndexLinks* newerOfKey = nullptr;
};

// The mark in newerOfKey of the newest node of its key; never a real node.
extern KeyIndexLinks* const NewestOfKey;

inline bool InKeyIndex(const KeyIndexLinks* node) {
  return node->newerOfKey != nullptr;
}

// One slot of the table; empty while `newest` is none.
struct KeySlot {
  std::uint64_t hash = 0;
  KeyIndexLinks* newest = nullptr;
};

// The key text of a node's owner, which must end with '\0'.
using KeyOfNode = const char* (*)(const KeyIndexLinks* node);

// Linear probing over a power-of-two number of slots, at most half full; a
// removal shifts the entries after it back, so that no lookup ever steps
// over a deleted slot.
struct KeyIndex {
  // Where the slots come from; tests pass one that fails on request.
  explicit KeyIndex(KeyOfNode keyOf,
                    std::pmr::memory_resource* memory = std::pmr::new_delete_resource())
      : keyOf(keyOf), slots(memory) {}

  KeyOfNode keyOf;
  std::pmr::vector<KeySlot> slots;
  std::size_t keysUsed = 0;  // occupied slots: one per distinct key
};

inline std::uint64_t KeyHash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// Makes `node` (not indexed) the newest of its owner's key; the one that was
// the newest becomes its next older.
bool AddNewestOfKey(KeyIndex& index, KeyIndexLinks* node, std::uint64_t hash);

inline constexpr std::size_t NoKeySlot = static_cast<std::size_t>(-1);

// The slot of exactly `key` (bytes compared, case counts), or NoKeySlot.
// Inline, as FindNewestOfKey: out of line, lookups in a table of a million
// Recordings measured a third slower.
inline std::size_t SlotOfKey(const KeyIndex& index, std::string_view key, std::uint64_t hash) {
  if (index.slots.empty()) return NoKeySlot;
  std::size_t mask = index.slots.size() - 1;
  for (std::size_t i = hash & mask; index.slots[i].newest != nullptr; i = (i + 1) & mask) {
    const KeySlot& slot = index.slots[i];
    if (slot.hash != hash) continue;
    // strncmp stops at the stored key's end; a match must end there too.
    const char* stored = index.keyOf(slot.newest);
    if (std::strncmp(stored, key.data(), key.size()) == 0 && stored[key.size()] == '\0') return i;
  }
  return NoKeySlot;
}

// The newest node of exactly `key`, or none.
inline KeyIndexLinks* FindNewestOfKey(const KeyIndex& index, std::string_view key,
                                      std::uint64_t hash) {
  std::size_t slot = SlotOfKey(index, key, hash);
  return slot == NoKeySlot ? nullptr : index.slots[slot].newest;
}

// Takes the node out; when it was the newest of its key, the next older one
// takes its place. `hash` is the one it was added with. A node that is not
// indexed is left alone.
void RemoveFromKeyIndex(KeyIndex& index, KeyIndexLinks* node, std::uint64_t hash);

// Takes every node out and gives the slots' memory back.
void ClearKeyIndex(KeyIndex& index);

}  // namespace inetproxy
