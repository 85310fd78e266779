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

// The thread routine; takes ownership of a heap-allocated Connection. A
// Fetch connection whose CONNECT was accepted, first or after other
// requests, ends as a tunnel.
void ConnectionThread(void* connection);

// 1 when a first request's header block was complete and the request was
// started (StartRequest), or was a CONNECT that was accepted (the
// connection's `tunnel`); 0 when the connection is to end, without a
// request or after the page that refused it. The header block must be
// complete within the client time limit (proxySettings.clientTimeoutSeconds)
// from the accept; after it the connection ends without a response, with
// endReason "client-timeout".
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

// The host and port of a CONNECT target, "host:port" (RFC 9110 section
// 9.3.6): a host of its own, without blanks or a ':' outside brackets, and a
// port of 1 to 5 digits from 1 to 65535. False for anything else, which is
// no target to tunnel to: read leniently, "host:66979" would pass a check
// for 443 and reach another port than the one allowed. None in *host when
// no memory can be had (the result is then true).
bool ReadTunnelTarget(const char* target, OwnedText* host, std::uint16_t* port);

enum class RequestStep : std::uint8_t {
  Waiting,  // every complete request is on its way or waits its turn
  End,      // the connection is to end (a page may have gone out)
  // A CONNECT was accepted (Connection::tunnel): every response before it
  // has ended, and the connection goes on as a tunnel (TunnelRelay).
  Tunnel,
};

// Fetch mode: frames the client's bytes held at the end of toServer
// (RFC 9112 sections 3 and 6). A complete head is judged at the front of the
// queue once no response is open (the one before it has ended): refused with
// 400 (smuggling shapes, a NUL, bare CR or LF), else released to the server
// (rewritten from absolute form when there is no upstream proxy) together
// with its body as it passes, as the current request. Later requests wait,
// held and unsent, and are counted (Connection::pendingCount). A kept-alive
// server connection that sent bytes while no response was open, or whose
// last response said it carries no more, is closed before the next request,
// which connects anew. A CONNECT waits likewise and is then refused with
// 501 without tunnel ports, 400 for a target that is not host:port, 403 for
// a port not allowed, or else accepted: host, port, url and method become
// the tunnel's, and toServer keeps what the server is to get once connected
// (the head itself only when it goes to an upstream proxy, held bytes after
// it only until that proxy has accepted).
RequestStep FrameRequests(Connection* connection);
// Where the complete requests held at the end of a server queue begin,
// found by their framing (each head, then its body), at most
// PendingRequestLimit of them: their count. A head the proxy will refuse
// counts, and nothing after it; nothing counts while the request before is
// still in its body (`inBody`).
int HeldRequestStarts(const ByteQueue& queue, bool inBody, int starts[PendingRequestLimit]);

// Replay mode: once the current response has gone out, takes the next
// complete request from the client's bytes (dropping them, a body as it
// passes) and starts it: a lookup of its recording, whose failure has sent
// the 404 page. Refusals as in FrameRequests.
RequestStep FrameReplayRequest(Connection* connection);

// Called by the response intake when the current response has ended as its
// framing says: owes its access log line once its bytes have gone
// (proxy/response_log.h), completes its recording and applies the
// keep-alive rule; the next waiting request is started by FrameRequests.
void EndResponse(Connection* connection);

// Switches the connection to a new request and attaches a recording, under
// RecordingKey(method, target). 1 when one is attached, 0 when not (the
// error page has then been sent, except in Fetch mode, where the fetch goes
// on unrecorded).
int StartRequest(Connection* connection, const char* method, OwnedText target, OwnedText host,
                 std::uint16_t port, int keepAlive);

}  // namespace inetproxy
