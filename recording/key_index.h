// The recording table's index by key: for each key, the newest node added
// under it, and from there every older node of that key, newest first. The
// nodes (KeyIndexLinks) live inside their owners' allocations; the index
// holds only an open-addressing table of the keys, so that a lookup costs
// the same with a thousand keys as with a million.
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
#include <memory_resource>
#include <string_view>
#include <vector>

namespace inetproxy {

struct Recording;

// A node of the index, one per Recording that can be found by key.
struct KeyIndexLinks {
  Recording* recording = nullptr;  // the owner, handed back by lookups
  const char* key = nullptr;       // the owner's key text, while indexed
  std::uint64_t hash = 0;
  // The next older / newer node of the same key.
  KeyIndexLinks* olderOfKey = nullptr;
  KeyIndexLinks* newerOfKey = nullptr;
  bool indexed = false;
};

// One slot of the table; empty while `newest` is none. The key text is the
// newest node's own, kept here too so that a lookup compares it without
// first visiting the node.
struct KeySlot {
  std::uint64_t hash = 0;
  KeyIndexLinks* newest = nullptr;
  const char* key = nullptr;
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

std::uint64_t KeyHash(std::string_view key);

// Makes `node` the newest of `key`; the one that was the newest becomes
// its next older. `key` must stay valid while the node is indexed.
bool AddNewestOfKey(KeyIndex& index, KeyIndexLinks* node, const char* key, std::uint64_t hash);

// The newest node of exactly `key` (bytes compared, case counts), or none.
KeyIndexLinks* FindNewestOfKey(const KeyIndex& index, std::string_view key, std::uint64_t hash);

// Takes the node out; when it was the newest of its key, the next older one
// takes its place. A node that is not indexed is left alone.
void RemoveFromKeyIndex(KeyIndex& index, KeyIndexLinks* node);

// Takes every node out and gives the slots' memory back.
void ClearKeyIndex(KeyIndex& index);

}  // namespace inetproxy
