// The store's context: the clock it reads, the seams tests stop an access
// at or make a segment's write fail with, and the sharer's hooks, in one
// record instead of four globals. The service fills one (the fleet its
// hooks, fleet/fleet.h) and gives it to the store before the store opens
// (UseRecordingContext); a test gives its own, with a scripted clock or
// seams, for its scope. Without one the store reads the production defaults.
//
// Owns: nothing; the store holds a pointer to the record, whose owner keeps
// it alive while the store may read it (the service: to the process end; a
// test: while no access, lookup or janitor sweep runs).
// Threads: read from any thread without a lock: a context is filled before
// it is given, and changed or replaced only while no connection uses the
// store.
// Failures: none.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "platform/thread.h"
#include "recording/recording_hooks.h"
#include "recording/recording_table.h"

namespace inetproxy {

// The clock of the store: calendar seconds for completedAt and the janitor,
// and the janitor's pause. Tests replace both.
struct RecordingClock {
  std::int64_t (*nowSeconds)() = &platform::NowSeconds;
  void (*sleepMilliseconds)(int milliseconds) = &platform::SleepMilliseconds;
};

// Seams for tests that must stop an access at a chosen point, to make an
// interleaving with another thread certain. Each runs, when set, on the
// thread of the access, without the table lock; none is set in the product.
struct RecordingAccessSeams {
  // After a write's bytes reached the segment store, before the
  // Recording's length is published.
  void (*afterWriteStored)(RecordingUse* use) = nullptr;
  // After a read's look at the closed mark, before it reads the segment.
  void (*beforeReadingFile)(RecordingUse* use) = nullptr;
};

// Seams of the segment store (recording/segment_store.h), for tests that
// must make a write into a segment fail: each runs, when set, on the
// writer's thread without any lock; none is set in the product.
struct SegmentSeams {
  // Stands in for platform::WriteAtGathered for every write into a segment,
  // with the same contract (the bytes it stored, LastError when fewer).
  std::int64_t (*writeAtGathered)(platform::FileHandle file, const platform::WritePiece* pieces,
                                  int count, std::int64_t offset) = nullptr;
};

struct RecordingContext {
  RecordingClock clock;
  // Seconds after completion before the janitor may remove a Recording
  // (-e). Set before the store is put in service: the janitor reads it only
  // in a sweep of a table in service, under the table lock.
  std::int64_t lifetimeSeconds = RecordingLifetimeSeconds;
  RecordingAccessSeams accessSeams;
  SegmentSeams segmentSeams;
  // Empty unless a sharer filled them at the start.
  RecordingFleetHooks fleetHooks;
};

// The context the store reads from now on; nullptr: the production
// defaults. Given while no connection uses the store; it must stay alive
// until it is replaced.
void UseRecordingContext(const RecordingContext* context);
// The context in use (never none).
const RecordingContext& CurrentRecordingContext();

}  // namespace inetproxy
