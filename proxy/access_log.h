// The access log: one line per response on either port and per tunnel,
// written by a thread of its own so that no relay ever waits for the disk.
//
// A line has ten fields separated by blanks, squid's native log
// (AccessLogFormat::Squid, the default), so that the tools that read that
// format read this one:
//   <end time: seconds.milliseconds since 1970> <duration ms, right-aligned
//   in 6> <client address> <result>/<status> <bytes sent to the client>
//   <method> <target> - <hierarchy>/<server address> <content type>
// for example
//   1781654400.123     12 127.0.0.1 TCP_MISS/200 5120 GET http://example.test/ -
//   HIER_DIRECT/192.0.2.7 text/html
// The result is squid's word for what happened: TCP_MISS for a fetch,
// TCP_HIT for a replay that played a recording (TCP_MISS for one that found
// none), TCP_TUNNEL for a tunnel, TCP_DENIED for a client refused when
// accepted; a response cut short adds _TIMEDOUT after a time limit, else
// _ABORTED. The hierarchy is HIER_DIRECT with the origin's address, or
// FIRSTUP_PARENT with the upstream proxy's (-P), when a server was
// connected for the response, else HIER_NONE/-. The content type is the
// final head's Content-Type value ("-" without one). Without a request line
// the method is squid's NONE and the target error:invalid-request, or for
// a refusal whose request line had not arrived yet
// error:transaction-end-before-headers. The eighth field is
// squid's user identity, which this proxy never knows. This layout carries
// no recording.
//
// The extended format (AccessLogFormat::Extended) keeps this proxy's own
// nine fields with its recordings and end reasons:
//   <end time> <duration> <client address> <kind>/<status> <bytes sent>
//   <method> <target> <recording identifier> <reason>
// for example
//   1781654400.123     12 127.0.0.1 fetch/200 5120 GET http://example.test/ 3f -
// kind is fetch, replay or tunnel; the recording identifier is
// FormatRecordingId's (recording/segment_store.h), "-" for none (a tunnel, a
// response that went unrecorded).
//
// In both, a status that never came is 000; a field without a value is
// "-" (an unknown client address too); the reason is "-"
// for a response that ended as its framing said, else one word saying why it
// ended early (for example client-timeout, origin-timeout, client-stalled: a
// client that took nothing for the whole send limit, client-closed,
// origin-closed, stopped) or why a client was refused when accepted, with
// its page and no thread (proxy/listeners.h): refused (403: its address is
// not admitted), over-capacity (503: the connection cap was reached),
// no-descriptors (503: the process ran out of descriptors). A refusal has the
// method and the target of the request line that came with it, when it had
// arrived by the refusal. A duration of a million milliseconds or more
// simply takes more room. Bytes outside printable ASCII (0x21 to 0x7E) and
// '%' in the method, the target, the recording identifier, the reason and
// the content type are written as %XX (upper-case hex), so a line always
// splits into the same fields. No line ever holds the signing key: nothing a
// line is made of (the request line's method and target, addresses, counts,
// identifiers, reasons) carries it.
//
// The file is opened for appending (created mode 0640, less the creation
// mask); "-" is standard output. Lines are formatted on the caller's thread
// and queued in memory, at most AccessLogQueueLines lines or
// AccessLogQueueBytes bytes; the writer thread writes what is queued in
// order. A line that finds the queue full is dropped and counted, never
// waited for. ReopenAccessLog (after logrotate renamed the file) makes the
// writer close the file and open it again at its path, so the lines that
// follow go to the new file.
//
// Owns: the log file, its queue and its writer thread. The state they share
// lives as long as its last user: the object, the writer thread (which may
// still be leaving when the close returns) and a reopen request handed to
// the reopen-signal thread, which lives as long as the process.
// Threads: Open and Close from the start and the stop (not at once); Log,
// Reopen and Enabled from any thread. The service owns the one log of the
// process and lends it through ProxyContext::accessLog.
// Failures: Open returns false after event 107, with LastError()
// set, when the file cannot be opened. Later losses come in episodes: lines
// dropped for a full queue, or lost to failed writes (or to a reopen that
// failed, until an open succeeds again), are counted, and each episode is
// reported once, as event 107 "Access log <path>: <n> lines lost (errno =
// <e>)" ("(queue full)" when no write failed), when writing succeeds again,
// when the log closes, or once it has lasted the episode limit (a minute,
// AccessLogSeams).
// A write that stops within a line is completed by a line end before the
// next lines, so only that line is cut. A close that fails is reported
// (event 107, "Access log <path>: close failed (errno = <e>)"). Lines logged while no log is open
// (before the start, after the stop) are not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/net.h"

