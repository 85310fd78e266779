// The publisher: hands every recording a fetch makes to the fleet's Redis
// without ever making the fetch wait. The fetch's hooks (recording/
// recording_hooks.h) put its start, its bytes (in pieces of at most 64 KiB)
// and its end on a queue bounded in bytes and entries; one thread of its
// own, owning the one Redis connection it publishes through, drains it.
//
// A recording stays local-only, and its remote copy (if begun) is deleted
// so that no remote replay takes it for whole, when it grows past the share
// limit, when the queue has no room for its bytes, or when Redis cannot be
// reached. Each episode of an unreachable Redis is one event 107, and so is
// its end; the same for an episode of a full queue. While Redis cannot be
// reached the thread tries to connect once a second.
//
// Small responses: a start is held back up to a quarter of a second (and
// 4 MiB of pieces in all) for its response's end; a response that ends
// meanwhile with at most 64 KiB goes out as one state value that holds it
// (fleet/fleet_keys.h), without a stream.
//
// Leases: a shared recording whose fetch still runs has a lease in Redis
// (its keys' lifetime), which the thread renews every third of it, bytes
// or not; one it finds lapsed becomes local-only. So a member that dies
// leaves nothing running for longer than the lease.
//
// Sequence: each recording's place in the fleet's start order is taken when
// the publisher begins publishing it: one script takes the batch's places
// from the counter, never below the highest place in each one's key index
// nor the highest this member has seen, so that places grow across a Redis
// restarted empty (each member raises the counter again once it finds its
// connection closed, which it looks for at least once a second). One that
// is never published takes the highest place the member has seen, so that
// replays order it among the others all the same.
//
// A closed connection found before a batch is sent, or by the batch's
// first command, is replaced at once and the batch goes through the new
// one: only a connection that fails again, or a Redis that does not answer
// within the time limit, makes the batch's recordings local-only.
//
// Locks: the queue's one lock (queueLock in publisher.cc) guards the queue
// and the episode flags. The store calls the hooks without the table lock,
// and `drop` and `order` (called under it) take no lock; so the two locks
// are never held together.
// Owns: the queue, its entries and their references to publications, the
// thread and its connection.
// Threads: the hooks on fetch threads; Start/Stop on the main thread.
// Failures: StartPublisher returns false when no thread can be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fleet/fleet_keys.h"
#include "fleet/redis_connection.h"
#include "platform/files.h"
#include "recording/recording_hooks.h"

namespace inetproxy {

struct PublisherSettings {
  RedisEndpoint endpoint;
  // Responses longer than this stay local-only.
  std::int64_t shareLimit = 64 * 1024 * 1024;
  // How long a completed recording lives in Redis (FleetCompletedLifetime-
  // Milliseconds unless -e says otherwise); its key's index outlives it
  // (FleetIndexLifetime).
  std::int64_t completedLifetimeMilliseconds = FleetCompletedLifetimeMilliseconds;
  // The queue's bounds: the bytes it holds, and its pieces. Starts and ends
  // are not counted: each fetch queues at most one of each, so the
  // connection cap bounds them.
  std::size_t queueByteLimit = 32 * 1024 * 1024;
  int queuePieceLimit = 8192;
  // The lease of a running recording and how often it is renewed
  // (fleet/fleet_keys.h).
  int leaseMilliseconds = FleetLeaseMilliseconds;
  int leaseRenewalMilliseconds = FleetLeaseRenewalMilliseconds;
};

// Starts the thread. Once per process.
bool StartPublisher(const PublisherSettings& settings);
// The stop: the queue is dropped (what it held stays local), the thread ends
// on its own within its current command's time limit. Nobody waits for it.
void StopPublisher();

// What the publisher counts, for the admin listener's metrics; false when
// it never started. Any thread (takes the queue's lock).
struct PublisherStatistics {
  std::int64_t queuedPieces = 0;
  std::int64_t queuedBytes = 0;
  std::uint64_t piecesDropped = 0;
  std::uint64_t outages = 0;
};
bool ReadPublisherStatistics(PublisherStatistics* statistics);

// The hooks (recording/recording_hooks.h).
RecordingPublication* BeginPublication(const char* key);
void WritePublication(RecordingPublication* publication, const platform::WritePiece* pieces,
                      int count);
void EndPublication(RecordingPublication* publication, bool whole);
void DropPublication(RecordingPublication* publication);
std::uint64_t PublicationOrder(const RecordingPublication* publication);

}  // namespace inetproxy
