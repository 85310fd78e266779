// The recording table's idle index: the nodes that may be removed once old
// enough (for the table, complete Recordings that nobody uses), filed by
// the second they became idle, so that a sweep takes whole seconds from the
// oldest end instead of looking at every node.
//
// Each second's nodes sit in an array, in no particular order; a node that
// leaves is replaced by the array's last one. A node for which no array has
// room (no memory) waits among the strays, a list linked through the nodes
// themselves, which every sweep checks one by one (normally there are none).
//
// Owns: its arrays and the list a sweep hands back; the nodes (IdleIndexLinks)
// live inside their owners' allocations.
// Threads: one at a time; the recording table calls it under its lock.
// Failures: none reach the caller: a node always joins (if need be as a
// stray), and what a sweep cannot take for lack of memory it leaves for the
// next sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <vector>

namespace inetproxy {

struct Recording;

struct IdleIndexLinks {
  Recording* recording = nullptr;  // the owner, for whoever takes the node back
  // Set by the owner before the node first joins; a sweep hands the higher
  // orders over first.
  std::uint64_t order = 0;
  std::int64_t second = 0;   // when it became idle, while joined
  std::size_t position = 0;  // in its second's array, unless a stray
  IdleIndexLinks* previousStray = nullptr;
  IdleIndexLinks* nextStray = nullptr;
  bool joined = false;
  bool stray = false;
};

// A joined node with its order, kept side by side so that a sweep sorts
// without visiting the nodes.
struct IdleEntry {
  std::uint64_t order = 0;
  IdleIndexLinks* node = nullptr;
};

struct IdleStrays {
  IdleIndexLinks* first = nullptr;
  IdleIndexLinks* last = nullptr;
};

struct IdleIndex {
  // Where the arrays come from; tests pass one that fails on request.
  explicit IdleIndex(std::pmr::memory_resource* memory = std::pmr::new_delete_resource())
      : seconds(memory), expired(memory) {}

  std::pmr::map<std::int64_t, std::pmr::vector<IdleEntry>> seconds;
  IdleStrays strays;
  // What a sweep hands over; kept between sweeps so that a sweep rarely
  // allocates.
  std::pmr::vector<IdleEntry> expired;
};

// Files `node` as idle since `second`. A node already joined under that
// second stays where it is; one joined under another second moves.
void JoinIdle(IdleIndex& index, IdleIndexLinks* node, std::int64_t second);

// Takes the node out; one that is not joined is left alone.
void LeaveIdle(IdleIndex& index, IdleIndexLinks* node);

// Takes out every node idle for more than `lifetimeSeconds` at `now` and
// hands each to `expire`, the highest order first; a node is out of the
// index by the time it is handed over. Handing them over one by one, rather
// than as a list, lets the caller's work on a node follow while the node is
// still in the cache. `expire` may join and leave nodes, but not sweep.
// Returns how many were handed over.
int TakeExpired(IdleIndex& index, std::int64_t now, std::int64_t lifetimeSeconds,
                void (*expire)(IdleIndexLinks* node, void* context), void* context);

}  // namespace inetproxy
