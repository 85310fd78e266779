// What the three relays of a connection (fetch, replay, tunnel: their passes
// are in proxy/live_connection.cc) share in each pass: the peer waits that
// become the connection's timer, the tunnel's access-log line, the handling
// of receive failures and response pieces.
//
// Owns: nothing; each operation works on the Connection it is given.
// Threads: only the loop that owns the connection.
// Failures: none reported; a client's or a server's trouble ends that
// connection alone.
#pragma once

#include <cstdint>

#include "proxy/connection.h"

namespace inetproxy {

// Writes a tunnel's access-log line: kind tunnel, the status of the last
// head the client was sent (connection->response.status: 200, a refusal's,
// an upstream proxy's), the bytes sent to the client, CONNECT and the
// target (url), no recording, and the reason: nullptr when both sides ended
// in order (or a page refused the tunnel), else one word, which also
// becomes the connection's endReason.
void LogTunnel(Connection* connection, std::int64_t durationMilliseconds, const char* reason);

// The time limits of a relay. No relay waits on a peer for ever:
// - the client (proxySettings.clientTimeoutSeconds): between requests on a
//   kept-alive connection (no response open, none pending, nothing queued
//   for the client; a next head that has begun to arrive does not stop it)
//   and, on the fetch port, in the middle of a request body of which
//   nothing is left to send, the client's next byte must come within it;
//   counted from its last byte, or from when the relay began to wait;
// - the server (proxySettings.originTimeoutSeconds, fetch port): while a
//   response is open and the relay reads the server, a byte must move to or
//   from the server within it; the wait on a client that owes request body
//   bytes is the client's, not the server's. After a protocol switch this
//   makes it an idle limit on the connection both ways;
// - a client that takes nothing while bytes wait for it
//   (ProxyContext::writableWaitMilliseconds, as at the final flush): the relay does not
//   read the server meanwhile, so neither limit above runs for it.
// - a request head (proxySettings.clientTimeoutSeconds again, as nginx's
//   client_header_timeout): once the connection is idle (nothing open,
//   pending or queued for the client) and a next head has begun, the whole
//   head must be there within the limit, however its bytes trickle
//   (HeadArriving); the first request's head is bounded from the accept
//   (proxy/live_connection.h);
// A limit that passes ends the connection with endReason "client-timeout",
// "origin-timeout" or "client-stalled".
//
// One such wait: it runs while the relay needs the peer to act and begins
// anew when the peer acts or the relay stops needing it.
struct PeerWait {
  std::int64_t limitMilliseconds = 0;  // 0: no limit
  std::int64_t since = 0;              // SteadyMilliseconds when it began
  bool running = false;
};
// A wait with a limit in seconds (0: none), not yet running.
PeerWait PeerWaitOfSeconds(int seconds);
// Once a pass, before its wait: whether the relay needs the peer now.
void TrackPeerWait(PeerWait* wait, bool needed, std::int64_t now);
// The peer moved a byte: the wait begins anew.
void PeerActed(PeerWait* wait, std::int64_t now);
// True when the wait runs and has lasted its whole limit.
bool PeerWaitExpired(const PeerWait& wait, std::int64_t now);
// A pass's wait, shortened so that it ends when the limit does (at least
// 1 ms, so that no pass spins), which keeps a short limit exact to within
// a fraction of a second.
int BoundPassWait(int milliseconds, const PeerWait& wait, std::int64_t now);
// True while the connection is idle and the client's next request head has
// begun without being complete (and could still be read).
bool HeadArriving(const Connection* connection);
// A receive error outside the connection-lost set that comes back this many
// times in a row ends that side, so that no loop spins on it.
inline constexpr int RepeatedReceiveErrorLimit = 100;

// After a failed receive: true when it ends its side, a lost connection or
// a TLS session's failure (EPROTO) at once, EAGAIN never (a TLS session's
// wait for the rest of a record), any other error once it has repeated too
// often (counted in
// *repeatedErrors, which a successful receive sets back to 0).
bool ReceiveFailureEnds(int* repeatedErrors);
// Hands a response piece to AppendResponse; false when it could not be
// queued, in which case the response ends rather than reach the client with
// a hole in it.
bool QueueResponsePiece(Connection* connection, const char* piece, int n);
// True when the client queue is full of held bytes, a head without its end:
// it can never be signed, so the response is finished and leaves unsigned
// at the flush instead of a relay passing without pause.
bool FullQueueWithoutHeader(const Connection* connection);

}  // namespace inetproxy
