// The server connection of a Fetch request and the proxy's own error page.
#include "proxy/upstream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "proxy/listeners.h"
#include "proxy/response_intake.h"
#include "proxy/response_log.h"
#include "proxy/settings.h"

namespace inetproxy {
namespace {

// The page around its inserted texts: the status, the target, the message and
// the detail. An HTTP/1.0 head with no header lines: without a length or a
// keep-alive token the page ends where its connection closes, and every
// client shows the HTML.
constexpr char PageBeforeStatus[] = "HTTP/1.0 ";
constexpr char PageBeforeTarget[] =
    "\r\n\r\n<HTML><HEAD><TITLE>ERROR: The requested URL could not be "
    "retrieved</TITLE></HEAD><BODY><H2>The requested URL could not be retrieved</H2><HR><P>While "
    "trying to retrieve the URL: ";
constexpr char PageBeforeMessage[] = "<P>The following error was encountered: <BLOCKQUOTE>";
constexpr char PageBeforeDetail[] = "<I>";
constexpr char PageEnd[] = "</I></BLOCKQUOTE><P><hr noshade size=1></BODY></HTML>";

// The page's own text around its status is 304 characters with its three
// "%s" counted: 310 with a status of six, such as "200 OK".
static_assert(sizeof(PageBeforeStatus) - 1 + sizeof(PageBeforeTarget) - 1 +
                      sizeof(PageBeforeMessage) - 1 + sizeof(PageBeforeDetail) - 1 +
                      sizeof(PageEnd) - 1 + 3 * 2 ==
                  310 - 6,
              "the error page text has changed");

// The HTML character reference of a byte, or nullptr when it goes in as it is.
const char* CharacterReference(char byte) {
  switch (byte) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return nullptr;
  }
}

std::size_t EscapedLength(const char* text) {
  std::size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* reference = CharacterReference(*p);
    length += reference != nullptr ? std::strlen(reference) : 1;
  }
  return length;
}

char* AppendRaw(char* out, const char* text, std::size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

char* AppendEscaped(char* out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const char* reference = CharacterReference(*p);
    if (reference != nullptr) {
      out = AppendRaw(out, reference, std::strlen(reference));
    } else {
      *out++ = *p;
    }
  }
  return out;
}

}  // namespace

bool ChooseUpstream(Connection* connection, UpstreamPeer* peer) {
  bool https = connection->scheme == UrlScheme::Https;
  if (proxySettings.upstreamHost[0] != '\0') {
    peer->host = proxySettings.upstreamHost;
    peer->port = proxySettings.upstreamPort;
    if (https && connection->host) {
      peer->tls = true;
      peer->throughTunnel = true;
      peer->tlsHost = connection->host.get();
      peer->tlsPort = connection->port;
    }
    return true;
  }
  if (!connection->host) {
    SendErrorPage(connection, StatusBadRequest, "Unable to determine IP address", "");
    return false;
  }
  peer->host = connection->host.get();
  peer->port = connection->port;
  peer->tls = https;
  peer->tlsHost = peer->host;
  peer->tlsPort = peer->port;
  return true;
}

bool LiteralPeerAddress(const char* host, std::vector<platform::IpAddress>* addresses) {
  platform::IpAddress literal;
  if (!platform::ParseIpLiteral(host, &literal)) return false;
  addresses->assign(1, literal);
  return true;
}

void AnswerLookupFailure(Connection* connection, const char* host, int error) {
  if (error == ETIMEDOUT) {
    connection->endReason = "origin-timeout";
    SendErrorPage(connection, StatusGatewayTimeout, "Timed out looking up the host name ", host);
  } else if (host == proxySettings.upstreamHost) {
    SendErrorPage(connection, StatusBadGateway, "Unable to determine IP address of proxy ", host);
  } else {
    SendErrorPage(connection, StatusBadGateway,
                  "Unable to determine IP address from host name for ", host);
  }
}

bool RefuseOwnAddress(Connection* connection, const std::vector<platform::IpAddress>& addresses,
                      std::uint16_t port) {
  // A target that is this proxy itself would come back to it, again and
  // again until the connection cap: answered here, nothing is forwarded.
  for (const platform::IpAddress& address : addresses) {
    if (IsOwnListeningAddress(platform::SocketAddress{address, port})) {
      SendErrorPage(connection, StatusLoopDetected, "Loop detected",
                    platform::FormatSocketAddress(platform::SocketAddress{address, port}).c_str());
      return true;
    }
  }
  return false;
}

