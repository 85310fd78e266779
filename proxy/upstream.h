// The connection to whoever answers a Fetch request (the upstream proxy or
// the origin server), and the signed HTML error page the proxy answers with
// when it cannot get one.
//
// Owns: nothing beyond the connection's serverSocket.
// Threads: only the thread that owns the connection; lookups and connects
// block that thread alone.
// Failures: ConnectUpstream returns 0 after the error page has been queued
// and flushed; SendErrorPage returns FlushToClient's result.
#pragma once

#include "proxy/connection.h"

namespace inetproxy {

// 1 when serverSocket is open and connected, now or earlier.
int ConnectUpstream(Connection* connection);

// Builds the error page for the current target with the message and the
// detail (all three HTML-escaped), passes it through AppendResponse and
// flushes the client queue.
int SendErrorPage(Connection* connection, const char* message, const char* detail);

}  // namespace inetproxy
