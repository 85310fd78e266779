// The recording table's idle index: the nodes that may be removed once old
// enough (for the table, complete Recordings that nobody uses), filed by the
// second they count from, so that a sweep takes whole seconds from the
// oldest end instead of looking at every node.
//
// A ring of IdleSeconds lists, one per second of a window that begins just
// after the last second a sweep has passed (`sweptThrough`): a node whose
// second lies in the window goes to that second's list, and so each list
// holds the nodes of exactly one second. A node whose second lies outside
// the window (already passed, as for a Recording used past its lifetime, or
// far ahead, as after a jump of the clock) waits on the `outside` list, which
// every sweep checks node by node (normally it is empty or short). Joining
// and leaving are O(1); a sweep walks at most one round of the ring and the
// outside list, and sorts what it takes. Nothing is ever allocated.
//
// The nodes are list links (recording/list_links.h) inside their owners; the
// index reads a node's second and order through the owner's functions, so a
// node costs its two links and nothing else. While a node is not joined, its
// owner may keep it on lists of its own.
//
// Owns: its list heads; the nodes belong to their owners.
// Threads: one at a time; the recording table calls it under its lock.
// Failures: none.
#pragma once

#include <cstdint>
#include <limits>

#include "recording/list_links.h"

namespace inetproxy {

// Seconds in the window; more than the longest lifetime (an hour,
// MaximumRecordingLifetimeSeconds) plus the pause between sweeps, so that
// every node joined at its completion lands in a second's list.
inline constexpr int IdleSeconds = 4096;

struct IdleIndex {
  // The second a node counts from, and its order (a creation number that
  // wraps; a sweep hands the later ones over first).
  using SecondOf = std::int64_t (*)(const ListLinks* node);
  using OrderOf = std::uint32_t (*)(const ListLinks* node);

  IdleIndex(SecondOf secondOf, OrderOf orderOf);
  IdleIndex(const IdleIndex&) = delete;
  IdleIndex& operator=(const IdleIndex&) = delete;

  SecondOf secondOf;
  OrderOf orderOf;
  // The list of second s is seconds[s mod IdleSeconds], for s in
  // (sweptThrough, sweptThrough + IdleSeconds].
  ListLinks seconds[IdleSeconds];
  ListLinks outside;
  std::int64_t sweptThrough = std::numeric_limits<std::int64_t>::min() / 2;
};

// Files `node` as idle from its second, taking it off whatever list it was
// on first: an owner's list, or its place in the index (joining again after
// a change of its second moves it).
void JoinIdle(IdleIndex& index, ListLinks* node);

// Takes a joined node out; one on no list is left alone. Only for joined
// nodes or nodes on no list: the index cannot tell its own lists from its
// owner's.
void LeaveIdle(IdleIndex& index, ListLinks* node);

// Takes out every node idle for more than `lifetimeSeconds` at `now` and
// hands each to `expire`, the latest order first; a node is on no list by
// the time it is handed over. Handing them over one by one, rather than as
// a list, lets the caller's work on a node follow while the node is still in
// the cache. `expire` may join and leave other nodes, but not sweep.
// Returns how many were handed over.
int TakeExpired(IdleIndex& index, std::int64_t now, std::int64_t lifetimeSeconds,
                void (*expire)(ListLinks* node, void* context), void* context);

// Takes out every node, in no particular order, handing each to `take` as
// TakeExpired does.
void TakeAllIdle(IdleIndex& index, void (*take)(ListLinks* node, void* context), void* context);

// Calls `visit` for every joined node, which must stay joined.
void VisitIdle(const IdleIndex& index, void (*visit)(ListLinks* node, void* context),
               void* context);

}  // namespace inetproxy
