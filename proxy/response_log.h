// The access log's hooks in a connection's life: where each response
// begins, where it ends, when its bytes have gone to the client, and what is
// left when the connection ends. Each response on either port gets one line
// (proxy/access_log.h), error pages included.
//
// What a line counts:
// - bytes: the bytes of that response that went out on the client's
//   connection, as the proxy sent them: every header block (interim 1xx
//   blocks and their X-Sign lines included) and the body. They are told
//   apart by their position in the stream of bytes sent to the client, so
//   pipelined responses that leave in one send each get their own. A line
//   written at the connection's end (its response did not all go) counts
//   only what the client's system acknowledged: bytes still in the send
//   queue when the client left never reached it
//   (platform::UnacknowledgedBytes).
// - status: the final head's code (0, written 000, before one came or when
//   its status line was malformed); interim 1xx heads do not count.
// - duration: from the request's start (its head complete; for a request
//   that waited behind another, its arrival) to the line.
// - the line is written once the response's last byte has been sent; a
//   response not yet wholly sent when the connection ends gets its line
//   then, with the bytes sent so far and the reason. Complete requests that
//   still wait in the proxy for their turn when the connection ends (the
//   response before them ended it, or the connection ended first) get a
//   line with 000 and 0 bytes; they never reached a server.
// - the reason: "-" when the response ended as its framing said and went
//   out whole; otherwise the connection's endReason when set (client-timeout,
//   origin-timeout, ...), else one of client-closed (the client went away
//   or stopped taking bytes), origin-closed (the server closed or failed
//   within a response), stopped (the proxy stopped), recording-cut (a
//   replayed recording ended before its framing's end), unframed (a head
//   that never ended filled the queue), no-memory, bad-request (a later
//   request could not be read), unanswered (the connection ended before a
//   waiting request's turn), aborted (any other end). A response that ended
//   as framed and went out whole, after which its server sent bytes that
//   answer no request, says origin-extra-bytes (NoteServerExtraBytes).
//
// Owns: nothing beyond the connection's own fields.
// Threads: only the thread that owns the connection.
// Failures: none towards the caller; a response whose record cannot be kept
// until its bytes have gone is logged at once with what is known. Without
// an open access log every hook does nothing worth its name.
#pragma once

#include "proxy/access_log.h"
#include "proxy/connection.h"

namespace inetproxy {

// Whether the connection's access log (ProxyContext::accessLog) is open:
// callers skip what only a written line needs without one.
bool AccessLogOpen(const Connection* connection);
// Whether the connection's lines are gathered at all: for the access log,
// or for the admin listener's counters (proxy/metrics.h), which count each
// line's port, status class and reason.
bool LinesGathered(const Connection* connection);
// Counts the record's line and queues it in the connection's access log;
// nothing is written without one open.
void LogAccess(const Connection* connection, const AccessRecord& record);

// The reason of a line whose response a server followed with bytes that
// answer no request.
inline constexpr char ServerExtraBytesReason[] = "origin-extra-bytes";

// The current request's response begins where the next byte queued for the
// client will go (after the held bytes, which belong to it): status and
// recording name are reset and its line is owed.
void NoteResponseBegins(Connection* connection);
// A page about to replace what is held in the client queue is the current
// response (the current request's own, or a refused request's).
void NotePageBegins(Connection* connection);
// Copies the name of the recording just attached.
void NoteRecordingAttached(Connection* connection);
// Takes the Content-Type value of the current response's final header
// block (n bytes, without its separator).
void NoteFinalHead(Connection* connection, const char* block, int n);
// The current response has ended: as framed (reason nullptr) or cut short.
// Its line is written once its bytes have gone, or at the connection's end.
void FinishResponse(Connection* connection, const char* reason);
// The server sent bytes that belong to no response (with none open, or
// behind a response's framed end), which were dropped: the response they
// followed says origin-extra-bytes, on a line of its own when its line has
// already been written (status 000, 0 bytes, the same request and
// recording).
void NoteServerExtraBytes(Connection* connection);
// After a send: writes the lines of the ended responses whose bytes have all
// gone.
void LogDelivered(Connection* connection);
// The connection ends: writes a line for every response and request still
// owed one, with `reason` (nullptr: "aborted") for those cut short.
void LogConnectionEnd(Connection* connection, const char* reason);

// The current response's record as it stands: bytes sent since it began,
// duration until now, the connection's method, target and recording, the
// kind of its port. Those who log a response of their own (a tunnel) start
// from it.
AccessRecord CurrentResponseRecord(const Connection* connection);
// Writes the current response's line now (bytes sent so far), with the
// reason (nullptr: it ended as framed), under the kind given or the
// port's; nothing more is owed for it.
void LogResponse(Connection* connection, const char* reason);
void LogResponse(Connection* connection, const char* reason, AccessKind kind);

}  // namespace inetproxy
