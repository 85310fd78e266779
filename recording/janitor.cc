// The janitor: one sweep a second over the idle Recordings.
#include "recording/janitor.h"

#include <cstdint>

#include "base/stop.h"
#include "recording/recording_context.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"

namespace inetproxy {

int JanitorSweep(std::int64_t now) {
  int removed = 0;
  {
    // The expired Recordings leave the table under the lock, their stored
    // recordings expired with them; at the store's cap the oldest complete
    // ones nobody uses follow.
    TableHold hold;
    // Before the store is in service and after the stop there is nothing to
    // sweep.
    if (!hold.InService()) return 0;
    removed = RemoveExpired(now);
    EvictForRoom(CurrentSegmentStore());
  }
  // The holes and deletions of the space freed, outside the lock.
  TidyRecordingStores();
  return removed;
}

void Janitor(void* /*unused*/) {
  // `running` is clear both while the service starts and after it stops;
  // only having seen it set tells the two apart. A closed table also means
  // a stop, even one that came before this thread ever saw `running` set.
  bool sawRunning = false;
  for (;;) {
    if (running.load() != 0) sawRunning = true;
    CurrentRecordingContext().clock.sleepMilliseconds(1000);
    JanitorSweep(CurrentRecordingContext().clock.nowSeconds());
    if (running.load() != 0) {
      sawRunning = true;
    } else if (sawRunning || RecordingTableClosed()) {
      return;
    }
  }
}

}  // namespace inetproxy
