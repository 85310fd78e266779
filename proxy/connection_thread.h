// The connection thread: waits for the first request, starts it, runs the
// relay of the connection's mode (proxy/relay.h), then flushes and releases
// the connection; the request start and keep-alive rule shared by both
// relays.
//
// Owns: the Connection handed to ConnectionThread, from its start to its end;
// each thread's receive buffers live on its own stack.
// Threads: each function runs on the thread that owns the connection.
// Failures: as documented per operation; nothing is written to the event log
// for one client's trouble, which becomes the error page or a closed
// connection.
#pragma once

#include <cstdint>

#include "base/owned_text.h"
#include "proxy/connection.h"

namespace inetproxy {

// Most bytes collected for a request head (a first request line, or a
// header block) without its end before the connection ends without a
// response.
inline constexpr int FirstRequestLimit = 64 * 1024;

// The thread routine; takes ownership of a heap-allocated Connection.
void ConnectionThread(void* connection);

// 1 when a first request's header block was complete and the request was
// started (StartRequest); 0 when the connection is to end, without a
// request or after the page that refused it.
int ReadFirstRequest(Connection* connection);

// The key of a request's recordings: its method, one blank and its target,
// both exactly as they stood in the request line ("GET http://h/a"). The
// method belongs to it because the same target answers differently to
// each: a HEAD response has no body, a POST's depends on what was posted.
// None when no memory can be had.
OwnedText RecordingKey(const char* method, const char* target);

// The host and port a request names: an absolute target's, else its Host
// field's (any letter case, trimmed; a value ending in ':' and digits is
// split), read from the n bytes of its header block. None without either.
OwnedText RequestHost(const char* target, const char* block, int n, std::uint16_t* port);

enum class RequestStep : std::uint8_t {
  Waiting,  // every complete request is on its way or waits its turn
  End,      // the connection is to end (a page may have gone out)
};

// Fetch mode: frames the client's bytes held at the end of toServer
// (RFC 9112 sections 3 and 6). A complete head is judged at the front of the
// queue: refused with 400 (smuggling shapes, a NUL, bare CR or LF), 501 for
// CONNECT, else released to the server (rewritten from absolute form when
// there is no upstream proxy) together with its body as it passes. The first
// becomes the current request; later ones for the same server wait in
// `pending` for their responses, and one for another server, or a refusal,
// waits until the current response has ended.
RequestStep FrameRequests(Connection* connection);

// Replay mode: once the current response has gone out, takes the next
// complete request from the client's bytes (dropping them, a body as it
// passes) and starts it: a lookup of its recording, whose failure has sent
// the 404 page. Refusals as in FrameRequests.
RequestStep FrameReplayRequest(Connection* connection);

// Called by the response intake when the current response has ended as its
// framing says: owes its access log line once its bytes have gone
// (proxy/response_log.h), completes its recording, applies the keep-alive
// rule, and makes the next pending request current with a recording of its
// own.
void EndResponse(Connection* connection);
// Resets the response state for the current request and, in Fetch mode,
// attaches a new recording under its key.
void BeginResponse(Connection* connection);

// Switches the connection to a new request and attaches a recording, under
// RecordingKey(method, target). 1 when one is attached, 0 when not (the
// error page has then been sent, except in Fetch mode, where the fetch goes
// on unrecorded).
int StartRequest(Connection* connection, const char* method, OwnedText target, OwnedText host,
                 std::uint16_t port, int keepAlive);

}  // namespace inetproxy
