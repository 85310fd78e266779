// The text of an event record as every backend writes it: the one
// standard-error line (FormatEventLine, platform/event_log.h) and its parts,
// which the Linux journal and syslog sinks also use. Internal to platform/.
//
// Owns: nothing. Threads: any thread. Failures: none.
#pragma once

#include <cstdint>
#include <string>

#include "platform/event_log.h"

namespace inetproxy::platform {

// "error", "warning" or "information".
const char* EventTypeWord(std::uint16_t type);
// The one insertion string shown, or nullptr when the record has none.
const char* EventFirstString(const EventRecord& record);
// The identifier's name, "" when none is given.
const char* EventRecordName(const EventRecord& record);
// "<id> <Name>[: <string>]", escaped: the part of a line after the type.
void AppendEventText(const EventRecord& record, std::string* out);

}  // namespace inetproxy::platform