namespace inetproxy {

enum class AccessKind : std::uint8_t { Fetch, Replay, Tunnel };

// The layout of the lines: squid's native one (the default, -Lsquid) or
// this proxy's own with the recording and the end reason (-Lextended).
enum class AccessLogFormat : std::uint8_t { Squid, Extended };

struct AccessRecord {
  // RFC 5952 text in the line; family None: unknown ("-").
  platform::IpAddress clientAddress;
  AccessKind kind = AccessKind::Fetch;
  int status = 0;  // 0: no status reached the client
  std::int64_t bytesSent = 0;
  std::int64_t durationMilliseconds = 0;
  const char* method = nullptr;         // nullptr: "-"
  const char* target = nullptr;         // nullptr: "-"
  const char* recordingName = nullptr;  // nullptr: "-"
  const char* reason = nullptr;         // nullptr: "-"
  const char* contentType = nullptr;    // nullptr: "-"
  // The server connected for the response; family None: none was.
  platform::IpAddress serverAddress;
  // That server is the upstream proxy (-P), not the origin.
  bool throughUpstream = false;
};

// The most lines, and bytes, the queue holds before lines are dropped.
inline constexpr int AccessLogQueueLines = 4096;
inline constexpr std::size_t AccessLogQueueBytes = 1024 * 1024;

// The line of a record that ended at endMilliseconds (calendar clock, since
// 1970), with its line end. Throws std::bad_alloc when no memory can be had.
std::string FormatAccessLine(const AccessRecord& record, std::int64_t endMilliseconds,
                             AccessLogFormat format = AccessLogFormat::Squid);
// Squid's result word of a record (TCP_MISS, TCP_HIT_ABORTED, ...).
std::string SquidResult(const AccessRecord& record);

// What the writer writes with: platform::AppendToFile unless a test
// replaces it.
using AccessLogWriteFunction = std::size_t (*)(platform::FileHandle file, const char* bytes,
                                               std::size_t n);

// The writer's test seams, fixed for the life of a log; the defaults are the
// production ones.
struct AccessLogSeams {
  // How long an episode of lost lines may last before it is reported and a
  // new one begins: a minute, unless a test shortens it.
  int episodeMilliseconds = 60 * 1000;
  AccessLogWriteFunction write = platform::AppendToFile;
};

class AccessLog {
 public:
  explicit AccessLog(AccessLogSeams seams = AccessLogSeams{});
  // Closes the log (as Close).
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Opens the log at `path` ("-": standard output) in the format and starts
  // its writer; true at once when the path is empty (no log) or the log is
  // open already.
  bool Open(const char* path, AccessLogFormat format = AccessLogFormat::Squid);
  // Whether the log is open: callers skip gathering a record without one.
  bool Enabled() const;
  // Formats the record's line, ending now, and queues it; never blocks on
  // the disk. Does nothing while the log is not open.
  void Log(const AccessRecord& record);
  // Asks the writer to close the file and open it again at its path (after
  // a rotation); returns at once. Nothing for standard output or while the
  // log is not open.
  void Reopen();
  // Writes out what is queued, reports an open episode, closes the file and
  // ends the writer; returns once it has. Nothing while the log is not open.
  void Close();
  // Lines lost since the object was made, dropped or failed to write
  // (monotonic; the admin listener's metrics).
  std::int64_t LinesLost() const;
  // Reopen as a function that keeps the log's state alive, for a caller
  // that may outlive the object (the reopen-signal thread); once the object
  // is gone the log is closed and the call does nothing.
  std::function<void()> ReopenRequest() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace inetproxy
