// The connection to whoever answers a Fetch request (the upstream proxy or
// the origin server), and the signed HTML error page the proxy answers with
// when it cannot get one.
//
// Owns: nothing beyond the connection's serverSocket.
// Threads: only the loop that owns the connection; nothing here waits (the
// lookup and the connect's progress are the connection's phases).
// Failures: the Answer and Refuse operations queue the page; QueueErrorPage
// returns 0 when no memory for the page could be had. Every page ends its
// connection, which drains before it closes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/net.h"
#include "proxy/connection.h"

namespace inetproxy {

// Whoever answers the current request: the upstream proxy, else the
// request's host and port; with the origin to speak TLS to for https. False, after the 400 page,
// when there is no host. The host text stays valid while the request is current.
struct UpstreamPeer {
  const char* host = nullptr;
  std::uint16_t port = 0;
  // An https target: the connection speaks TLS to its origin, `tlsHost`
  // (the name sent and verified) on `tlsPort`; that is `host` and `port`
  // themselves unless `throughTunnel`, where the upstream proxy is first
  // asked for a CONNECT tunnel to it. Never TLS to the upstream proxy.
  bool tls = false;
  bool throughTunnel = false;
  const char* tlsHost = nullptr;
  std::uint16_t tlsPort = 0;
};
bool ChooseUpstream(Connection* connection, UpstreamPeer* peer);
// An address literal (dotted IPv4, IPv6 bare or in brackets) is its one
// address and never goes to a resolver: true with it in *addresses. False
// for a name, which the system resolver turns into addresses of both
// families, tried in its order (proxy/live_connection.h).
bool LiteralPeerAddress(const char* host, std::vector<platform::IpAddress>* addresses);
// The page of a lookup that failed with the <cerrno> error: 504 and
// endReason "origin-timeout" for ETIMEDOUT (the origin time limit ran out
// during the lookup), else 502.
void AnswerLookupFailure(Connection* connection, const char* host, int error);
// A target that is one of this proxy's own listeners gets the 508 page and
// no connect: true when it was one.
bool RefuseOwnAddress(Connection* connection, const std::vector<platform::IpAddress>& addresses,
                      std::uint16_t port);
// A socket of the address's family with TCP_NODELAY, its connect started
// without waiting (platform::StartConnect). NoSocket when that failed at once
// (*opened tells whether a socket could be had at all; LastError() why).
platform::Socket StartServerConnect(const platform::SocketAddress& address, bool* opened);
// The page when no address connected: `tried` the last address tried,
// `opened` whether any socket could be had, `error` the last attempt's
// <cerrno> error (ETIMEDOUT: 504 and endReason "origin-timeout"; else 502).
void AnswerConnectFailure(Connection* connection, const platform::SocketAddress& tried, bool opened,
                          int error);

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

// QueueErrorPage, then the page ends the response. The page is the current
// request's response in the access log (proxy/response_log.h). A page always
// ends its connection: it goes out as the connection drains before its end
// (proxy/live_connection.h). 1 when the page was queued.
int SendErrorPage(Connection* connection, const char* status, const char* message,
                  const char* detail);

}  // namespace inetproxy