platform::Socket StartServerConnect(const platform::SocketAddress& address, bool* opened) {
  platform::Socket socket = platform::OpenStreamSocket(address.address.family);
  if (socket == platform::NoSocket) return platform::NoSocket;
  *opened = true;
  // Requests go out in whole pieces; Nagle's algorithm would only hold a
  // small one back for the server's delayed acknowledgement.
  platform::SetNoDelay(socket);
  if (!platform::StartConnect(socket, address)) {
    int error = platform::LastError();
    CloseSocket(socket);
    platform::SetLastError(error);
    return platform::NoSocket;
  }
  return socket;
}

void AnswerConnectFailure(Connection* connection, const platform::SocketAddress& tried, bool opened,
                          int error) {
  std::string text = platform::FormatIpAddress(tried.address);
  if (!opened) {
    SendErrorPage(connection, StatusBadGateway, "Unable to create socket to server ", text.c_str());
  } else if (error == ETIMEDOUT) {
    // The system's own give-up after its SYN retries is a time-out too.
    connection->endReason = "origin-timeout";
    SendErrorPage(connection, StatusGatewayTimeout, "Timed out connecting to server ",
                  text.c_str());
  } else {
    SendErrorPage(connection, StatusBadGateway, "Unable to connect to server ", text.c_str());
  }
}

const char* ServerName(const Connection* connection) {
  if (proxySettings.upstreamHost[0] != '\0') {
    return proxySettings.upstreamHost;
  }
  return connection->host ? connection->host.get() : "";
}

int QueueErrorPage(Connection* connection, const char* status, const char* message,
                   const char* detail) {
  const char* target = connection->url ? connection->url.get() : "";
  std::size_t statusLength = std::strlen(status);
  std::size_t length = sizeof(PageBeforeStatus) - 1 + statusLength + sizeof(PageBeforeTarget) - 1 +
                       EscapedLength(target) + sizeof(PageBeforeMessage) - 1 +
                       EscapedLength(message) + sizeof(PageBeforeDetail) - 1 +
                       EscapedLength(detail) + sizeof(PageEnd) - 1;

  // Whatever was held before the page goes out as it is; the page is the
  // response that the access log counts from here.
  connection->toClient.held = 0;
  NotePageBegins(connection);
  // Without memory for the page, or without room for it in the queue, the
  // client gets what was queued before and then a closed connection; the
  // result tells the caller that no page was queued.
  char* page = static_cast<char*>(std::malloc(length));
  if (page == nullptr) {
    return 0;
  }
  char* out = AppendRaw(page, PageBeforeStatus, sizeof(PageBeforeStatus) - 1);
  out = AppendRaw(out, status, statusLength);
  out = AppendRaw(out, PageBeforeTarget, sizeof(PageBeforeTarget) - 1);
  out = AppendEscaped(out, target);
  out = AppendRaw(out, PageBeforeMessage, sizeof(PageBeforeMessage) - 1);
  out = AppendEscaped(out, message);
  out = AppendRaw(out, PageBeforeDetail, sizeof(PageBeforeDetail) - 1);
  out = AppendEscaped(out, detail);
  AppendRaw(out, PageEnd, sizeof(PageEnd) - 1);

  // The page is a response of its own, framed and signed on its own.
  connection->response = ResponseFraming{};
  connection->headerLength = 0;
  std::int32_t queuedBefore = connection->toClient.length;
  AppendResponse(connection, page, static_cast<int>(length));
  std::free(page);
  return connection->toClient.length != queuedBefore ? 1 : 0;
}

int SendErrorPage(Connection* connection, const char* status, const char* message,
                  const char* detail) {
  int pageQueued = QueueErrorPage(connection, status, message, detail);
  // The page is the whole response to its request; it goes out as the
  // connection drains before its end.
  connection->responseOpen = false;
  FinishResponse(connection, pageQueued != 0 ? nullptr : "no-memory");
  return pageQueued;
}

}  // namespace inetproxy
