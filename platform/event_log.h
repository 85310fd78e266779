// Where event records go: the systemd journal, syslog or standard error,
// chosen by INTERNET_PROXY_EVENT_LOG (journal | syslog | stderr); without it
// the journal when its socket exists, else syslog when /dev/log exists, else
// standard error, so that no record vanishes on a bare machine. On Windows
// the Application event log (the executable's message table renders the
// records), or standard error with INTERNET_PROXY_EVENT_LOG=stderr.
//
// Owns: the open sink of an EventSource.
// Threads: any thread; each caller uses its own EventSource.
// Failures: OpenEventSource gives nullptr and WriteEvent false; the callers
// (base/events.h) ignore both, as reporting never fails towards them.
#pragma once

#include <cstdint>
#include <string>

namespace inetproxy::platform {

// Event types in the numbering of the event log.
inline constexpr std::uint16_t EventErrorType = 1;
inline constexpr std::uint16_t EventInformationType = 4;

struct EventRecord {
  std::uint16_t type = EventInformationType;
  std::uint32_t identifier = 0;
  const char* name = "";                 // the identifier's name, e.g. "EventMessage"
  const char* const* strings = nullptr;  // insertion strings
  int stringCount = 0;
};

struct EventSource;

EventSource* OpenEventSource(const char* sourceName);
bool WriteEvent(EventSource* source, const EventRecord& record);
void CloseEventSource(EventSource* source);

// Formats the one standard-error line of a record:
// "<source>: <error|information> <id> <name>[: <string>]" with control bytes
// (and backslashes) of the string written as \xHH, and no line end.
void FormatEventLine(const char* sourceName, const EventRecord& record, std::string* line);

// Tests may observe every record written, whatever the sink; nullptr ends it.
using EventObserver = void (*)(const char* sourceName, const EventRecord& record);
void SetEventObserverForTesting(EventObserver observer);

}  // namespace inetproxy::platform
