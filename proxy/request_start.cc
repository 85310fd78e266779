// The request start that the relays share (framing, judgement, target
// choice, keep-alive rule).
#include "proxy/request_start.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"
#include "proxy/listeners.h"
#include "proxy/proxy_context.h"
#include "proxy/relay.h"
#include "proxy/request_parser.h"
#include "proxy/response_log.h"
#include "proxy/settings.h"
#include "proxy/upstream.h"
#include "recording/recording_table.h"

namespace inetproxy {

bool ReadTunnelTarget(const char* target, OwnedText* host, std::uint16_t* port) {
  std::string_view text(target);
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) {
    return false;
  }
  std::uint32_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number == 0 || number > 65535) {
    return false;
  }
  // A name, a dotted address or a bracketed literal: nothing that would
  // make the host part end elsewhere for another reader (user information,
  // a path, a second port).
  std::string_view name = text.substr(0, colon);
  bool bracketed = name.front() == '[';
  if (bracketed && (name.size() < 3 || name.back() != ']')) {
    return false;
  }
  std::string_view inside = bracketed ? name.substr(1, name.size() - 2) : name;
  for (char c : inside) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F || c == '/' || c == '@' || c == '?' || c == '#' || c == '[' ||
        c == ']' || c == '\\' || (c == ':' && !bracketed)) {
      return false;
    }
  }
  *host = CopyText(name.data(), name.size());
  *port = static_cast<std::uint16_t>(number);
  return true;
}

RequestAddress ReadRequestAddress(const char* method, const char* target, const char* block,
                                  int n) {
  RequestAddress address;
  auto refuse = [&address](const char* status, const char* message) {
    address.status = status;
    address.message = message;
    return std::move(address);
  };
  // A second Host line leaves the host to whichever line a reader takes
  // (RFC 9112 section 3.2), in either form.
  FieldSearch hosts;
  TextSpan hostValue;
  int hostLines = 0;
  while (NextFieldValue(block, n, "Host", &hosts, &hostValue)) {
    if (++hostLines == 2) return refuse(StatusBadRequest, "Malformed request");
  }
  bool options = std::strcmp(method, "OPTIONS") == 0;
  int targetLength = static_cast<int>(std::strlen(target));
  RequestTarget read = ReadRequestTarget(target, targetLength, options);
  switch (read.verdict) {
    case UrlVerdict::Valid:
      break;
    case UrlVerdict::OtherScheme:
      return refuse(StatusBadRequest, "Unsupported URL scheme");
    case UrlVerdict::UserInfo:
    case UrlVerdict::Malformed:
      return refuse(StatusBadRequest, "Malformed request");
  }
  // The host comes from the target when it names one, and then from it
  // alone; else from the Host line alone, never from text inside the path.
  const char* authorityBytes = target;
  UrlAuthority authority = read.authority;
  if (read.form != TargetForm::Absolute) {
    if (hostLines == 0) return refuse(StatusBadRequest, "Unable to determine IP address");
    authorityBytes = block + hostValue.start;
    if (ReadAuthority(authorityBytes, hostValue.length, false, &authority) != UrlVerdict::Valid) {
      return refuse(StatusBadRequest, "Malformed request");
    }
  }
  address.kind = authority.kind;
  address.scheme = read.scheme;
  address.port = authority.port;
  address.host = ConnectHostText(authorityBytes, authority);
  address.resourceUrl =
      UrlKeyText(authorityBytes, authority, target, read.path, options, read.scheme);
  if (read.form == TargetForm::Absolute) {
    address.hostLine = AuthorityText(authorityBytes, authority);
    if (read.path.length > 0) {
      address.originTarget =
          CopyText(target + read.path.start, static_cast<std::size_t>(read.path.length));
    } else {
      address.originTarget = CopyText(options ? "*" : "/");
    }
  }
  address.complete =
      address.host && address.resourceUrl &&
      (read.form != TargetForm::Absolute || (address.hostLine && address.originTarget));
  return address;
}

