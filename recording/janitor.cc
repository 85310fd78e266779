// The janitor: one sweep a second over the idle Recordings.
#include "recording/janitor.h"

#include <cstdint>

#include "base/stop.h"
#include "recording/recording_context.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"

namespace inetproxy {

int JanitorSweep(std::int64_t now) {
  // The expired Recordings leave the table under the lock; the hold's
  // release deletes their files after letting the lock go.
  TableHold hold;
  // Before the store is in service and after the stop there is nothing to
  // sweep.
  if (!hold.InService()) return 0;
  return RemoveExpired(now);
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
