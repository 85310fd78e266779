// The store's seams for sharing recordings beyond this process: a table of
// function pointers that a layer above sets once at the start (the fleet,
// fleet/fleet.h) and that is empty by default, in which case the store
// behaves as it does without them. The store calls them at fixed points of a
// connection's access; it knows nothing of what is behind them.
//
// A fetch's Recording may carry a publication: the sharer's record of it,
// made by `begin` when the fetch attaches, told every byte the fetch stores
// (`write`, after the local write, with the same bytes) and how the fetch
// ended (`end`). A replay's lookup asks `findNewer` at each look whether a
// recording made elsewhere starts after the newest local one; if so the use
// reads that remote recording through `read` instead of a file, and its
// release hands it back through `release`.
//
// Locks: the store calls every hook without the table lock, except `order`
// and `drop`, which it calls under it and which therefore neither block nor
// take another lock. A sharer's own locks are never held when it calls into
// the store.
// Threads: `begin`, `write` and `end` on the fetch's loop; `findNewer` and
// `read` on a pool thread (they may wait), `release` on the replay's loop or
// a pool thread, one call at a time per remote recording; `order` and `drop` on any thread that
// holds the table lock. The hooks live in the store's context
// (recording/recording_context.h), filled only while no connection exists
// (at the start, before the listeners open).
// Failures: `begin` and `findNewer` return none when they cannot share; the
// store then goes on locally as without the hooks.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace inetproxy {

// The sharer's record of a local Recording; opaque to the store.
struct RecordingPublication;
// A recording made elsewhere that a replay reads; opaque to the store.
struct RemoteRecording;

// Where a local Recording stands in the order of recordings across every
// sharer, as `order` reports it: NoLocalRecording when there is none, and
// OrderNotYetKnown while its place is still being taken (it is then newer
// than any recording already placed).
inline constexpr std::uint64_t NoLocalRecording = 0;
inline constexpr std::uint64_t OrderNotYetKnown = UINT64_MAX;

struct RecordingFleetHooks {
  // A new publication of the fetch of `key`, or none when it is not shared.
  // It holds two references: the fetch's, given back by `end`, and the
  // Recording's, given back by `drop` when the Recording is freed.
  RecordingPublication* (*begin)(const char* key) = nullptr;
  // The bytes the fetch has just stored locally, in order. Never blocks.
  void (*write)(RecordingPublication* publication, const platform::WritePiece* pieces,
                int count) = nullptr;
  // The fetch's end: `whole` when the Recording completed with its whole
  // response, false when it ended incomplete. Gives back the fetch's
  // reference. Never blocks.
  void (*end)(RecordingPublication* publication, bool whole) = nullptr;
  // Gives back the Recording's reference. Under the table lock.
  void (*drop)(RecordingPublication* publication) = nullptr;
  // The place of a local Recording's publication (none: NoLocalRecording is
  // never returned for one; OrderNotYetKnown while pending). Under the lock.
  std::uint64_t (*order)(const RecordingPublication* publication) = nullptr;

  // The newest recording of exactly `key` made elsewhere that starts after
  // `localOrder` (NoLocalRecording: after nothing) and can be replayed whole
  // or followed, or none. Bounded in time (under a second); a replay waits
  // for it only ReplayFleetAnswerMilliseconds (recording_table.h) and then
  // goes on without it.
  RemoteRecording* (*findNewer)(const char* key, std::uint64_t localOrder) = nullptr;
  // As ReadRecording: bytes read, 0 when nothing new came within a short
  // wait (at most about 100 ms, so the caller need not pause), -1 at the end
  // or when the recording can no longer be read.
  int (*read)(RemoteRecording* remote, char* buffer, int size) = nullptr;
  // Gives the remote recording back.
  void (*release)(RemoteRecording* remote) = nullptr;
};

}  // namespace inetproxy