namespace {

// A request that is not forwarded: nothing of it reaches a server and no
// recording is made of its page, a response of its own, signed on its own;
// then the end.
RequestStep Refuse(Connection* connection, const char* method, const char* target,
                   const char* status, const char* message) {
  connection->toServer.length = 0;
  connection->toServer.held = 0;
  ReleaseRecording(&connection->use);
  connection->recordingName[0] = '\0';
  // A request refused as it arrives starts now; the current request's own
  // refusal (its body) keeps its start.
  if (!connection->responseUnlogged) {
    connection->requestStartedMilliseconds = platform::SteadyMilliseconds();
  }
  if (method == nullptr) {
    connection->method.reset();
  } else if (method != connection->method.get()) {
    connection->method = CopyText(method);
  }
  connection->url = CopyText(target);
  connection->headerLength = 0;
  connection->sentToClient = 0;
  SendErrorPage(connection, status, message, "");
  connection->lingerBeforeClose = true;
  return RequestStep::End;
}

bool IsTunnel(const char* method) {
  return std::strcmp(method, "CONNECT") == 0;
}

// A refused CONNECT gets its page, never a success status, which would make
// the client speak TLS into what it took for a tunnel; the page is its
// access-log line.
RequestStep RefuseTunnel(Connection* connection, const char* target, const char* status,
                         const char* message) {
  return Refuse(connection, "CONNECT", target, status, message);
}

// No tunnel is offered on the replay port, which reaches no server, nor on
// the fetch port without tunnel ports.
RequestStep RefuseTunnel(Connection* connection, const char* target) {
  return RefuseTunnel(connection, target, StatusNotImplemented,
                      "Tunnels are not offered by this proxy");
}

// Whether a CONNECT to the port is intercepted: a port of -M, with leaves to
// present, on a connection not intercepted already.
bool Intercepts(const Connection& connection, std::uint16_t port) {
  return connection.context->leaves != nullptr && !connection.interceptAuthority &&
         InterceptPort(proxySettings, port);
}

// A CONNECT to an intercepted port, judged once every response before it
// has ended (on either port): refused, or accepted with the authority its
// requests will name and the host its leaf is made for.
RequestStep TakeInterception(Connection* connection, OwnedText target, int headLength) {
  ByteQueue* queue = &connection->toServer;
  UrlAuthority authority;
  int n = static_cast<int>(std::strlen(target.get()));
  if (ReadAuthority(target.get(), n, true, &authority, DefaultHttpsPort) != UrlVerdict::Valid) {
    return RefuseTunnel(connection, target.get(), StatusBadRequest, "Malformed request");
  }
  // The client's TLS must come from the socket to the proxy's session: what
  // it sent before the 200 cannot be handed to it.
  if (queue->length > headLength) {
    return RefuseTunnel(connection, target.get(), StatusBadRequest,
                        "Bytes sent before the tunnel was established");
  }
  OwnedText authorityText = AuthorityText(target.get(), authority);
  OwnedText leafHost = ConnectHostText(target.get(), authority);
  OwnedText method = CopyText("CONNECT");
  if (!authorityText || !leafHost || !method || connection->endAfterResponse) {
    return RequestStep::End;
  }
  for (char* c = leafHost.get(); *c != '\0'; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
  DropFront(queue, headLength);
  queue->held = 0;
  // The server connection of the requests before belongs to them.
  if (connection->serverSocket != platform::NoSocket) {
    CloseServerSocket(connection);
  }
  connection->serverReused = false;
  ReleaseRecording(&connection->use);
  connection->host.reset();
  connection->url = std::move(target);
  connection->method = std::move(method);
  connection->interceptAuthority = std::move(authorityText);
  connection->interceptHost = std::move(leafHost);
  return RequestStep::Intercept;
}

// A CONNECT, judged once every response before it has ended: refused, or
// accepted with the connection's request state set to the tunnel's. The
// head itself goes to an upstream proxy, which decides on the tunnel in its
// turn, and the client's bytes after it wait for that decision; a direct
// tunnel drops the head, and those bytes go to the target once connected.
RequestStep TakeTunnel(Connection* connection, OwnedText target, int headLength) {
  OwnedText host;
  std::uint16_t port = 0;
  bool readable = ReadTunnelTarget(target.get(), &host, &port);
  if (readable && Intercepts(*connection, port)) {
    return TakeInterception(connection, std::move(target), headLength);
  }
  if (proxySettings.tunnelPorts.empty()) {
    return RefuseTunnel(connection, target.get());
  }
  if (!readable) {
    return RefuseTunnel(connection, target.get(), StatusBadRequest, "Malformed request");
  }
  if (!TunnelPortAllowed(proxySettings, port)) {
    return RefuseTunnel(connection, target.get(), StatusForbidden,
                        "Tunnels to this port are not allowed by this proxy");
  }
  OwnedText method = CopyText("CONNECT");
  // Without memory for the texts there is no tunnel to describe; and after
  // a response that ended the connection, no request is taken.
  if (!host || !method || connection->endAfterResponse) {
    return RequestStep::End;
  }
  ByteQueue* queue = &connection->toServer;
  if (proxySettings.upstreamHost[0] == '\0') {
    DropFront(queue, headLength);
    queue->held = 0;
  } else {
    // The upstream proxy gets the head with this proxy's Via line, as every
    // forwarded request.
    int rest = queue->held - headLength;
    if (!proxySettings.via.empty() && RewriteRequestHead(connection, headLength, nullptr, nullptr,
                                                         proxySettings.via.c_str()) == 0) {
      return RequestStep::End;
    }
    queue->held = rest;
  }
  // The server connection of the requests before belongs to them.
  if (connection->serverSocket != platform::NoSocket) {
    CloseServerSocket(connection);
  }
  connection->serverReused = false;
  ReleaseRecording(&connection->use);
  connection->host = std::move(host);
  connection->port = port;
  connection->scheme = UrlScheme::Http;
  connection->url = std::move(target);
  connection->method = std::move(method);
  connection->keepAlive = 0;
  connection->tunnel = true;
  return RequestStep::Tunnel;
}

// Resets the response state of the current request.
void ResetResponse(Connection* connection) {
  connection->sentToClient = 0;
  connection->headerLength = 0;
  connection->use.offset = 0;
  connection->response = ResponseFraming{};
  NoteResponseBegins(connection);
}

// Attaches the current request's recording, under RecordingKey(method, url).
// 1 when one is attached; without memory for the key no recording can be
// found or made.
int AttachRecording(Connection* connection, const char* method) {
  const OwnedText& url = connection->resourceUrl ? connection->resourceUrl : connection->url;
  if (!url) {
    return 0;
  }
  OwnedText key = RecordingKey(method, url.get());
  if (!key || OpenRecording(&connection->use, key.get()) == 0) {
    return 0;
  }
  NoteRecordingAttached(connection);
  return 1;
}

// Before a kept-alive server connection carries the next request: bytes
// already there were sent with no request open, so they belong to no
// response and must not pass for the next one. They are dropped and noted on
// the response they followed; a server that has closed meanwhile is not
// sent anything either. True when the connection is to be replaced.
bool ServerSentUnasked(Connection* connection) {
  // A socket the loop's wait has just found with nothing to read had sent
  // nothing then, nor closed: the receive would only say so again. (Bytes
  // that come after the wait cross the request as they would after the
  // receive.) Bytes a TLS session took ahead are read as any others.
  const TlsSide& tls = connection->serverTls;
  if (connection->serverWatch.socket() == connection->serverSocket &&
      connection->serverWatch.QuietForReading() &&
      (tls.session == nullptr || !tls.session->HoldsReceived())) {
    return false;
  }
  // A TLS record larger than this leaves the rest in the session, but any
  // byte at all means the connection goes.
  char unasked[256];
  int received = ReceiveFromServer(connection, unasked, sizeof unasked, true);
  if (received > 0) {
    NoteServerExtraBytes(connection);
    return true;
  }
  return received == 0 || platform::LastError() != EAGAIN;
}

// Counts the requests that wait behind the current one, noting when each
// newly complete head arrived.
void CountPendingRequests(Connection* connection) {
  const ByteQueue& queue = connection->toServer;
  if (connection->requestInBody || queue.held == connection->pendingCountedHeld) return;
  connection->pendingCountedHeld = queue.held;
  int starts[PendingRequestLimit];
  int count = HeldRequestStarts(queue, false, starts);
  std::int64_t now = platform::SteadyMilliseconds();
  for (int i = connection->pendingCount; i < count; ++i) connection->pendingSince[i] = now;
  connection->pendingCount = count;
}

// The request just started was the oldest waiting one: its start is when
// its head arrived.
void TakePendingStart(Connection* connection) {
  if (connection->pendingCount == 0) return;
  connection->requestStartedMilliseconds = connection->pendingSince[0];
  for (int i = 1; i < connection->pendingCount; ++i) {
    connection->pendingSince[i - 1] = connection->pendingSince[i];
  }
  connection->pendingCount -= 1;
}

}  // namespace

int HeldRequestStarts(const ByteQueue& queue, bool inBody, int starts[PendingRequestLimit]) {
  if (inBody) return 0;
  int count = 0;
  int at = queue.length - queue.held;
  while (count < PendingRequestLimit && at < queue.length) {
    HeaderBlockEnd end = FindHeaderBlockEnd(queue.bytes + at, queue.length - at);
    if (end.length < 0) break;
    starts[count++] = at;
    RequestHead head = ParseRequestHead(queue.bytes + at, end.length);
    if (head.verdict != RequestVerdict::Framed || end.separatorLength != 4) break;
    at += end.length + end.separatorLength;
    BodyTracker body = StartBody(head.body, head.contentLength);
    if (body.outcome == BodyOutcome::Continues) {
      BodyStep step = TrackBody(&body, queue.bytes + at, queue.length - at);
      if (step.outcome != BodyOutcome::Ended) break;
      at += step.consumed;
    }
  }
  return count;
}

namespace {

// A complete head, judged: refused (status and message for its page), a
// CONNECT, or a request whose address is read.
struct JudgedRequest {
  const char* status = nullptr;
  const char* message = nullptr;
  int headLength = 0;
  RequestHead head;
  OwnedText method;
  OwnedText target;
  bool tunnel = false;
  RequestAddress address;
};

// The target a request inside an intercepted connection names:
// "https://<authority>" and the path (and query) of the target as sent,
// whatever its form, in *target. A target the URL reader refuses is left as
// sent, for its refusal. False only when no memory could be had.
bool InterceptTarget(const char* authority, bool options, OwnedText* target) {
  const char* sent = target->get();
  RequestTarget read = ReadRequestTarget(sent, static_cast<int>(std::strlen(sent)), options);
  if (read.verdict != UrlVerdict::Valid) return true;
  std::string text = "https://";
  text += authority;
  if (read.form != TargetForm::Asterisk) {
    text.append(sent + read.path.start, static_cast<std::size_t>(read.path.length));
  }
  OwnedText inside = CopyText(text.data(), text.size());
  if (!inside) return false;
  *target = std::move(inside);
  return true;
}

// `check` is the screen's verdict on the head at the front of the bytes;
// anything but Incomplete. `interceptAuthority`: the connection's, when it
// is intercepted, whose requests name its resources alone. False only when
// no memory could be had.
bool JudgeRequest(const char* bytes, HeadCheck check, bool fetch, const char* interceptAuthority,
                  JudgedRequest* judged) {
  switch (check.verdict) {
    case HeadScreen::Complete:
      break;
    case HeadScreen::UriTooLong:
      judged->status = StatusUriTooLong;
      judged->message = "Request target too long";
      return true;
    case HeadScreen::FieldsTooLarge:
      judged->status = StatusHeaderFieldsTooLarge;
      judged->message = "Request header fields too large";
      return true;
    case HeadScreen::VersionNotSupported:
      judged->status = StatusVersionNotSupported;
      judged->message = "HTTP version not supported";
      return true;
    case HeadScreen::BadRequest:
    case HeadScreen::Incomplete:
      judged->status = StatusBadRequest;
      judged->message = "Malformed request";
      return true;
  }
  int blockLength = check.length - 4;
  judged->headLength = check.length;
  judged->head = ParseRequestHead(bytes, blockLength);
  const RequestHead& head = judged->head;
  judged->method =
      CopyText(bytes + head.method.start, static_cast<std::size_t>(head.method.length));
  judged->target =
      CopyText(bytes + head.target.start, static_cast<std::size_t>(head.target.length));
  if (!judged->method || !judged->target) {
    return false;
  }
  if (head.verdict != RequestVerdict::Framed) {
    judged->status = StatusBadRequest;
    judged->message = "Malformed request";
    return true;
  }
  // A request that has passed this proxy already would come back to it
  // for as long as it is forwarded, a CONNECT as well.
  if (fetch && !proxySettings.viaPseudonym.empty() &&
      ViaNames(bytes, blockLength, proxySettings.viaPseudonym.c_str())) {
    judged->status = StatusLoopDetected;
    judged->message = "Loop detected";
    return true;
  }
  if (IsTunnel(judged->method.get())) {
    judged->tunnel = true;
    return true;
  }
  // HTTP/1.0 has no chunked coding: a server of that version would read the
  // body otherwise than the proxy (RFC 9112 section 6.1).
  FieldSearch codings;
  TextSpan coding;
  if (head.versionMinor == 0 &&
      NextFieldValue(bytes, blockLength, "Transfer-Encoding", &codings, &coding)) {
    judged->status = StatusBadRequest;
    judged->message = "Malformed request";
    return true;
  }
  // Never the target as sent inside an interception, where its host (or
  // the Host line's) is not the one the client's certificate was made for.
  if (interceptAuthority != nullptr &&
      !InterceptTarget(interceptAuthority, std::strcmp(judged->method.get(), "OPTIONS") == 0,
                       &judged->target)) {
    return false;
  }
  judged->address =
      ReadRequestAddress(judged->method.get(), judged->target.get(), bytes, blockLength);
  if (judged->address.status != nullptr) {
    judged->status = judged->address.status;
    judged->message = judged->address.message;
    return true;
  }
  return judged->address.complete;
}

// Refuses a judged request with its page.
RequestStep RefuseJudged(Connection* connection, const JudgedRequest& judged) {
  return Refuse(connection, judged.method ? judged.method.get() : nullptr,
                judged.target ? judged.target.get() : "", judged.status, judged.message);
}

}  // namespace

RequestStep FrameRequests(Connection* connection) {
  ByteQueue* queue = &connection->toServer;
  // After a protocol switch the bytes are no HTTP messages: they pass as
  // they come, as the response's do until the close.
  if (connection->leftHttp) {
    queue->held = 0;
    connection->pendingCount = 0;
    return RequestStep::Waiting;
  }
  while (queue->held > 0) {
    int start = queue->length - queue->held;
    if (connection->requestInBody) {
      BodyStep step = TrackBody(&connection->requestBody, queue->bytes + start, queue->held);
      if (step.outcome == BodyOutcome::Invalid) {
        // The connection ends; a page only fits while nothing of a response
        // has come (one to an earlier request, or the server's own answer).
        if (connection->toClient.length != 0 || connection->sentToClient != 0) {
          return RequestStep::End;
        }
        return Refuse(connection, connection->method ? connection->method.get() : nullptr,
                      connection->url ? connection->url.get() : "", StatusBadRequest,
                      "Invalid chunked request body");
      }
      queue->held -= step.consumed;
      if (step.outcome == BodyOutcome::Ended) {
        connection->requestInBody = false;
      }
      continue;
    }
    // A head is judged at the front of the queue, once everything before it
    // has gone to the server, so that a rewrite touches it alone.
    if (start != 0) {
      break;
    }
    HeadCheck check = ScreenRequestHead(queue->bytes, queue->held);
    if (check.verdict == HeadScreen::Incomplete) {
      return RequestStep::Waiting;
    }
    // Every later request waits until the current response has ended: one
    // response at a time on the server connection.
    if (connection->responseOpen) {
      break;
    }
    JudgedRequest judged;
    if (!JudgeRequest(queue->bytes, check, true, connection->interceptAuthority.get(), &judged)) {
      return RequestStep::End;
    }
    bool refused = judged.status != nullptr;
    if (refused) {
      return RefuseJudged(connection, judged);
    }
    if (judged.tunnel) {
      // No tunnel inside an intercepted connection: its bytes are the
      // proxy's to read.
      if (connection->interceptAuthority) return RefuseTunnel(connection, judged.target.get());
      return TakeTunnel(connection, std::move(judged.target), judged.headLength);
    }
    if (judged.address.scheme == UrlScheme::Https) {
      if (connection->context->tlsClient == nullptr) {
        return Refuse(connection, judged.method.get(), judged.target.get(), StatusNotImplemented,
                      "HTTPS is not fetched by this proxy: ask it for a CONNECT tunnel instead");
      }
    }
    const RequestHead& head = judged.head;
    int rest = queue->held - judged.headLength;
    // An absolute-form request names its host in its target alone: the
    // client's Host line, whatever it says, is replaced by the target's
    // authority (RFC 9112 section 3.2.2), so that no server answers for
    // another host than the one its recording is filed under. Towards an
    // origin the target becomes origin form; an upstream proxy gets it as
    // sent. Every forwarded request names this proxy in a Via line.
    // An https request goes inside TLS to its origin, with or without an
    // upstream proxy (which only carries the tunnel): origin form too.
    const RequestAddress& address = judged.address;
    bool direct = proxySettings.upstreamHost[0] == '\0' || address.scheme == UrlScheme::Https;
    if (RewriteRequestHead(connection, judged.headLength,
                           direct && address.originTarget ? address.originTarget.get() : nullptr,
                           address.hostLine ? address.hostLine.get() : nullptr,
                           proxySettings.via.empty() ? nullptr : proxySettings.via.c_str()) == 0) {
      return RequestStep::End;
    }
    queue->held = rest;
    connection->requestBody = StartBody(head.body, head.contentLength);
    connection->requestInBody = connection->requestBody.outcome == BodyOutcome::Continues;
    if (connection->serverSocket != platform::NoSocket &&
        (connection->serverSpent || ServerSentUnasked(connection))) {
      CloseServerSocket(connection);
    }
    connection->serverSpent = false;
    connection->resourceUrl = std::move(judged.address.resourceUrl);
    connection->hostKind = address.kind;
    StartRequest(connection, judged.method.get(), std::move(judged.target),
                 std::move(judged.address.host), address.port, head.persistent ? 1 : 0,
                 address.scheme);
    connection->responseOpen = true;
    connection->serverReused = connection->serverSocket != platform::NoSocket;
    TakePendingStart(connection);
  }
  CountPendingRequests(connection);
  return RequestStep::Waiting;
}

RequestStep FrameReplayRequest(Connection* connection) {
  ByteQueue* queue = &connection->toServer;
  // Nothing of a request goes anywhere from the replay port: its bytes are
  // dropped once framed, a body as it passes. A request starts once its
  // body has passed, so that a body that breaks its framing gets its page
  // rather than a lookup.
  for (;;) {
    if (connection->requestInBody) {
      BodyStep step = TrackBody(&connection->requestBody, queue->bytes, queue->length);
      if (step.outcome == BodyOutcome::Invalid) {
        connection->replayDue = false;
        return Refuse(connection, connection->method ? connection->method.get() : nullptr,
                      connection->url ? connection->url.get() : "", StatusBadRequest,
                      "Invalid chunked request body");
      }
      DropFront(queue, step.consumed);
      connection->requestInBody = step.outcome == BodyOutcome::Continues;
      if (connection->requestInBody) {
        return RequestStep::Waiting;
      }
    }
    if (connection->replayDue) {
      connection->replayDue = false;
      // A lookup that finds nothing has answered with its page, which ends
      // the connection.
      // StartRequest takes its own copy of the method and replaces this one.
      OwnedText method = std::move(connection->method);
      if (StartRequest(connection, method.get(), std::move(connection->url), OwnedText(),
                       DefaultHttpPort, connection->keepAlive) == 0) {
        return RequestStep::End;
      }
    }
    // The next request waits until the current response has gone out.
    if (queue->length == 0 || connection->responseOpen || connection->toClient.length != 0) {
      return RequestStep::Waiting;
    }
    HeadCheck check = ScreenRequestHead(queue->bytes, queue->length);
    if (check.verdict == HeadScreen::Incomplete) {
      return RequestStep::Waiting;
    }
    JudgedRequest judged;
    if (!JudgeRequest(queue->bytes, check, false, connection->interceptAuthority.get(), &judged)) {
      return RequestStep::End;
    }
    if (judged.tunnel) {
      OwnedText host;
      std::uint16_t port = 0;
      if (ReadTunnelTarget(judged.target.get(), &host, &port) && Intercepts(*connection, port)) {
        return TakeInterception(connection, std::move(judged.target), judged.headLength);
      }
      return RefuseTunnel(connection, judged.target.get());
    }
    if (judged.status != nullptr) {
      return RefuseJudged(connection, judged);
    }
    DropFront(queue, judged.headLength);
    queue->held = 0;
    connection->requestBody = StartBody(judged.head.body, judged.head.contentLength);
    connection->requestInBody = connection->requestBody.outcome == BodyOutcome::Continues;
    connection->method = std::move(judged.method);
    connection->url = std::move(judged.target);
    connection->resourceUrl = std::move(judged.address.resourceUrl);
    connection->keepAlive = judged.head.persistent ? 1 : 0;
    connection->replayDue = true;
  }
}

void EndResponse(Connection* connection) {
  FinishResponse(connection, nullptr);
  const ResponseFraming& response = connection->response;
  // Kept open only when both sides said so and the response's end was known
  // without a close (RFC 9112 section 9.3).
  if (connection->keepAlive == 0 || !response.persistent || !response.lengthKnown) {
    connection->endAfterResponse = true;
  }
  connection->responseOpen = false;
  if (connection->mode == Replay) {
    return;
  }
  ReleaseRecording(&connection->use);
  // The next request, if one waits, goes on a new server connection.
  if (!response.reusable) {
    connection->serverSpent = true;
  }
}

OwnedText RecordingKey(const char* method, const char* target) {
  std::size_t methodLength = std::strlen(method);
  std::size_t targetLength = std::strlen(target);
  OwnedText key(static_cast<char*>(std::malloc(methodLength + 1 + targetLength + 1)));
  if (key) {
    std::memcpy(key.get(), method, methodLength);
    key.get()[methodLength] = ' ';
    std::memcpy(key.get() + methodLength + 1, target, targetLength);
    key.get()[methodLength + 1 + targetLength] = '\0';
  }
  return key;
}

int StartRequest(Connection* connection, const char* method, OwnedText target, OwnedText host,
                 std::uint16_t port, int keepAlive, UrlScheme scheme) {
  ReleaseRecording(&connection->use);

  // A server connection serves one host, port and scheme; anything else
  // (another host, other capitals, no host, another port, TLS or not) needs
  // a new one.
  if (connection->host) {
    bool sameServer = host && std::strcmp(host.get(), connection->host.get()) == 0 &&
                      port == connection->port && scheme == connection->scheme;
    if (!sameServer && connection->serverSocket != platform::NoSocket) {
      CloseServerSocket(connection);
    }
  }

  connection->host = std::move(host);
  connection->port = port;
  connection->scheme = scheme;
  connection->url = std::move(target);
  connection->keepAlive = keepAlive;
  connection->method = CopyText(method);
  connection->responseOpen = true;
  connection->requestStartedMilliseconds = platform::SteadyMilliseconds();
  ResetResponse(connection);
  // A replay's lookup may wait for its recording: the connection's loop
  // makes it (proxy/live_connection.h), never this call.
  if (connection->mode == Replay) {
    connection->lookupDue = true;
    return 1;
  }
  if (AttachRecording(connection, method) != 0) {
    return 1;
  }
  // A fetch without a recording still serves its client: the response goes
  // out signed, just not kept (the store has already told the operator).
  return 0;
}

}  // namespace inetproxy
