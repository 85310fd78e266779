// Event reporting: one record per event under the source "Internet Proxy"
// (serviceName), identifiers 100 to 108. Diagnostics of every subsystem go
// through LogMessage as event 107.
//
// Owns: the process-wide serviceName; each call opens and closes its own
// event source.
// Threads: any thread, at any time, without a lock.
// Failures: none towards the caller; a record that cannot be written is lost
// and the caller goes on.
#pragma once

#include <cstdint>

namespace inetproxy {

// "Internet Proxy": display name, service key, event source and the name of
// the control handler. Written once by the service object's constructor
// (host/service_host.h), read-only afterwards.
extern char serviceName[64];

inline constexpr std::uint16_t EventlogErrorType = 1;
inline constexpr std::uint16_t EventlogInformationType = 4;

enum EventIdentifier : std::uint32_t {
  EventInstalled = 100,
  EventRemoved = 101,
  EventNotRemoved = 102,
  EventNoControlHandler = 103,
  EventInitFailed = 104,
  EventStarted = 105,
  EventBadRequest = 106,
  EventMessage = 107,
  EventStopped = 108,
};

// The identifier's name ("EventStarted"), or "Event" for an unknown one.
const char* EventName(std::uint32_t identifier);

// Writes one record with up to three insertion strings; the strings given
// occupy the first slots in order.
void ReportServiceEvent(std::uint16_t type, std::uint32_t identifier, const char* first = nullptr,
                        const char* second = nullptr, const char* third = nullptr);

// The longest text LogMessage keeps; longer texts are cut to this many bytes.
inline constexpr int LogMessageLimit = 1023;

// Formats a diagnostic (printf conventions) and writes it as event 107,
// error type, cut to its first 1023 characters.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace inetproxy
