// The request start: the framing of a client's requests (fetch and replay
// port), the judgement of each head, the start of the current request with
// its recording, and the keep-alive rule at a response's end, shared by the
// relays of proxy/live_connection.cc.
//
// Owns: nothing beyond the Connection's request state it is given.
// Threads: the loop that owns the connection.
// Failures: as documented per operation; nothing is written to the event log
// for one client's trouble, which becomes the error page or a closed
// connection.
#pragma once

#include <cstdint>

#include "base/owned_text.h"
#include "proxy/connection.h"
#include "proxy/url.h"

namespace inetproxy {

// The key of a request's recordings: its method, one blank and the
// absolute URL of its resource (RequestAddress::resourceUrl), "GET
// http://h/a". The method belongs to it because the same URL answers
// differently to each: a HEAD response has no body, a POST's depends on what
// was posted. None when no memory can be had.
OwnedText RecordingKey(const char* method, const char* url);

// What a request names, read by the URL reader (proxy/url.h) from its
// method, its target and the n bytes of its header block.
struct RequestAddress {
  // nullptr: the request names a resource; else the status of the page that
  // refuses it (400) and the page's message.
  const char* status = nullptr;
  const char* message = "";
  // Every text below was had; false only when memory ran out.
  bool complete = false;
  HostKind kind = HostKind::Name;
  // https: an absolute https target, fetched over TLS.
  UrlScheme scheme = UrlScheme::Http;
  // Where to connect (ConnectHostText): from an absolute target alone, else
  // from the one Host line.
  OwnedText host;
  std::uint16_t port = DefaultHttpPort;
  // The absolute URL its recordings are filed under (UrlKeyText): the
  // scheme, the host in lower case, the port unless the scheme's default
  // (80, 443), then the path and query as sent; an origin-form target's
  // host is its Host line's, its scheme http.
  OwnedText resourceUrl;
  // Absolute form only: the Host value it is forwarded with (AuthorityText),
  // and its target in origin form ("/" or, for OPTIONS, "*" when it has no
  // path).
  OwnedText hostLine;
  OwnedText originTarget;
};
// Refused with 400: more than one Host line; a target the reader refuses
// (a userinfo, a scheme other than http or https, a malformed host or port,
// an origin form not beginning with '/', "*" other than for OPTIONS); an
// origin-form target without a Host line, or with a Host value that is not
// host[:port].
RequestAddress ReadRequestAddress(const char* method, const char* target, const char* block, int n);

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
  // A CONNECT to an intercepted port was accepted (Connection::
  // interceptAuthority): every response before it has ended; the proxy
  // answers it, terminates the client's TLS and reads the requests inside.
  Intercept,
};

// Fetch mode: frames the client's bytes held at the end of toServer
// (RFC 9112 sections 3 and 6). A head is judged at the front of the queue
// as soon as it shows it can never be read (ScreenRequestHead: 400, 414,
// 431, 505), else once complete and once no response is open (the one
// before it has ended): refused with 400 (smuggling shapes, a NUL, bare CR
// or LF, HTTP/1.0 with Transfer-Encoding, what ReadRequestAddress refuses),
// 501 for https where it cannot be fetched (no TLS towards origins in this
// build or this start: ProxyContext::tlsClient), 508 when a Via line names this proxy
// (proxySettings.viaPseudonym); else released to the server with its Host
// line replaced by an absolute target's authority, its target in origin
// form when there is no upstream proxy or it is https (which goes inside a
// tunnel through the upstream proxy to its origin), and "Via: <proxySettings.via>"
// added, together with its body as it passes, as the current request.
// Later requests wait, held and unsent, and are counted
// (Connection::pendingCount). A kept-alive server connection that sent
// bytes while no response was open, or whose last response said it carries
// no more, is closed before the next request, which connects anew. A
// CONNECT waits likewise and is then refused with
// 501 without tunnel ports, 400 for a target that is not host:port, 403 for
// a port not allowed, or else accepted: host, port, url and method become
// the tunnel's, and toServer keeps what the server is to get once connected
// (the head itself only when it goes to an upstream proxy, held bytes after
// it only until that proxy has accepted). A CONNECT to a port of -M (when
// the context has leaves to present) is intercepted instead, whatever -C
// says: 400 for a target the URL reader refuses, or for bytes the client
// sent behind the head (they would be the start of its TLS, which the
// proxy's session must read from the socket itself); else accepted, its
// head dropped. On an intercepted connection every request's target is
// read for its path alone: its resource is https://<the CONNECT's
// authority><path>, and the Host line is replaced by that authority, so
// that a Host naming another host changes nothing (the client accepted a
// certificate made for the CONNECT's host); a CONNECT inside gets 501.
RequestStep FrameRequests(Connection* connection);
// Where the complete requests held at the end of a server queue begin,
// found by their framing (each head, then its body), at most
// PendingRequestLimit of them: their count. A head the proxy will refuse
// counts, and nothing after it; nothing counts while the request before is
// still in its body (`inBody`).
int HeldRequestStarts(const ByteQueue& queue, bool inBody, int starts[PendingRequestLimit]);

// Replay mode: once the current response has gone out, takes the next
// complete request from the client's bytes (dropping them, a body as it
// passes) and, once its body has passed, starts it: a lookup of its
// recording under the key a fetch of the same resource has, whose failure
// has sent the 404 page. Refusals as in FrameRequests (no Via, no 508); a
// body that breaks its framing gets the 400 page. A CONNECT gets 501, but
// for a port of -M, where it is intercepted as on the fetch port and the
// requests inside replay https recordings.
RequestStep FrameReplayRequest(Connection* connection);

// Called by the response intake when the current response has ended as its
// framing says: owes its access log line once its bytes have gone
// (proxy/response_log.h), completes its recording and applies the
// keep-alive rule; the next waiting request is started by FrameRequests.
void EndResponse(Connection* connection);

// Switches the connection to a new request and attaches a recording, under
// RecordingKey(method, target). A server connection open for another host,
// port or scheme is closed. 1 when one is attached, 0 when not (the
// error page has then been sent, except in Fetch mode, where the fetch goes
// on unrecorded).
int StartRequest(Connection* connection, const char* method, OwnedText target, OwnedText host,
                 std::uint16_t port, int keepAlive, UrlScheme scheme = UrlScheme::Http);

}  // namespace inetproxy
