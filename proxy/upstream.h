// The connection to whoever answers a Fetch request (the upstream proxy or
// the origin server), and the signed HTML error page the proxy answers with
// when it cannot get one.
//
// Owns: nothing beyond the connection's serverSocket.
// Threads: only the thread that owns the connection; lookups and connects
// block that thread alone.
// Failures: ConnectUpstream returns 0 after the error page has been queued
// and flushed (a connect that timed out gives 504, any other failure 502);
// SendErrorPage returns FlushToClient's result; QueueErrorPage 0 when no
// memory for the page could be had. Every page ends its connection: the
// callers end the relay once it has gone out.
#pragma once

#include "proxy/connection.h"

namespace inetproxy {

// 1 when serverSocket is open and connected, now or earlier. The host (the
// upstream proxy's, else the request's) is an address literal, used as it
// is, or a name that the system resolver turns into addresses of both
// families; they are tried in the resolver's order until one connects. The
// lookup and the connects together are given up after the origin time
// limit (proxySettings.originTimeoutSeconds), with the 504 page and
// endReason "origin-timeout". A target that is one of this proxy's own
// listeners gets the 508 page and no connect. Every server socket has
// TCP_NODELAY.
int ConnectUpstream(Connection* connection);

// The name of whoever answers the current request: the upstream proxy's, or
// the request's host ("" without one). For the texts of error pages.
const char* ServerName(const Connection* connection);

// The status of each page says what happened, so that a client (`curl -f`,
// a browser, a script) does not take the page for the content it asked for.
inline constexpr char StatusBadRequest[] = "400 Bad Request";  // no host to ask
// A client outside the admitted networks, or a tunnel to a port not allowed.
inline constexpr char StatusForbidden[] = "403 Forbidden";
inline constexpr char StatusNotFound[] = "404 Not Found";  // a replay with nothing to play
// A request target longer than the proxy reads.
inline constexpr char StatusUriTooLong[] = "414 URI Too Long";
// A header block with more lines, or longer lines, than the proxy reads.
inline constexpr char StatusHeaderFieldsTooLarge[] = "431 Request Header Fields Too Large";
// CONNECT where no tunnel is offered (the replay port, or no -C option).
inline constexpr char StatusNotImplemented[] = "501 Not Implemented";
inline constexpr char StatusBadGateway[] = "502 Bad Gateway";  // lookup or connection failed
// No connection can be served now: the cap is reached, or descriptors ran out.
inline constexpr char StatusServiceUnavailable[] = "503 Service Unavailable";
// The server did not answer within the origin time limit (its connect, or
// its response).
inline constexpr char StatusGatewayTimeout[] = "504 Gateway Timeout";
// A request whose HTTP major version is not 1.
inline constexpr char StatusVersionNotSupported[] = "505 HTTP Version Not Supported";
// A request that already passed this proxy, or names one of its own ports:
// forwarding it would reach the proxy itself again.
inline constexpr char StatusLoopDetected[] = "508 Loop Detected";

// Builds the error page for the current target with the status ("code
// reason", unescaped), the message and the detail (all three HTML-escaped)
// and passes it through AppendResponse, which signs it: a response of its
// own, queued behind whatever the client queue held. 1 when the page was
// queued; nothing is sent.
int QueueErrorPage(Connection* connection, const char* status, const char* message,
                   const char* detail);

// QueueErrorPage, then the page ends the response and the client queue is
// flushed. The page is the current request's response in the access log
// (proxy/response_log.h); a flush that fails notes the client's departure
// as the connection's end reason.
int SendErrorPage(Connection* connection, const char* status, const char* message,
                  const char* detail);

}  // namespace inetproxy
