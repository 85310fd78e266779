// The connection to whoever answers a Fetch request (the upstream proxy or
// the origin server), and the signed HTML error page the proxy answers with
// when it cannot get one.
//
// Owns: nothing beyond the connection's serverSocket.
// Threads: only the thread that owns the connection; lookups and connects
// block that thread alone.
// Failures: ConnectUpstream returns 0 after the error page has been queued
// and flushed; SendErrorPage returns FlushToClient's result. Every page ends
// its connection: the callers end the relay once it has gone out.
#pragma once

#include "proxy/connection.h"

namespace inetproxy {

// 1 when serverSocket is open and connected, now or earlier.
int ConnectUpstream(Connection* connection);

// The status of each page says what happened, so that a client (`curl -f`,
// a browser, a script) does not take the page for the content it asked for.
inline constexpr char StatusBadRequest[] = "400 Bad Request";  // no host to ask
inline constexpr char StatusNotFound[] = "404 Not Found";      // a replay with nothing to play
inline constexpr char StatusNotImplemented[] = "501 Not Implemented";  // CONNECT: no tunnels
inline constexpr char StatusBadGateway[] = "502 Bad Gateway";  // lookup or connection failed

// Builds the error page for the current target with the status ("code
// reason", unescaped), the message and the detail (all three HTML-escaped),
// passes it through AppendResponse and flushes the client queue. The page
// is the current request's response in the access log (proxy/response_log.h);
// a flush that fails notes the client's departure as the connection's
// end reason.
int SendErrorPage(Connection* connection, const char* status, const char* message,
                  const char* detail);

}  // namespace inetproxy
