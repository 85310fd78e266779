// The recording table's index by key: for each key, the newest node added
// under it, and from there every older node of that key, newest first. The
// nodes (KeyIndexLinks) live inside their owners' allocations; the index
// holds only an open-addressing table of the keys, so that a lookup costs
// the same with a thousand keys as with a million. A lookup hands back the
// owner (the Recording) of the newest node of the key.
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

struct Recording;

// A node of the index, one per Recording that can be found by key.
struct KeyIndexLinks {
  Recording* recording = nullptr;  // the owner; set before the node is added
  const char* key = nullptr;       // the owner's key text while indexed, else none
  std::uint64_t hash = 0;
  // The next older / newer node of the same key.
  KeyIndexLinks* olderOfKey = nullptr;
  KeyIndexLinks* newerOfKey = nullptr;
};

// One slot of the table; empty while `newest` is none. The newest node's
// key text and owner are kept here too, so that a lookup in a large table
// waits for no memory but the slot's, the key text's and what the caller
// reads of the owner; the node itself is visited only by changes.
struct KeySlot {
  std::uint64_t hash = 0;
  KeyIndexLinks* newest = nullptr;
  const char* key = nullptr;
  Recording* recording = nullptr;
};

// Linear probing over a power-of-two number of slots, at most half full; a
// removal shifts the entries after it back, so that no lookup ever steps
// over a deleted slot.
struct KeyIndex {
  // Where the slots come from; tests pass one that fails on request.
  explicit KeyIndex(std::pmr::memory_resource* memory = std::pmr::new_delete_resource())
      : slots(memory) {}

  std::pmr::vector<KeySlot> slots;
  std::size_t keysUsed = 0;  // occupied slots: one per distinct key
};

inline std::uint64_t KeyHash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// Makes `node` the newest of `key`; the one that was the newest becomes
// its next older. `key` (not none) must stay valid while the node is
// indexed.
bool AddNewestOfKey(KeyIndex& index, KeyIndexLinks* node, const char* key, std::uint64_t hash);

inline constexpr std::size_t NoKeySlot = static_cast<std::size_t>(-1);

// The slot of exactly `key` (bytes compared, case counts), or NoKeySlot.
// Inline, as FindNewestOfKey: out of line, lookups in a table of a million
// Recordings measured a third slower.
inline std::size_t SlotOfKey(const KeyIndex& index, std::string_view key, std::uint64_t hash) {
  if (index.slots.empty()) return NoKeySlot;
  std::size_t mask = index.slots.size() - 1;
  for (std::size_t i = hash & mask; index.slots[i].newest != nullptr; i = (i + 1) & mask) {
    const KeySlot& slot = index.slots[i];
    // strncmp stops at the stored key's end; a match must end there too.
    if (slot.hash == hash && std::strncmp(slot.key, key.data(), key.size()) == 0 &&
        slot.key[key.size()] == '\0') {
      return i;
    }
  }
  return NoKeySlot;
}

// The owner of the newest node of exactly `key`, or none.
inline Recording* FindNewestOfKey(const KeyIndex& index, std::string_view key, std::uint64_t hash) {
  std::size_t slot = SlotOfKey(index, key, hash);
  return slot == NoKeySlot ? nullptr : index.slots[slot].recording;
}

// Takes the node out; when it was the newest of its key, the next older one
// takes its place. A node that is not indexed is left alone.
void RemoveFromKeyIndex(KeyIndex& index, KeyIndexLinks* node);

// Takes every node out and gives the slots' memory back.
void ClearKeyIndex(KeyIndex& index);

}  // namespace inetproxy
