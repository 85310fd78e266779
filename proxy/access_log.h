// The access log: one line per response on either port and per tunnel,
// written by a thread of its own so that no relay ever waits for the disk.
//
// A line, fields separated by blanks, in the order of squid's native log so
// that the tools that read that format read this one:
//   <end time: seconds.milliseconds since 1970> <duration ms, right-aligned
//   in 6> <client address> <kind>/<status> <bytes sent to the client>
//   <method> <target> <recording file name> <reason>
// for example
//   1781654400.123     12 127.0.0.1 fetch/200 5120 GET http://example.test/ QV2a1b2c3 -
// kind is fetch, replay or tunnel; a status that never came is 000; a field
// without a value is "-"; the reason is "-" for a response that ended as its
// framing said, else one word saying why it ended early (for example
// client-timeout, origin-timeout, client-stalled: a client that took
// nothing for the whole send limit, client-closed, origin-closed, stopped) or
// why a client was refused when accepted, with its page and no thread
// (proxy/listeners.h): refused (403: its address is not admitted),
// over-capacity (503: the connection cap was reached), no-descriptors (503:
// the process ran out of descriptors). A refusal has no method and no
// target.
// Bytes outside printable ASCII, blanks and '%' in the method and target are
// written as %XX, so a line always splits into the same fields. No line ever
// holds the signing key.
//
// Owns: the log file and its writer thread.
// Threads: OpenAccessLog and CloseAccessLog from the start and the stop;
// LogAccess and ReopenAccessLog from any thread.
// Failures: OpenAccessLog returns false after event 107 when the file cannot
// be opened; later write failures are reported once per episode (event 107)
// and the lines of that episode are counted, not kept.
#pragma once

#include <cstdint>

namespace inetproxy {

enum class AccessKind : std::uint8_t { Fetch, Replay, Tunnel };

struct AccessRecord {
  std::uint32_t clientAddress = 0;  // host byte order
  AccessKind kind = AccessKind::Fetch;
  int status = 0;  // 0: no status reached the client
  std::int64_t bytesSent = 0;
  std::int64_t durationMilliseconds = 0;
  const char* method = nullptr;         // nullptr: "-"
  const char* target = nullptr;         // nullptr: "-"
  const char* recordingName = nullptr;  // nullptr: "-"
  const char* reason = nullptr;         // nullptr: "-"
};

// Opens the log named by the settings ("-": standard output) and starts its
// writer; true at once when no log is asked for.
bool OpenAccessLog(const char* path);
// Queues one line; never blocks on the disk. Does nothing without a log.
void LogAccess(const AccessRecord& record);
// Closes and opens the file again at its path (after a rotation).
void ReopenAccessLog();
// Writes out what is queued and closes the log.
void CloseAccessLog();

}  // namespace inetproxy
