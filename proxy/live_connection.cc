// The lifecycle of a client connection on its worker's loop: the phases of
// proxy/live_connection.h, the pass of each relay (fetch, replay, tunnel)
// run per wakeup, and the end.
#include "proxy/live_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/stop.h"
#include "platform/net.h"
#include "platform/process.h"
#include "proxy/access_log.h"
#include "proxy/admin.h"
#include "proxy/byte_queue.h"
#include "proxy/leaf_cache.h"
#include "proxy/origin_pool.h"
#include "proxy/proxy_context.h"
#include "proxy/request_parser.h"
#include "proxy/request_start.h"
#include "proxy/response_intake.h"
#include "proxy/response_log.h"
#include "proxy/settings.h"
#include "recording/recording_context.h"
#include "recording/recording_hooks.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// The proxy's answer when it has connected to the target itself; signed
// like every header block it sends.
constexpr char Established[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Why a tunnel ended early, in the access log's words.
constexpr char ClientClosed[] = "client-closed";
constexpr char OriginClosed[] = "origin-closed";
constexpr char ClientTimeout[] = "client-timeout";
constexpr char OriginTimeout[] = "origin-timeout";
constexpr char Stopped[] = "stopped";

// The deadline of a running peer wait: PeerWaitExpired compares strictly, so
// the wait has expired one millisecond after its whole limit. -1: none.
std::int64_t WaitDeadline(const PeerWait& wait) {
  if (!wait.running || wait.limitMilliseconds <= 0) return -1;
  return wait.since + wait.limitMilliseconds + 1;
}

std::int64_t Earliest(std::int64_t a, std::int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

void DropQueue(ByteQueue* queue) {
  queue->length = 0;
  queue->held = 0;
}

bool ClientHasWaiting(const Connection& c) {
  return c.toClient.length > c.toClient.held;
}

bool OriginHasWaiting(const Connection& c) {
  return c.toServer.length > c.toServer.held;
}

// The current response ends before its framing's end: what arrived is
// delivered and kept as it came. When more was due (the framing had said so:
// a body not ended, or only interim heads so far; or the server was still
// expected to send) no new replay takes it for whole; a response that never
// framed at all and ended at the server's close stays as it was recorded.
// A client that speaks TLS with the proxy then sees its stream end without
// close_notify, so that it too can tell a cut body from a whole one.
void CutResponse(Connection* connection, bool moreWasDue, const char* reason) {
  const ResponseFraming& response = connection->response;
  bool framedButCut = moreWasDue || response.inBody || connection->headerLength != 0;
  RecordHeldBytes(connection);
  if (framedButCut) {
    MarkRecordingIncomplete(&connection->use);
    if (connection->clientTls.session != nullptr) {
      connection->clientTls.endsWithoutCloseNotify = true;
    }
  }
  ReleaseRecording(&connection->use);
  connection->responseOpen = false;
  FinishResponse(connection, reason);
}

// A server that sent bytes outside any response is not trusted with another
// request: its connection goes, and the next request connects anew. Nothing
// of a request can be lost with it: none is sent while no response is open,
// and none follows a response's end until the next request starts.
void DropServer(Connection* connection) {
  CloseServerSocket(connection);
  connection->serverSpent = false;
  connection->serverSentExtra = false;
}

// The server closed its connection (or lost it). True when the client's
// connection goes on: the server left between responses, and the next
// request will connect anew.
bool ServerEnded(Connection* connection) {
  // Over TLS only close_notify ends a body that runs until the close: a
  // stream that just stops may have been cut by anyone on the way.
  const bool incompleteClose = connection->serverTls.session != nullptr &&
                               !connection->serverTls.session->EndedWithCloseNotify();
  CloseServerSocket(connection);
  connection->serverSpent = false;
  if (!connection->responseOpen) {
    RecordHeldBytes(connection);
    return !connection->endAfterResponse;
  }
  const ResponseFraming& response = connection->response;
  if (response.inBody && response.body.kind == BodyKind::UntilClose &&
      connection->toClient.held == 0 && !incompleteClose) {
    // The close is this response's end.
    connection->response.inBody = false;
    EndResponse(connection);
    return false;
  }
  CutResponse(connection, false, "origin-closed");
  return false;
}

// The server sent nothing for the whole origin time limit while a response
// was due. The client learns it from the 504 page while nothing of the
// response has reached it (no head signed, nothing of it queued), else from
// the close, as from a server that cut the response short; either way the
// connection ends, and a response without its end is never replayed whole.
void OriginTimedOut(Connection* connection) {
  NoteEndReason(connection, "origin-timeout");
  CloseServerSocket(connection);
  DropQueue(&connection->toServer);
  if (connection->headerLength == 0 && connection->toClient.held == 0) {
    SendErrorPage(connection, StatusGatewayTimeout, "Timed out waiting for server ",
                  ServerName(connection));
    return;
  }
  CutResponse(connection, true, "origin-timeout");
}

// The relay needs the client's next bytes: between requests (an incomplete
// next head may be held already), or in a request body with nothing of it
// left to send. A client that has shut its sending side owes nothing.
bool AwaitingClient(const Connection& c) {
  if (c.clientEnded || c.toServer.length != c.toServer.held) {
    return false;
  }
  return c.requestInBody || (!c.responseOpen && c.toClient.length == 0);
}

// The relay needs the server to act: a response is due and the relay reads
// the server (its queue to the client has room), and the client owes no
// request body bytes.
bool AwaitingOrigin(const Connection& c, bool haveServer) {
  return haveServer && c.responseOpen && c.toClient.length < QueueLimit && !AwaitingClient(c);
}

// The methods whose request may go twice with the effect of once (RFC 9110
// section 9.2.2), as the request line spells them.
bool IsIdempotent(const char* method) {
  static constexpr const char* Idempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  if (method == nullptr) return false;
  for (const char* each : Idempotent) {
    if (std::strcmp(method, each) == 0) return true;
  }
  return false;
}

// Puts the bytes in front of everything queued; false, with the queue as it
// was, when no memory can be had.
bool PrependToQueue(ByteQueue* queue, const std::string& bytes) {
  auto n = static_cast<std::int32_t>(bytes.size());
  if (!ReserveQueue(queue, std::int64_t{queue->length} + n)) return false;
  std::memmove(queue->bytes + n, queue->bytes, static_cast<std::size_t>(queue->length));
  std::memcpy(queue->bytes, bytes.data(), bytes.size());
  queue->length += n;
  return true;
}

// A remote recording's read on the pool: the bytes land in a buffer of the
// work's own, so that a connection that ends meanwhile leaves nothing for the
// work to write into. The connection that ends gives the remote recording
// up to the work, which releases it once its read is over.
struct RemoteRead {
  RecordingUse use;  // only `remote` and `offset`
  char buffer[RelayReceiveSize + 1] = {};
  int got = 0;
  std::atomic<bool> abandoned{false};
};

}  // namespace

LiveConnection::LiveConnection(const LoopServices& services, Connection* record,
                               ClosedFunction closed)
    : services_(services),
      c_(*record),
      closed_(std::move(closed)),
      buffer_(services.receiveBuffer) {
  timer_.Bind(services_.loop, [this] { OnTimer(); });
  std::weak_ptr<Token> token = token_;
  EventLoop* loop = services_.loop;
  // Told from any thread: the notice runs on the loop.
  waiter_.notify = [loop, token, this] {
    loop->Post([token, this] {
      if (auto alive = token.lock(); alive && alive->alive) OnStoreNotice();
    });
  };
}

LiveConnection::~LiveConnection() {
  token_->alive = false;
  StopWaiting(&waiter_);
}

void LiveConnection::SetPhase(Phase phase) {
  // A replay waiting for its recording to appear counts as one while in
  // AwaitingRecording, however it leaves (found, given up, the close).
  if (c_.counters != nullptr &&
      (phase_ == Phase::AwaitingRecording) != (phase == Phase::AwaitingRecording)) {
    (phase == Phase::AwaitingRecording ? c_.counters->waitingEntered : c_.counters->waitingLeft)
        .Add(1);
  }
  phase_ = phase;
}

void LiveConnection::CountOriginBytes(int received) {
  if (received > 0 && c_.counters != nullptr) {
    c_.counters->originBytes.Add(static_cast<std::uint64_t>(received));
  }
}

std::int64_t LiveConnection::Now() const {
  return services_.loop->clock().SteadyMilliseconds();
}

std::int64_t LiveConnection::DeadlineAfter(int seconds) const {
  return seconds > 0 ? Now() + std::int64_t{seconds} * 1000 : -1;
}

std::string LiveConnection::TlsOrigin() const {
  return std::string(connect_.peer.tlsHost) + ':' + std::to_string(connect_.peer.tlsPort);
}

void LiveConnection::Begin() {
  c_.acceptedMilliseconds = Now();
  SetPhase(Phase::ReadingFirstRequest);
  FirstRequestStep(Readiness{}, true);
}

void LiveConnection::OnClient(bool readable, bool writable) {
  TlsReadiness(c_.clientTls, &readable, &writable);
  Readiness ready;
  ready.clientReadable = readable;
  ready.clientWritable = writable;
  Dispatch(ready);
}

void LiveConnection::OnServer(bool readable, bool writable) {
  TlsReadiness(c_.serverTls, &readable, &writable);
  Readiness ready;
  ready.serverReadable = readable;
  ready.serverWritable = writable;
  Dispatch(ready);
}

void LiveConnection::OnTimer() {
  Dispatch(Readiness{});
}

void LiveConnection::Dispatch(const Readiness& ready) {
  switch (phase_) {
    case Phase::ReadingFirstRequest:
      FirstRequestStep(ready, false);
      break;
    case Phase::Resolving:
      // Only the timer reaches a lookup: the origin limit ran out.
      connect_.lastError = ETIMEDOUT;
      AnswerLookupFailure(&c_, connect_.peer.host, ETIMEDOUT);
      ConnectFailed();
      break;
    case Phase::Connecting:
      ConnectStep(ready);
      break;
    case Phase::Handshaking:
      HandshakeStep(ready);
      break;
    case Phase::Relaying:
      FetchPass(ready);
      break;
    case Phase::AwaitingRecording:
      AwaitStep(ready);
      break;
    case Phase::Replaying:
      ReplayPass(ready);
      break;
    case Phase::Tunnelling:
      TunnelPass(ready);
      break;
    case Phase::Serving:
      ServePass(ready);
      break;
    case Phase::Draining:
      DrainStep(ready);
      break;
    case Phase::Lingering:
      LingerStep(ready);
      break;
    case Phase::Closed:
      break;
  }
}

bool LiveConnection::Watch(unsigned clientInterest, unsigned serverInterest) {
  clientInterest = TlsInterest(c_.clientTls, clientInterest);
  serverInterest = TlsInterest(c_.serverTls, serverInterest);
  bool ok = true;
  if (c_.clientSocket != platform::NoSocket) {
    if (!c_.clientWatch.started()) {
      ok = c_.clientWatch.Start(services_.loop, c_.clientSocket, clientInterest,
                                [this](bool r, bool w) { OnClient(r, w); });
    } else {
      ok = c_.clientWatch.SetInterest(clientInterest);
    }
  }
  if (ok && c_.serverSocket != platform::NoSocket) {
    if (!c_.serverWatch.started() || c_.serverWatch.socket() != c_.serverSocket) {
      ok = c_.serverWatch.Start(services_.loop, c_.serverSocket, serverInterest,
                                [this](bool r, bool w) { OnServer(r, w); });
    } else {
      ok = c_.serverWatch.SetInterest(serverInterest);
    }
  } else if (c_.serverSocket == platform::NoSocket) {
    c_.serverWatch.Stop();
  }
  if (!ok) {
    // Without its registration nothing would ever wake the connection: it
    // ends here, and its lines are owed as at any other end (a lingering
    // connection has written them already).
    NoteEndReason(&c_, "no-memory");
    if (phase_ == Phase::Tunnelling ||
        (phase_ == Phase::Draining && afterDrain_ == AfterDrain::TunnelEnd)) {
      LogTunnelNow(c_.endReason);
    } else if (phase_ != Phase::Lingering) {
      LogConnectionEnd(&c_, c_.endReason);
    }
    Finish();
    return false;
  }
  ReadBufferedLater(true, clientInterest);
  ReadBufferedLater(false, serverInterest);
  return true;
}

// The task runs after every socket the turn found ready has had its pass, so
// a peer that sent many records at once gets one pass per turn like the
// others; the pass that reads one record asks again for the next.
void LiveConnection::ReadBufferedLater(bool clientSide, unsigned interest) {
  const TlsSide& side = clientSide ? c_.clientTls : c_.serverTls;
  bool& posted = clientSide ? clientReadPosted_ : serverReadPosted_;
  if (posted || (interest & platform::ReadInterest) == 0 || side.session == nullptr ||
      !side.session->HasBuffered()) {
    return;
  }
  posted = true;
  std::weak_ptr<Token> token = token_;
  services_.loop->Post([token, this, clientSide] {
    auto alive = token.lock();
    if (!alive || !alive->alive) return;
    (clientSide ? clientReadPosted_ : serverReadPosted_) = false;
    const TlsSide& now = clientSide ? c_.clientTls : c_.serverTls;
    const SocketWatch& watch = clientSide ? c_.clientWatch : c_.serverWatch;
    if (!watch.started() || (watch.interest() & platform::ReadInterest) == 0 ||
        now.session == nullptr || !now.session->HasBuffered()) {
      return;
    }
    if (clientSide) {
      OnClient(true, false);
    } else {
      OnServer(true, false);
    }
  });
}

void LiveConnection::ArmAt(std::int64_t deadline) {
  if (deadline < 0) {
    timer_.Disarm();
  } else {
    timer_.ArmAt(deadline);
  }
}

// ---------------------------------------------------------------------------
// The first request: its whole header block within the client time limit
// from the accept, so that a client that sends nothing, or trickles its
// request, holds nothing longer.

void LiveConnection::FirstRequestStep(const Readiness& ready, bool firstLook) {
  std::int64_t limit = std::int64_t{proxySettings.clientTimeoutSeconds} * 1000;
  std::int64_t deadline = limit > 0 ? c_.acceptedMilliseconds + limit + 1 : -1;
  if (deadline >= 0 && Now() >= deadline) {
    NoteEndReason(&c_, "client-timeout");
    End();
    return;
  }
  // A client nearly always sends its request with its connect, so by the
  // time the loop takes the connection the bytes are there: the first look
  // takes them without a wait.
  int received = -1;
  // A session's read takes a whole record, which may be larger.
  int size = c_.clientTls.session != nullptr ? RelayReceiveSize : FirstRequestReceiveSize;
  if (firstLook) {
    received = ReceiveFromClient(&c_, buffer_, size, true);
    if (received < 0 && platform::LastError() == EAGAIN) {
      if (Watch(platform::ReadInterest, platform::NoInterest)) ArmAt(deadline);
      return;
    }
  } else if (ready.clientReadable) {
    received = ReceiveFromClient(&c_, buffer_, size);
  } else {
    ArmAt(deadline);
    return;
  }
  if (received == 0) {
    End();
    return;
  }
  if (received < 0) {
    if (ReceiveFailureEnds(&firstErrors_)) {
      c_.toClient.length = 0;
      End();
      return;
    }
    if (Watch(platform::ReadInterest, platform::NoInterest)) ArmAt(deadline);
    return;
  }
  firstErrors_ = 0;
  buffer_[received] = '\0';
  // A request whose bytes cannot all be kept would reach the server
  // mangled: the connection ends instead.
  if (AppendToServer(&c_, buffer_, received) == 0) {
    End();
    return;
  }
  // A request that can never be read is answered as soon as that shows; a
  // complete one once its header block is there: its Host line may come in a
  // later segment than the request line, and its framing says where the
  // next request begins.
  HeadCheck check = ScreenRequestHead(c_.toServer.bytes, c_.toServer.length);
  if (check.verdict == HeadScreen::Incomplete) {
    if (Watch(platform::ReadInterest, platform::NoInterest)) ArmAt(deadline);
    return;
  }
  if (c_.mode == Admin) {
    ServeAdmin(check.verdict == HeadScreen::Complete ? check.length : -1);
    return;
  }
  c_.toServer.held = c_.toServer.length;
  RequestStep step = c_.mode == Fetch ? FrameRequests(&c_) : FrameReplayRequest(&c_);
  if (step == RequestStep::Tunnel) {
    BeginTunnel();
    return;
  }
  if (step == RequestStep::Intercept) {
    BeginIntercept();
    return;
  }
  if (step == RequestStep::End || !(c_.responseOpen || c_.replayDue)) {
    End();
    return;
  }
  AfterFirstRequest();
}

void LiveConnection::Resume() {
  if (c_.acceptedMilliseconds == 0) c_.acceptedMilliseconds = Now();
  if (c_.tunnel) {
    BeginTunnel();
    return;
  }
  if (c_.mode == Fetch && c_.serverSocket != platform::NoSocket) {
    EnterRelaying();
    return;
  }
  AfterFirstRequest();
}

void LiveConnection::AfterFirstRequest() {
  timer_.Disarm();
  if (c_.mode == Replay) {
    if (c_.lookupDue) {
      StartLookup();
    } else {
      EnterReplaying();
    }
    return;
  }
  StartConnecting(ConnectFor::Fetch);
}

// ---------------------------------------------------------------------------
// Resolving and connecting. The lookup and the connects together are given
// up after the origin time limit; while more than one address is left, one
// attempt takes at most an even share of the time left, so that an address
// that swallows its SYNs leaves time for the others.

void LiveConnection::StartConnecting(ConnectFor purpose) {
  connect_ = ConnectState{};
  c_.serverAddress = platform::IpAddress{};
  connect_.purpose = purpose;
  if (!ChooseUpstream(&c_, &connect_.peer)) {
    ConnectFailed();
    return;
  }
  connect_.deadline = DeadlineAfter(proxySettings.originTimeoutSeconds);
  bool fresh = connectFresh_;
  connectFresh_ = false;
  if (purpose == ConnectFor::Fetch && !fresh && TakePooledServer()) return;
  std::vector<platform::IpAddress> addresses;
  if (LiteralPeerAddress(connect_.peer.host, &addresses)) {
    LookupDone(true, 0, std::move(addresses));
    return;
  }
  SetPhase(Phase::Resolving);
  if (!Watch(platform::NoInterest, platform::NoInterest)) return;
  ArmAt(connect_.deadline);
  std::string name = connect_.peer.host;
  std::weak_ptr<Token> token = token_;
  EventLoop* loop = services_.loop;
  bool submitted = services_.pool->Submit([name, token, loop, this] {
    std::vector<platform::IpAddress> found;
    bool ok = platform::LookupAddresses(name.c_str(), &found);
    int error = ok ? 0 : platform::LastError();
    loop->Post([token, this, ok, error, found = std::move(found)]() mutable {
      auto alive = token.lock();
      if (!alive || !alive->alive || phase_ != Phase::Resolving) return;
      LookupDone(ok, error, std::move(found));
    });
  });
  if (!submitted) {
    connect_.lastError = EAGAIN;
    AnswerLookupFailure(&c_, connect_.peer.host, EAGAIN);
    ConnectFailed();
  }
}

void LiveConnection::LookupDone(bool found, int error, std::vector<platform::IpAddress> addresses) {
  if (!found) {
    AnswerLookupFailure(&c_, connect_.peer.host, error);
    ConnectFailed();
    return;
  }
  if (RefuseOwnAddress(&c_, addresses, connect_.peer.port)) {
    ConnectFailed();
    return;
  }
  connect_.addresses = std::move(addresses);
  connect_.next = 0;
  SetPhase(Phase::Connecting);
  ConnectNext();
}

void LiveConnection::ConnectNext() {
  while (connect_.next < connect_.addresses.size()) {
    std::size_t index = connect_.next++;
    connect_.tried = platform::SocketAddress{connect_.addresses[index], connect_.peer.port};
    std::int64_t now = Now();
    if (connect_.deadline >= 0 && now >= connect_.deadline && index > 0) break;
    connect_.attemptDeadline = connect_.deadline;
    std::size_t left = connect_.addresses.size() - index;
    if (connect_.deadline >= 0 && left > 1) {
      std::int64_t share = std::max<std::int64_t>((connect_.deadline - now) / left, 1);
      connect_.attemptDeadline = now + share;
    }
    platform::Socket socket = StartServerConnect(connect_.tried, &connect_.opened);
    if (socket == platform::NoSocket) {
      connect_.lastError = platform::LastError();
      // Idle server connections hold descriptors no connection counts: out
      // of them, they go first, and the address is tried again.
      if ((connect_.lastError == EMFILE || connect_.lastError == ENFILE) &&
          services_.originPool != nullptr && services_.originPool->IdleCount() > 0) {
        services_.originPool->CloseAll();
        --connect_.next;
      }
      continue;
    }
    c_.serverSocket = socket;
    // The connect's end shows as writability (a failure as an error, which
    // reports the socket readable too).
    if (!Watch(platform::NoInterest, platform::WriteInterest | platform::ReadInterest)) return;
    ArmAt(connect_.attemptDeadline >= 0 ? connect_.attemptDeadline : -1);
    return;
  }
  AnswerConnectFailure(&c_, connect_.tried, connect_.opened, connect_.lastError);
  ConnectFailed();
}

void LiveConnection::ConnectStep(const Readiness& ready) {
  if (!ready.serverReadable && !ready.serverWritable) {
    // The attempt's share of the time ran out.
    connect_.lastError = ETIMEDOUT;
    CloseServerSocket(&c_);
    ConnectNext();
    return;
  }
  int error = platform::ConnectOutcome(c_.serverSocket);
  if (error == 0) {
    Connected();
    return;
  }
  connect_.lastError = error;
  CloseServerSocket(&c_);
  ConnectNext();
}

bool LiveConnection::TakePooledServer() {
  if (services_.originPool == nullptr) return false;
  platform::IpAddress address;
  UrlScheme scheme = connect_.peer.tls ? UrlScheme::Https : UrlScheme::Http;
  // An https connection is the origin's, even through an upstream proxy's
  // tunnel.
  const char* host = connect_.peer.tls ? connect_.peer.tlsHost : connect_.peer.host;
  std::uint16_t port = connect_.peer.tls ? connect_.peer.tlsPort : connect_.peer.port;
  std::unique_ptr<platform::TlsSession> session;
  platform::Socket socket = services_.originPool->Take(host, port, &address, scheme, &session);
  if (socket == platform::NoSocket) return false;
  c_.serverSocket = socket;
  c_.serverTls = TlsSide{};
  c_.serverTls.session = std::move(session);
  // The access log names the server it reached, as after a connect.
  c_.serverAddress = address;
  // Its response must begin with a status line, as on any reused connection.
  c_.serverReused = true;
  serverHost_ = host;
  serverPort_ = port;
  serverScheme_ = scheme;
  ForgetSentRequest();
  timer_.Disarm();
  EnterRelaying();
  return true;
}

void LiveConnection::GiveBackServer() {
  if (services_.originPool == nullptr || c_.serverSocket == platform::NoSocket ||
      serverHost_.empty()) {
    return;
  }
  // Only a connection whose last exchange ended as both sides framed and
  // announced it, with nothing of it left on the way either way.
  const ResponseFraming& response = c_.response;
  bool clean = c_.mode == Fetch && !c_.tunnel && !c_.leftHttp && !c_.responseOpen &&
               !c_.serverSpent && !c_.serverSentExtra && c_.keepAlive != 0 &&
               response.status != 0 && response.reusable && !response.inBody &&
               c_.toClient.held == 0 && !c_.requestInBody && !OriginHasWaiting(c_);
  if (!clean) return;
  // A session that waits to send what a read needed cannot go idle.
  if (c_.serverTls.receiveWaitsWritable || c_.serverTls.sendWaitsReadable) return;
  c_.serverWatch.Stop();
  platform::Socket socket = c_.serverSocket;
  c_.serverSocket = platform::NoSocket;
  std::unique_ptr<platform::TlsSession> session = std::move(c_.serverTls.session);
  c_.serverTls = TlsSide{};
  services_.originPool->Give(serverHost_.c_str(), serverPort_, socket, c_.serverAddress,
                             serverScheme_, std::move(session));
}

void LiveConnection::Connected() {
  timer_.Disarm();
  c_.serverAddress = connect_.tried.address.Unmapped();
  if (connect_.purpose == ConnectFor::Fetch) {
    serverHost_ = connect_.peer.tls ? connect_.peer.tlsHost : connect_.peer.host;
    serverPort_ = connect_.peer.tls ? connect_.peer.tlsPort : connect_.peer.port;
    serverScheme_ = connect_.peer.tls ? UrlScheme::Https : UrlScheme::Http;
    if (connect_.peer.throughTunnel) {
      AskUpstreamForTunnel();
      return;
    }
    if (connect_.peer.tls) {
      StartServerTls();
      return;
    }
    EnterRelaying();
    return;
  }
  if (proxySettings.upstreamHost[0] == '\0') {
    // The head passes through the intake to be signed; with no recording
    // attached nothing of it is kept.
    if (!QueueResponsePiece(&c_, Established, sizeof Established - 1)) {
      LogTunnelNow(nullptr);
      Close();
      return;
    }
    BeginDrain(AfterDrain::TunnelEstablished);
    return;
  }
  std::int64_t now = Now();
  tunnel_.lastMove = tunnel_.clientWaitingSince = tunnel_.originWaitingSince = now;
  EnterTunnelling();
}

void LiveConnection::ConnectFailed() {
  // The page has been queued; it ends the connection.
  if (connect_.purpose == ConnectFor::Tunnel) {
    BeginDrain(AfterDrain::TunnelFailed);
    return;
  }
  End();
}

// ---------------------------------------------------------------------------
// TLS handshakes: the server side's after the connect of an https target,
// the client side's for whoever terminates a client's TLS. Each moves as
// its socket's readiness allows and is bounded by the phase's timer.

void LiveConnection::StartServerTls() {
  const platform::TlsClientConfig* config = services_.context->tlsClient;
  std::string error = "not available";
  c_.serverTls = TlsSide{};
  if (config != nullptr) {
    // The cached session of this origin (as connected to) may be resumed.
    c_.serverTls.session = platform::TlsSession::Client(*config, c_.serverSocket,
                                                        connect_.peer.tlsHost, TlsOrigin(), &error);
  }
  if (c_.serverTls.session == nullptr) {
    ServerTlsFailed(false);
    return;
  }
  handshake_ = HandshakeState{};
  handshake_.clientSide = false;
  handshake_.deadline = DeadlineAfter(proxySettings.originTimeoutSeconds);
  SetPhase(Phase::Handshaking);
  HandshakeMove();
}

// With an upstream proxy, the TLS to an https origin goes inside a tunnel
// the upstream proxy opens: its CONNECT goes first, and its answer's head is
// read, never past its end (the origin says nothing before the ClientHello).
void LiveConnection::AskUpstreamForTunnel() {
  std::string authority = connect_.peer.tlsHost;
  if (c_.hostKind == HostKind::Ipv6) authority = "[" + authority + "]";
  authority += ':' + std::to_string(connect_.peer.tlsPort);
  tunnelAsk_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxySettings.via.empty()) tunnelAsk_ += "Via: " + proxySettings.via + "\r\n";
  tunnelAsk_ += "\r\n";
  tunnelAskSent_ = 0;
  tunnelAnswer_.clear();
  handshake_ = HandshakeState{};
  handshake_.askingUpstream = true;
  handshake_.deadline = DeadlineAfter(proxySettings.originTimeoutSeconds);
  SetPhase(Phase::Handshaking);
  AskUpstreamStep();
}

void LiveConnection::AskUpstreamStep() {
  const std::string target = TlsOrigin();
  while (tunnelAskSent_ < tunnelAsk_.size()) {
    int sent = platform::Send(c_.serverSocket, tunnelAsk_.data() + tunnelAskSent_,
                              static_cast<int>(tunnelAsk_.size() - tunnelAskSent_));
    if (sent < 0 && platform::LastError() == EAGAIN) {
      if (Watch(platform::NoInterest, platform::WriteInterest)) ArmAt(handshake_.deadline);
      return;
    }
    if (sent <= 0) {
      ServerSideFailed(StatusBadGateway, "Upstream proxy closed the connection before a tunnel to ",
                       target.c_str(), "origin-closed");
      return;
    }
    tunnelAskSent_ += static_cast<std::size_t>(sent);
  }
  for (;;) {
    char piece[1024];
    int got = platform::ReceiveNow(c_.serverSocket, piece, sizeof piece);
    if (got < 0 && platform::LastError() == EAGAIN) {
      if (Watch(platform::NoInterest, platform::ReadInterest)) ArmAt(handshake_.deadline);
      return;
    }
    if (got <= 0) {
      ServerSideFailed(StatusBadGateway, "Upstream proxy closed the connection before a tunnel to ",
                       target.c_str(), "origin-closed");
      return;
    }
    tunnelAnswer_.append(piece, static_cast<std::size_t>(got));
    std::size_t end = tunnelAnswer_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (tunnelAnswer_.size() > 16384) break;
      continue;
    }
    std::string statusLine = tunnelAnswer_.substr(0, tunnelAnswer_.find("\r\n"));
    // Only a 2xx opens the tunnel, and nothing may follow its head: the
    // bytes behind it would be taken for the origin's TLS.
    bool opened = statusLine.size() >= 12 && statusLine.compare(0, 7, "HTTP/1.") == 0 &&
                  statusLine[8] == ' ' && statusLine[9] == '2' && end + 4 == tunnelAnswer_.size();
    if (!opened) {
      // The upstream proxy's refusal, as a page in the style of a failed
      // connect (no reason of the connection's own): its status line named,
      // at most a line's worth of it.
      if (statusLine.size() > 128) statusLine.resize(128);
      std::string message = "Upstream proxy did not open a tunnel (" + statusLine + ") to ";
      ServerSideFailed(StatusBadGateway, message.c_str(), target.c_str(), nullptr);
      return;
    }
    tunnelAnswer_.clear();
    StartServerTls();
    return;
  }
  ServerSideFailed(StatusBadGateway, "Invalid answer of the upstream proxy for a tunnel to ",
                   target.c_str(), nullptr);
}

void LiveConnection::StartClientTls(std::shared_ptr<const platform::TlsIdentity> identity,
                                    std::function<void(bool established)> then) {
  handshake_ = HandshakeState{};
  handshake_.clientSide = true;
  handshake_.then = std::move(then);
  handshake_.deadline = DeadlineAfter(proxySettings.clientTimeoutSeconds);
  c_.clientTls = TlsSide{};
  const platform::TlsServerConfig* config = services_.context->tlsServer;
  std::string error;
  if (config != nullptr && identity != nullptr) {
    c_.clientTls.session =
        platform::TlsSession::Server(*config, c_.clientSocket, std::move(identity), &error);
  }
  SetPhase(Phase::Handshaking);
  if (c_.clientTls.session == nullptr) {
    NoteEndReason(&c_, "tls-failed");
    HandshakeEnded(false);
    return;
  }
  HandshakeMove();
}

void LiveConnection::HandshakeStep(const Readiness& ready) {
  bool own = handshake_.clientSide ? ready.clientReadable || ready.clientWritable
                                   : ready.serverReadable || ready.serverWritable;
  if (own) {
    if (handshake_.askingUpstream) {
      AskUpstreamStep();
    } else {
      HandshakeMove();
    }
    return;
  }
  if (ready.Any()) return;
  if (handshake_.deadline >= 0 && Now() >= handshake_.deadline) {
    if (handshake_.askingUpstream) {
      const std::string target = TlsOrigin();
      ServerSideFailed(StatusGatewayTimeout,
                       "Timed out waiting for the upstream proxy's tunnel to ", target.c_str(),
                       "origin-timeout");
    } else if (handshake_.clientSide) {
      NoteEndReason(&c_, "client-timeout");
      HandshakeEnded(false);
    } else {
      ServerTlsFailed(true);
    }
    return;
  }
  ArmAt(handshake_.deadline);
}

void LiveConnection::HandshakeMove() {
  platform::TlsSession* session =
      (handshake_.clientSide ? c_.clientTls : c_.serverTls).session.get();
  platform::TlsStep step = session->Handshake();
  switch (step) {
    case platform::TlsStep::Done:
      timer_.Disarm();
      HandshakeEnded(true);
      return;
    case platform::TlsStep::WantRead:
    case platform::TlsStep::WantWrite: {
      unsigned interest =
          step == platform::TlsStep::WantWrite ? platform::WriteInterest : platform::ReadInterest;
      bool watched = handshake_.clientSide ? Watch(interest, platform::NoInterest)
                                           : Watch(platform::NoInterest, interest);
      if (watched) ArmAt(handshake_.deadline);
      return;
    }
    case platform::TlsStep::Failed:
      if (handshake_.clientSide) {
        NoteEndReason(&c_, "tls-failed");
        HandshakeEnded(false);
      } else {
        ServerTlsFailed(false);
      }
      return;
  }
}

void LiveConnection::HandshakeEnded(bool established) {
  timer_.Disarm();
  if (!handshake_.clientSide) {
    // The server side's: the request waits in its queue.
    EnterRelaying();
    return;
  }
  // Nothing may go to the client in the clear once its handshake began.
  if (!established) DropQueue(&c_.toClient);
  std::function<void(bool)> then = std::move(handshake_.then);
  handshake_.then = nullptr;
  if (then) then(established);
}

// The page says why the origin was not trusted (or did not finish).
void LiveConnection::ServerTlsFailed(bool timedOut) {
  if (timedOut) {
    ServerSideFailed(StatusGatewayTimeout, "Timed out in the TLS handshake with server ",
                     connect_.peer.tlsHost, "origin-timeout");
    return;
  }
  platform::TlsFailure failure = c_.serverTls.session != nullptr ? c_.serverTls.session->failure()
                                                                 : platform::TlsFailure::None;
  std::string message = "TLS handshake failed";
  if (failure != platform::TlsFailure::None) {
    message += " (";
    message += platform::TlsFailureText(failure);
    message += ")";
  }
  message += " with server ";
  ServerSideFailed(StatusBadGateway, message.c_str(), connect_.peer.tlsHost, "tls-failed");
}

// The response was not begun: nothing of this exchange is recorded, the
// server connection goes, and the page ends the connection.
void LiveConnection::ServerSideFailed(const char* status, const char* message, const char* detail,
                                      const char* reason) {
  timer_.Disarm();
  // The texts may point into what the close and the page release.
  std::string messageText = message;
  std::string detailText = detail;
  CloseServerSocket(&c_);
  serverHost_.clear();
  MarkRecordingIncomplete(&c_.use);
  ReleaseRecording(&c_.use);
  c_.recordingName[0] = '\0';
  DropQueue(&c_.toServer);
  if (reason != nullptr) NoteEndReason(&c_, reason);
  int queued = QueueErrorPage(&c_, status, messageText.c_str(), detailText.c_str());
  c_.responseOpen = false;
  FinishResponse(&c_, queued != 0 ? reason : "no-memory");
  End();
}

// ---------------------------------------------------------------------------
// The fetch relay: bytes both ways, the requests framed on their way to the
// server and the responses on their way to the client, each response recorded
// and signed on its own.

void LiveConnection::EnterRelaying() {
  SetPhase(Phase::Relaying);
  if (!relayStarted_) {
    relayStarted_ = true;
    clientWait_ = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
    headWait_ = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
    originWait_ = PeerWaitOfSeconds(proxySettings.originTimeoutSeconds);
    drainWait_ = PeerWait{};
    drainWait_.limitMilliseconds = services_.context->writableWaitMilliseconds;
  }
  // The request is queued for the server by now: it goes at once, and the
  // first wait is for the answer.
  SendWithoutWaiting(false, true);
  FetchSchedule();
}

// What a pass made ready to send (a request just framed, a response just
// signed) goes at once, without a wait: a socket nearly always has room.
// Only towards a peer that had nothing waiting for it when the pass began:
// where bytes were already waiting, the loop's writability judges the peer,
// as a send can still place a few bytes while a peer that reads nothing
// keeps its socket from being reported writable, and such trickles must not
// count as the peer taking its bytes.
void LiveConnection::SendWithoutWaiting(bool serverHadBacklog, bool clientHadBacklog) {
  if (!serverHadBacklog && c_.serverSocket != platform::NoSocket && OriginHasWaiting(c_) &&
      SendRequest() != 0) {
    PeerActed(&originWait_, Now());
  }
  if (!clientHadBacklog && ClientHasWaiting(c_) && SendToClient(&c_) != 0) {
    PeerActed(&drainWait_, Now());
  }
}

bool LiveConnection::ResendPossible() const {
  return c_.serverReused && c_.responseOpen && c_.headerLength == 0 && c_.toClient.held == 0;
}

void LiveConnection::ForgetSentRequest() {
  // A long request's copy gives its storage back, so that a kept-alive
  // connection holds no more than a head's worth between requests.
  if (sentCopy_.capacity() > 4096) {
    std::string().swap(sentCopy_);
  } else {
    sentCopy_.clear();
  }
  sentCopyWhole_ = true;
}

int LiveConnection::SendRequest() {
  if (!ResendPossible()) {
    if (!sentCopy_.empty() || !sentCopyWhole_) ForgetSentRequest();
    return SendToServer(&c_);
  }
  std::int32_t sendable = c_.toServer.length - c_.toServer.held;
  std::size_t kept = sentCopy_.size();
  bool copy = sentCopyWhole_ && kept + static_cast<std::size_t>(sendable) <= RetryCopyLimit;
  if (copy) {
    sentCopy_.append(c_.toServer.bytes, static_cast<std::size_t>(sendable));
  } else if (sentCopyWhole_) {
    // Too long to keep: such a request is not sent twice.
    sentCopy_.clear();
    sentCopyWhole_ = false;
  }
  int sent = SendToServer(&c_);
  if (copy) {
    std::int32_t left = c_.toServer.length - c_.toServer.held;
    sentCopy_.resize(kept + static_cast<std::size_t>(sendable - left));
  }
  return sent;
}

// The server closed (or reset) a connection that had carried a request
// before, and nothing of this request's response came: most likely the close
// of an idle connection that crossed the request on the wire, so the server
// may not even have read it. An idempotent request goes again on a new
// connection; any other may have had its effect, and is answered with the
// page instead of a second sending.
void LiveConnection::ReusedServerLost() {
  CloseServerSocket(&c_);
  c_.serverReused = false;
  c_.serverSpent = false;
  serverErrors_ = 0;
  if (IsIdempotent(c_.method.get()) && sentCopyWhole_ && PrependToQueue(&c_.toServer, sentCopy_)) {
    ForgetSentRequest();
    connectFresh_ = true;
    StartConnecting(ConnectFor::Fetch);
    return;
  }
  ForgetSentRequest();
  NoteEndReason(&c_, "origin-closed");
  DropQueue(&c_.toServer);
  SendErrorPage(&c_, StatusBadGateway, "Server closed the connection before answering ",
                ServerName(&c_));
  End();
}

void LiveConnection::FetchPass(const Readiness& ready) {
  bool alive = true;
  bool haveServer = c_.serverSocket != platform::NoSocket;
  bool sendable = ClientHasWaiting(c_);
  bool serverBacklog = OriginHasWaiting(c_);

  // Server to client. The server is read first, so that a response that
  // ends in this pass lets a waiting request go in the same pass.
  if (haveServer && ready.serverReadable) {
    int received = ReceiveFromServer(&c_, buffer_, RelayReceiveSize);
    CountOriginBytes(received);
    if (received > 0 && !c_.responseOpen) {
      // Nothing was asked: no response may begin with these bytes.
      NoteServerExtraBytes(&c_);
      c_.serverSentExtra = true;
    } else if (received > 0) {
      serverErrors_ = 0;
      if (!sentCopy_.empty() || !sentCopyWhole_) ForgetSentRequest();
      PeerActed(&originWait_, Now());
      buffer_[received] = '\0';
      if (!QueueResponsePiece(&c_, buffer_, received)) {
        NoteEndReason(&c_, "no-memory");
        c_.toServer.length = 0;
        alive = false;
      }
    } else if (received == 0 || ReceiveFailureEnds(&serverErrors_)) {
      if (ResendPossible()) {
        ReusedServerLost();
        return;
      }
      haveServer = false;
      if (!ServerEnded(&c_)) {
        c_.toServer.length = 0;
        alive = false;
      }
    }
  }
  if (c_.serverSentExtra) {
    DropServer(&c_);
    haveServer = false;
  }

  if (alive && haveServer && ready.serverWritable && SendRequest() != 0) {
    PeerActed(&originWait_, Now());
  }

  // Client to server.
  if (alive && ready.clientReadable) {
    int received = ReceiveFromClient(&c_, buffer_, RelayReceiveSize);
    if (received > 0) {
      clientErrors_ = 0;
      PeerActed(&clientWait_, Now());
      buffer_[received] = '\0';
      if (AppendToServer(&c_, buffer_, received) == 0) {
        // The request would reach the server with bytes missing: the
        // connection ends as if the client had gone.
        NoteEndReason(&c_, "no-memory");
        c_.toClient.length = 0;
        c_.toServer.length = 0;
        alive = false;
      } else {
        c_.toServer.held += received;
      }
    } else if (received == 0) {
      // The end of the client's sending is not its departure: what it
      // asked for is still delivered.
      c_.clientEnded = true;
    } else if (ReceiveFailureEnds(&clientErrors_)) {
      NoteEndReason(&c_, "client-closed");
      c_.toClient.length = 0;
      c_.toServer.length = 0;
      alive = false;
    }
  }

  // A writable client that takes nothing has gone.
  if (alive && ready.clientWritable && ClientHasWaiting(c_)) {
    if (SendToClient(&c_) == 0) {
      NoteEndReason(&c_, "client-closed");
      c_.toClient.length = 0;
      alive = false;
    } else {
      PeerActed(&drainWait_, Now());
    }
  }

  // The client's requests: each complete head goes on, waits its turn, ends
  // the connection with a page, or turns it into a tunnel; a new current
  // request without a server connection gets one.
  if (alive) {
    RequestStep step = FrameRequests(&c_);
    if (step == RequestStep::Tunnel) {
      BeginTunnel();
      return;
    }
    if (step == RequestStep::Intercept) {
      BeginIntercept();
      return;
    }
    if (step == RequestStep::End) {
      // A request that could not be read ends whatever it waited behind.
      NoteEndReason(&c_, "bad-request");
      alive = false;
    }
  }
  if (alive && c_.responseOpen && c_.serverSocket == platform::NoSocket) {
    StartConnecting(ConnectFor::Fetch);
    return;
  }
  if (alive && !c_.responseOpen && (c_.endAfterResponse || c_.clientEnded)) {
    alive = false;
  }
  if (alive && FullQueueWithoutHeader(&c_)) {
    // A response that cannot be framed is kept as it came, as a whole.
    RecordHeldBytes(&c_);
    c_.responseOpen = false;
    FinishResponse(&c_, "unframed");
    c_.toServer.length = 0;
    alive = false;
  }
  if (!alive) {
    End();
    return;
  }
  SendWithoutWaiting(serverBacklog, sendable);
  FetchSchedule();
}

// The time limits, then what the next wakeup waits for (proxy/relay.h).
void LiveConnection::FetchSchedule() {
  bool haveServer = c_.serverSocket != platform::NoSocket;
  bool sendable = ClientHasWaiting(c_);
  std::int64_t now = Now();
  TrackPeerWait(&clientWait_, AwaitingClient(c_), now);
  TrackPeerWait(&originWait_, AwaitingOrigin(c_, haveServer), now);
  TrackPeerWait(&drainWait_, sendable, now);
  TrackPeerWait(&headWait_, HeadArriving(&c_), now);
  if (PeerWaitExpired(clientWait_, now) || PeerWaitExpired(headWait_, now)) {
    NoteEndReason(&c_, "client-timeout");
    End();
    return;
  }
  if (PeerWaitExpired(originWait_, now)) {
    OriginTimedOut(&c_);
    End();
    return;
  }
  if (PeerWaitExpired(drainWait_, now)) {
    NoteEndReason(&c_, "client-stalled");
    c_.toClient.length = 0;
    End();
    return;
  }
  unsigned client = platform::NoInterest;
  if (!c_.clientEnded && !c_.endAfterResponse && c_.toServer.length < QueueLimit &&
      c_.pendingCount < PendingRequestLimit) {
    client |= platform::ReadInterest;
  }
  // Only framed bytes may go to the client: asking for writability before
  // that would wake every turn while a header block trickles in.
  if (sendable) client |= platform::WriteInterest;
  unsigned server = platform::NoInterest;
  if (c_.toClient.length < QueueLimit) server |= platform::ReadInterest;
  if (OriginHasWaiting(c_)) server |= platform::WriteInterest;
  if (!Watch(client, server)) return;
  std::int64_t deadline = Earliest(WaitDeadline(clientWait_), WaitDeadline(headWait_));
  deadline = Earliest(deadline, WaitDeadline(originWait_));
  deadline = Earliest(deadline, WaitDeadline(drainWait_));
  ArmAt(deadline);
}

// ---------------------------------------------------------------------------
// The replay: a lookup of the request's recording, waiting up to a minute for
// one to appear (the store tells the waiter when a recording of the key is
// added); then its bytes to the client, following a live fetch (the store
// tells the waiter when the fetch wrote more).

void LiveConnection::StartLookup() {
  c_.lookupDue = false;
  lookupSerial_ += 1;
  SetPhase(Phase::AwaitingRecording);
  lookupDeadline_ = Now() + std::int64_t{ReplayLookupAttempts - 1} * ReplayLookupPauseMilliseconds;
  watchLeaving_ = c_.clientSocket != platform::NoSocket;
  nextFleetLook_ = -1;
  if (CurrentRecordingContext().fleetHooks.findNewer != nullptr) {
    AskFleet();
  } else {
    LookupLocally();
  }
}

void LiveConnection::LookupLocally() {
  const OwnedText& url = c_.resourceUrl ? c_.resourceUrl : c_.url;
  OwnedText key = url && c_.method ? RecordingKey(c_.method.get(), url.get()) : OwnedText();
  if (!key) {
    LookupFailed();
    return;
  }
  switch (AttachForReplay(&c_.use, key.get(), &waiter_)) {
    case ReplayAttach::Attached:
      NoteRecordingAttached(&c_);
      EnterReplaying();
      return;
    case ReplayAttach::Failed:
      LookupFailed();
      return;
    case ReplayAttach::NotYet:
      break;
  }
  std::int64_t now = Now();
  if (now >= lookupDeadline_) {
    StopWaiting(&waiter_);
    LookupFailed();
    return;
  }
  if (CurrentRecordingContext().fleetHooks.findNewer != nullptr) {
    nextFleetLook_ = now + ReplayLookupPauseMilliseconds;
  }
  // A client that leaves while its replay waits gives its connection back
  // at once, not after the minute.
  if (!Watch(watchLeaving_ ? platform::ReadInterest : platform::NoInterest, platform::NoInterest)) {
    return;
  }
  ArmAt(Earliest(lookupDeadline_, nextFleetLook_));
}

// With a fleet, a recording made elsewhere that starts after the newest local
// one is taken instead. The question goes to Redis, so it runs on the pool;
// its answer is waited for ReplayFleetAnswerMilliseconds, after which the
// replay goes on with what it has here (a slow Redis never stalls a replay
// of a local recording). An answer that comes later is still taken while
// the replay waits; until it comes, no other question is asked.
void LiveConnection::AskFleet() {
  const OwnedText& url = c_.resourceUrl ? c_.resourceUrl : c_.url;
  OwnedText key = url && c_.method ? RecordingKey(c_.method.get(), url.get()) : OwnedText();
  if (!key) {
    LookupFailed();
    return;
  }
  std::uint64_t localOrder = NewestLocalOrder(key.get());
  if (localOrder == OrderNotYetKnown) {
    // A local recording whose place is not known yet started after every
    // placed one: it wins without asking.
    LookupLocally();
    return;
  }
  if (askPending_) {
    LookupLocally();
    return;
  }
  lookupBusy_ = true;
  askPending_ = true;
  askDeadline_ = Now() + ReplayFleetAnswerMilliseconds;
  if (!Watch(platform::NoInterest, platform::NoInterest)) return;
  ArmAt(askDeadline_);
  std::string keyText = key.get();
  std::weak_ptr<Token> token = token_;
  EventLoop* loop = services_.loop;
  std::uint64_t serial = lookupSerial_;
  bool submitted = services_.pool->Submit([keyText, localOrder, token, loop, serial, this] {
    RemoteRecording* remote =
        CurrentRecordingContext().fleetHooks.findNewer(keyText.c_str(), localOrder);
    loop->Post([token, this, remote, serial] {
      auto alive = token.lock();
      if (!alive || !alive->alive) {
        if (remote != nullptr) CurrentRecordingContext().fleetHooks.release(remote);
        return;
      }
      askPending_ = false;
      // A late answer may find the connection at its next request's lookup.
      if (phase_ != Phase::AwaitingRecording || serial != lookupSerial_) {
        if (remote != nullptr) CurrentRecordingContext().fleetHooks.release(remote);
        return;
      }
      bool late = !lookupBusy_;
      lookupBusy_ = false;
      if (remote != nullptr) {
        StopWaiting(&waiter_);
        AttachRemote(&c_.use, remote);
        NoteRecordingAttached(&c_);
        EnterReplaying();
        return;
      }
      // A late "none" changes nothing: the wait went on without it.
      if (!late) LookupLocally();
    });
  });
  if (!submitted) {
    lookupBusy_ = false;
    askPending_ = false;
    LookupLocally();
  }
}

void LiveConnection::AwaitStep(const Readiness& ready) {
  if (lookupBusy_) {
    // Only the timer: the answer is late, and the replay goes on here.
    if (Now() < askDeadline_) {
      ArmAt(askDeadline_);
      return;
    }
    lookupBusy_ = false;
    LookupLocally();
    return;
  }
  if (ready.clientReadable) {
    if (platform::WaitPeerLeaving(c_.clientSocket, 0)) {
      StopWaiting(&waiter_);
      LookupFailed();
      return;
    }
    // Bytes of a next request, not a departure: the wait no longer watches
    // the client, which would otherwise wake it at every turn.
    watchLeaving_ = false;
    Watch(platform::NoInterest, platform::NoInterest);
    return;
  }
  std::int64_t now = Now();
  if (now >= lookupDeadline_) {
    // The last look, then the page.
    StopWaiting(&waiter_);
    if (CurrentRecordingContext().fleetHooks.findNewer != nullptr) {
      lookupDeadline_ = now;
      AskFleet();
    } else {
      LookupLocally();
    }
    return;
  }
  if (nextFleetLook_ >= 0 && now >= nextFleetLook_) {
    StopWaiting(&waiter_);
    AskFleet();
    return;
  }
  ArmAt(Earliest(lookupDeadline_, nextFleetLook_));
}

void LiveConnection::OnStoreNotice() {
  if (phase_ == Phase::AwaitingRecording && !lookupBusy_) {
    if (CurrentRecordingContext().fleetHooks.findNewer != nullptr) {
      AskFleet();
    } else {
      LookupLocally();
    }
    return;
  }
  if (phase_ == Phase::Replaying && following_) {
    following_ = false;
    ReplaySchedule();
  }
}

// A replay without a recording has nothing to play and answers with the page.
void LiveConnection::LookupFailed() {
  SendErrorPage(&c_, StatusNotFound, "Content not available :", c_.url ? c_.url.get() : "");
  End();
}

void LiveConnection::EnterReplaying() {
  SetPhase(Phase::Replaying);
  if (!relayStarted_) {
    relayStarted_ = true;
    clientWait_ = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
    headWait_ = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
    drainWait_ = PeerWait{};
    drainWait_.limitMilliseconds = services_.context->writableWaitMilliseconds;
  }
  // A lookup that attached in this pass leaves the request framing to the
  // next pass, as the relay did.
  ReplayPass(Readiness{});
}

void LiveConnection::TakeRecordingPiece(int read) {
  if (read > 0) {
    buffer_[read] = '\0';
    if (!QueueResponsePiece(&c_, buffer_, read)) {
      // The read has already moved past the piece.
      NoteEndReason(&c_, "no-memory");
      End();
    }
    return;
  }
  // The recording has ended without its framing's end: it was recorded
  // until a close, or cut short. Either way the client learns of its end as
  // a direct client would, by the close.
  const ResponseFraming& response = c_.response;
  bool endedByClose =
      response.inBody && response.body.kind == BodyKind::UntilClose && c_.toClient.held == 0;
  c_.responseOpen = false;
  c_.endAfterResponse = true;
  FinishResponse(&c_, endedByClose ? nullptr : "recording-cut");
}

void LiveConnection::ReadRemote() {
  auto read = std::make_shared<RemoteRead>();
  read->use.remote = c_.use.remote;
  read->use.offset = c_.use.offset;
  remoteBusy_ = true;
  std::weak_ptr<Token> token = token_;
  EventLoop* loop = services_.loop;
  bool submitted = services_.pool->Submit([read, token, loop, this] {
    read->got = ReadRecording(&read->use, read->buffer, RelayReceiveSize);
    loop->Post([read, token, this] {
      auto alive = token.lock();
      if (!alive || !alive->alive) {
        // The connection ended meanwhile and left the recording to this read.
        ReleaseRecording(&read->use);
        return;
      }
      remoteBusy_ = false;
      c_.use.offset = read->use.offset;
      if (read->got > 0) std::copy(read->buffer, read->buffer + read->got, buffer_);
      if (read->got != 0) TakeRecordingPiece(read->got);
      if (phase_ == Phase::Replaying) ReplayPass(Readiness{});
    });
  });
  if (!submitted) {
    remoteBusy_ = false;
    TakeRecordingPiece(-1);
  }
}

void LiveConnection::ReplayPass(const Readiness& ready) {
  bool alive = true;
  bool sendable = ClientHasWaiting(c_);
  if (ready.clientReadable) {
    int received = ReceiveFromClient(&c_, buffer_, RelayReceiveSize);
    if (received > 0) {
      clientErrors_ = 0;
      PeerActed(&clientWait_, Now());
      buffer_[received] = '\0';
      // Nothing is ever sent to a server from here; a request's bytes only
      // wait to be framed.
      if (AppendToServer(&c_, buffer_, received) == 0) {
        NoteEndReason(&c_, "no-memory");
        alive = false;
      }
    } else if (received == 0) {
      // The end of the client's sending: what it asked for still goes out.
      c_.clientEnded = true;
    } else if (ReceiveFailureEnds(&clientErrors_)) {
      NoteEndReason(&c_, "client-closed");
      c_.toClient.length = 0;
      alive = false;
    }
  }

  // What an earlier pass queued goes first, then the next piece is read.
  if (alive && ready.clientWritable) {
    if (sendable) {
      if (SendToClient(&c_) == 0) {
        // A writable client that takes nothing has gone.
        NoteEndReason(&c_, "client-closed");
        c_.toClient.length = 0;
        alive = false;
      } else {
        PeerActed(&drainWait_, Now());
      }
    }
    if (alive && c_.responseOpen && c_.toClient.length < QueueLimit && !following_ &&
        !remoteBusy_) {
      if (RecordingReadWaits(&c_.use)) {
        ReadRemote();
      } else {
        int read = ReadRecording(&c_.use, buffer_, RelayReceiveSize);
        if (read != 0) {
          TakeRecordingPiece(read);
          if (phase_ != Phase::Replaying) return;
        } else {
          // Caught up with the fetch: the store tells when it wrote more
          // (or ended); until then the recording is not read again.
          following_ = FollowRecording(&c_.use, &waiter_);
        }
      }
    }
  }

  // Between responses: the end, or the next request once everything of the
  // last one has gone out.
  if (alive && !c_.responseOpen && c_.toClient.length == c_.toClient.held) {
    if (c_.endAfterResponse || c_.toClient.held != 0) {
      // Bytes after the response that frame as nothing go out with the
      // close, as the recording holds them.
      alive = false;
    } else if (RequestStep step = FrameReplayRequest(&c_); step == RequestStep::End) {
      alive = false;
    } else if (step == RequestStep::Intercept) {
      BeginIntercept();
      return;
    } else if (c_.lookupDue) {
      StartLookup();
      return;
    } else if (!c_.responseOpen && c_.clientEnded) {
      alive = false;
    }
  }
  if (alive && FullQueueWithoutHeader(&c_)) {
    NoteEndReason(&c_, "unframed");
    alive = false;
  }
  if (!alive) {
    End();
    return;
  }
  ReplaySchedule();
}

void LiveConnection::ReplaySchedule() {
  bool sendable = ClientHasWaiting(c_);
  std::int64_t now = Now();
  // Between responses, with everything of the last one gone out, the relay
  // waits for the client's next request (which may have begun).
  TrackPeerWait(&clientWait_, !c_.responseOpen && c_.toClient.length == 0 && !c_.clientEnded, now);
  TrackPeerWait(&drainWait_, sendable, now);
  TrackPeerWait(&headWait_, HeadArriving(&c_), now);
  if (PeerWaitExpired(clientWait_, now) || PeerWaitExpired(headWait_, now)) {
    NoteEndReason(&c_, "client-timeout");
    End();
    return;
  }
  if (PeerWaitExpired(drainWait_, now)) {
    NoteEndReason(&c_, "client-stalled");
    c_.toClient.length = 0;
    End();
    return;
  }
  unsigned client = platform::NoInterest;
  if (!c_.clientEnded && c_.toServer.length < QueueLimit) client |= platform::ReadInterest;
  // While a response plays, a writable client is what drives the reading of
  // the recording, unless the replay has caught up with its fetch.
  if (sendable || (c_.responseOpen && !following_ && !remoteBusy_)) {
    client |= platform::WriteInterest;
  }
  if (!Watch(client, platform::NoInterest)) return;
  std::int64_t deadline = Earliest(WaitDeadline(clientWait_), WaitDeadline(headWait_));
  ArmAt(Earliest(deadline, WaitDeadline(drainWait_)));
}

// ---------------------------------------------------------------------------
// The tunnel: once the answers before the CONNECT have gone out, a connect
// to the target (or the upstream proxy, which decides on the tunnel in its
// turn), the signed 200, then bytes both ways unchanged, neither recorded
// nor signed, until both sides have ended their sending, one side fails,
// nothing moves for the client time limit, or the proxy stops.

void LiveConnection::BeginTunnel() {
  tunnelStart_ = Now();
  // The answers to the requests before the CONNECT go out first, whole; the
  // tunnel's own bytes are counted from here.
  BeginDrain(AfterDrain::TunnelConnect);
}

void LiveConnection::TunnelConnect(bool delivered) {
  c_.sentToClient = 0;
  c_.headerLength = 0;
  c_.response = ResponseFraming{};
  c_.responseOpen = true;
  ReleaseRecording(&c_.use);
  tunnel_ = TunnelState{};
  if (!delivered) {
    DropQueue(&c_.toClient);
    LogTunnelNow(ClientClosed);
    Close();
    return;
  }
  CloseServerSocket(&c_);
  StartConnecting(ConnectFor::Tunnel);
}

void LiveConnection::TunnelEstablished(bool delivered) {
  if (!delivered) {
    DropQueue(&c_.toClient);
    LogTunnelNow(ClientClosed);
    Close();
    return;
  }
  // From here on the tunnel carries no HTTP: what the client sent after its
  // CONNECT head goes to the server in order.
  tunnel_.established = true;
  c_.responseOpen = false;
  c_.toServer.held = 0;
  std::int64_t now = Now();
  tunnel_.lastMove = tunnel_.clientWaitingSince = tunnel_.originWaitingSince = now;
  EnterTunnelling();
}

// ---------------------------------------------------------------------------
// Interception: a CONNECT to a port of -M is answered by the proxy itself,
// which then speaks TLS with the client, presenting the leaf of the
// CONNECT's host, and serves the requests inside as the port serves plain
// ones (a fetch over TLS to the origin, or a replay of the https
// recording). The CONNECT has its own access-log line, written when the
// handshake has ended; each request inside has its own.

void LiveConnection::BeginIntercept() {
  tunnelStart_ = Now();
  // The answers to the requests before the CONNECT go out first, whole.
  BeginDrain(AfterDrain::InterceptConnect);
}

void LiveConnection::InterceptConnect(bool delivered) {
  c_.sentToClient = 0;
  c_.headerLength = 0;
  c_.response = ResponseFraming{};
  c_.responseOpen = true;
  ReleaseRecording(&c_.use);
  if (!delivered) {
    DropQueue(&c_.toClient);
    LogTunnelNow(ClientClosed);
    Close();
    return;
  }
  // Signed as a tunnel's answer is; nothing of it is recorded.
  if (!QueueResponsePiece(&c_, Established, sizeof Established - 1)) {
    LogTunnelNow(nullptr);
    Close();
    return;
  }
  BeginDrain(AfterDrain::InterceptEstablished);
}

void LiveConnection::InterceptEstablished(bool delivered) {
  if (!delivered) {
    DropQueue(&c_.toClient);
    LogTunnelNow(ClientClosed);
    Close();
    return;
  }
  // A leaf minted here costs a signature (bench/leaf_cache_bench.cc: about
  // a third of a millisecond), once per host and week; a cached one a
  // lookup. Either is cheaper than the handshake's own signature, so it
  // stays on the loop.
  std::string error;
  std::shared_ptr<const platform::TlsIdentity> leaf = services_.context->leaves->Find(
      c_.interceptHost.get(), services_.loop->clock().NowSeconds(), &error);
  StartClientTls(std::move(leaf),
                 [this](bool established) { InterceptHandshakeEnded(established); });
}

void LiveConnection::InterceptHandshakeEnded(bool established) {
  if (!established) {
    LogTunnelNow(c_.endReason != nullptr ? c_.endReason : "tls-failed");
    End();
    return;
  }
  LogTunnelNow(nullptr);
  // HTTP again, inside the session: the requests start as on a new
  // connection, the first head within the client limit from now.
  c_.leftHttp = false;
  c_.responseOpen = false;
  c_.response = ResponseFraming{};
  c_.headerLength = 0;
  c_.sentToClient = 0;
  c_.method.reset();
  c_.url.reset();
  c_.endReason = nullptr;
  c_.acceptedMilliseconds = Now();
  SetPhase(Phase::ReadingFirstRequest);
  FirstRequestStep(Readiness{}, true);
}

void LiveConnection::EnterTunnelling() {
  SetPhase(Phase::Tunnelling);
  TunnelSchedule();
}

void LiveConnection::TunnelPass(const Readiness& ready) {
  // Server to client.
  if (ready.serverReadable) {
    int received = ReceiveFromServer(&c_, buffer_, RelayReceiveSize);
    CountOriginBytes(received);
    if (received > 0) {
      tunnel_.originErrors = 0;
      tunnel_.lastMove = Now();
      if (!ClientHasWaiting(c_)) tunnel_.clientWaitingSince = tunnel_.lastMove;
      buffer_[received] = '\0';
      bool kept;
      if (tunnel_.established) {
        // Lost bytes would corrupt the stream: without room the tunnel ends.
        kept = AppendToQueue(&c_.toClient, buffer_, received);
      } else {
        // The upstream proxy's answer: framed and signed, never recorded. A
        // 2xx to CONNECT leaves HTTP; what came behind its head is already
        // tunnel bytes, passed as they came.
        kept = QueueResponsePiece(&c_, buffer_, received);
        if (kept && c_.leftHttp) {
          tunnel_.established = true;
          c_.responseOpen = false;
          c_.toServer.held = 0;
          tunnel_.originWaitingSince = Now();
        }
      }
      if (!kept) {
        EndTunnel(OriginClosed);
        return;
      }
    } else if (received == 0) {
      tunnel_.originEnded = true;
    } else if (ReceiveFailureEnds(&tunnel_.originErrors)) {
      EndTunnel(OriginClosed);
      return;
    }
  }

  // A writable server that takes nothing has gone.
  if (ready.serverWritable && OriginHasWaiting(c_)) {
    if (SendToServer(&c_) == 0) {
      DropQueue(&c_.toServer);
      EndTunnel(OriginClosed);
      return;
    }
    tunnel_.lastMove = tunnel_.originWaitingSince = Now();
  }

  // Client to server. Until the upstream proxy has accepted, the bytes wait
  // behind the CONNECT head.
  if (ready.clientReadable) {
    int received = ReceiveFromClient(&c_, buffer_, RelayReceiveSize);
    if (received > 0) {
      tunnel_.clientErrors = 0;
      tunnel_.lastMove = Now();
      if (tunnel_.established && !OriginHasWaiting(c_)) {
        tunnel_.originWaitingSince = tunnel_.lastMove;
      }
      if (AppendToServer(&c_, buffer_, received) == 0) {
        DropQueue(&c_.toClient);
        EndTunnel(ClientClosed);
        return;
      }
      if (!tunnel_.established) c_.toServer.held += received;
    } else if (received == 0) {
      c_.clientEnded = true;
    } else if (ReceiveFailureEnds(&tunnel_.clientErrors)) {
      DropQueue(&c_.toClient);
      EndTunnel(ClientClosed);
      return;
    }
  }

  // A writable client that takes nothing has gone.
  if (ready.clientWritable && ClientHasWaiting(c_)) {
    if (SendToClient(&c_) == 0) {
      DropQueue(&c_.toClient);
      EndTunnel(ClientClosed);
      return;
    }
    tunnel_.lastMove = tunnel_.clientWaitingSince = Now();
  }

  if (!tunnel_.established) {
    // The upstream proxy refused, and its answer has ended as framed, or it
    // closed: what came goes to the client, and the connection ends.
    if (!c_.responseOpen) {
      EndTunnel(nullptr);
      return;
    }
    if (tunnel_.originEnded) {
      const ResponseFraming& answer = c_.response;
      bool endedByClose =
          answer.inBody && answer.body.kind == BodyKind::UntilClose && c_.toClient.held == 0;
      EndTunnel(endedByClose ? nullptr : OriginClosed);
      return;
    }
    if (FullQueueWithoutHeader(&c_)) {
      EndTunnel(OriginClosed);
      return;
    }
  } else {
    // Each side's end is passed on once everything before it has gone.
    if (c_.clientEnded && !tunnel_.originShut && c_.toServer.length == 0) {
      platform::ShutdownSending(c_.serverSocket);
      tunnel_.originShut = true;
    }
    if (tunnel_.originEnded && !tunnel_.clientShut && c_.toClient.length == 0) {
      platform::ShutdownSending(c_.clientSocket);
      tunnel_.clientShut = true;
    }
    if (tunnel_.originShut && tunnel_.clientShut) {
      EndTunnel(nullptr);
      return;
    }
  }
  TunnelSchedule();
}

void LiveConnection::TunnelSchedule() {
  std::int64_t now = Now();
  std::int64_t idle = std::int64_t{proxySettings.clientTimeoutSeconds} * 1000;
  if (idle > 0 && now - tunnel_.lastMove >= idle) {
    DropQueue(&c_.toClient);
    EndTunnel(ClientTimeout);
    return;
  }
  // A peer that takes nothing of what waits for it for as long as a flush
  // would wait is given up on, whatever the idle limit.
  if (ClientHasWaiting(c_) &&
      now - tunnel_.clientWaitingSince >= services_.context->writableWaitMilliseconds) {
    DropQueue(&c_.toClient);
    EndTunnel(ClientTimeout);
    return;
  }
  if (OriginHasWaiting(c_) &&
      now - tunnel_.originWaitingSince >= services_.context->writableWaitMilliseconds) {
    EndTunnel(OriginTimeout);
    return;
  }
  unsigned client = platform::NoInterest;
  if (!c_.clientEnded && c_.toServer.length < QueueLimit) client |= platform::ReadInterest;
  if (ClientHasWaiting(c_)) client |= platform::WriteInterest;
  unsigned server = platform::NoInterest;
  if (!tunnel_.originEnded && c_.toClient.length < QueueLimit) server |= platform::ReadInterest;
  if (OriginHasWaiting(c_)) server |= platform::WriteInterest;
  if (!Watch(client, server)) return;
  std::int64_t deadline = idle > 0 ? tunnel_.lastMove + idle : -1;
  if (ClientHasWaiting(c_)) {
    deadline = Earliest(deadline,
                        tunnel_.clientWaitingSince + services_.context->writableWaitMilliseconds);
  }
  if (OriginHasWaiting(c_)) {
    deadline = Earliest(deadline,
                        tunnel_.originWaitingSince + services_.context->writableWaitMilliseconds);
  }
  ArmAt(deadline);
}

// What came from the server before an end goes out, as the fetch relay
// delivers a response the server cut short; then the tunnel's line.
void LiveConnection::EndTunnel(const char* reason) {
  tunnelReason_ = reason;
  BeginDrain(AfterDrain::TunnelEnd);
}

void LiveConnection::LogTunnelNow(const char* reason) {
  LogTunnel(&c_, Now() - tunnelStart_, reason);
}

// ---------------------------------------------------------------------------
// The admin listener's connection (proxy/admin.h): one request, its answer,
// the close. A recording's bytes are read a piece at a time as the client
// takes them, never more than a queue's worth ahead.

void LiveConnection::ServeAdmin(int headLength) {
  timer_.Disarm();
  AdminAnswer answer = AnswerAdminRequest(&c_, c_.toServer.bytes, headLength);
  // Nothing more of the client's is read: what it sent behind the head is
  // dropped by the lingering close.
  DropQueue(&c_.toServer);
  c_.lingerBeforeClose = true;
  if (!answer.queued) {
    NoteEndReason(&c_, "no-memory");
    c_.toClient.length = 0;
    End();
    return;
  }
  if (!answer.stream) {
    End();
    return;
  }
  serveLeft_ = answer.streamLength;
  serveSince_ = Now();
  SetPhase(Phase::Serving);
  Readiness ready;
  ready.clientWritable = true;
  ServePass(ready);
}

void LiveConnection::ServePass(const Readiness& ready) {
  if (ready.clientWritable && ClientHasWaiting(c_)) {
    if (SendToClient(&c_) != 0) {
      serveSince_ = Now();
    } else if (ReceiveFailureEnds(&clientErrors_)) {
      NoteEndReason(&c_, ClientClosed);
      DropQueue(&c_.toClient);
      End();
      return;
    }
  }
  if (serveLeft_ > 0 && c_.toClient.length < QueueLimit) {
    int wanted = static_cast<int>(std::min<std::int64_t>(serveLeft_, RelayReceiveSize));
    int read = ReadRecording(&c_.use, buffer_, wanted);
    // The bytes were stored when the answer was made: a read that finds
    // none means the file failed, and the close tells the client its body
    // is short.
    if (read <= 0 || !AppendToQueue(&c_.toClient, buffer_, read)) {
      NoteEndReason(&c_, "recording-cut");
      serveLeft_ = 0;
      c_.lingerBeforeClose = false;
      End();
      return;
    }
    serveLeft_ -= read;
  }
  if (serveLeft_ == 0) {
    ReleaseRecording(&c_.use);
    End();
    return;
  }
  if (Now() - serveSince_ > services_.context->writableWaitMilliseconds) {
    NoteEndReason(&c_, "client-stalled");
    DropQueue(&c_.toClient);
    End();
    return;
  }
  // Writability while bytes wait; else the next piece at once, through the
  // loop, so that other connections get their turns.
  if (!Watch(platform::WriteInterest, platform::NoInterest)) return;
  ArmAt(ClientHasWaiting(c_) ? serveSince_ + services_.context->writableWaitMilliseconds + 1
                             : Now());
}

// ---------------------------------------------------------------------------
// The end: what is queued for the client goes out (a page included), then
// the access log's last lines, the lingering close after a refused request,
// and the close.

void LiveConnection::End() {
  BeginDrain(AfterDrain::Close);
}

void LiveConnection::BeginDrain(AfterDrain after) {
  SetPhase(Phase::Draining);
  afterDrain_ = after;
  following_ = false;
  StopWaiting(&waiter_);
  // What a drain delivers goes whether its framing is complete or not.
  c_.toClient.held = 0;
  drainSince_ = Now();
  if (c_.toClient.length == 0 || c_.clientSocket == platform::NoSocket) {
    Drained(true);
    return;
  }
  if (!Watch(platform::WriteInterest, platform::NoInterest)) return;
  ArmAt(drainSince_ + services_.context->writableWaitMilliseconds);
}

void LiveConnection::DrainStep(const Readiness& ready) {
  if (ready.clientWritable) {
    // A writable client that takes nothing has gone.
    if (SendToClient(&c_) == 0) {
      Drained(false);
      return;
    }
    if (c_.toClient.length == 0) {
      Drained(true);
      return;
    }
    drainSince_ = Now();
    ArmAt(drainSince_ + services_.context->writableWaitMilliseconds);
    return;
  }
  if (ready.Any()) return;
  // A client that stays unwritable through one whole wait is given up on.
  if (Now() >= drainSince_ + services_.context->writableWaitMilliseconds) {
    Drained(false);
    return;
  }
  ArmAt(drainSince_ + services_.context->writableWaitMilliseconds);
}

void LiveConnection::Drained(bool delivered) {
  timer_.Disarm();
  switch (afterDrain_) {
    case AfterDrain::Close:
      if (!delivered) NoteEndReason(&c_, "client-closed");
      Close();
      return;
    case AfterDrain::TunnelConnect:
      TunnelConnect(delivered);
      return;
    case AfterDrain::TunnelEstablished:
      TunnelEstablished(delivered);
      return;
    case AfterDrain::InterceptConnect:
      InterceptConnect(delivered);
      return;
    case AfterDrain::InterceptEstablished:
      InterceptEstablished(delivered);
      return;
    case AfterDrain::TunnelFailed:
      if (!delivered) DropQueue(&c_.toClient);
      LogTunnelNow(nullptr);
      Close();
      return;
    case AfterDrain::TunnelEnd: {
      const char* reason = tunnelReason_;
      if (!delivered) {
        DropQueue(&c_.toClient);
        if (reason == nullptr) reason = ClientClosed;
      }
      LogTunnelNow(reason);
      Close();
      return;
    }
  }
}

void LiveConnection::Close() {
  GiveBackServer();
  // Whatever is still owed a line gets it now, before the record goes.
  LogConnectionEnd(&c_, c_.endReason);
  // A client session's close_notify goes before the end of the sending
  // side; what the client still sends is dropped unread by the session.
  if (c_.lingerBeforeClose && c_.clientSocket != platform::NoSocket) EndTls(&c_.clientTls);
  if (c_.lingerBeforeClose && c_.clientSocket != platform::NoSocket &&
      platform::ShutdownSending(c_.clientSocket)) {
    SetPhase(Phase::Lingering);
    lingerDropped_ = 0;
    lingerDeadline_ = Now() + LingerMilliseconds;
    CloseServerSocket(&c_);
    if (!Watch(platform::ReadInterest, platform::NoInterest)) return;
    ArmAt(lingerDeadline_);
    return;
  }
  Finish();
}

// After a page that refused a request, what the client still sends is read
// and dropped until it closes, for at most LingerMilliseconds and
// LingerBytes (proxy/connection.h).
void LiveConnection::LingerStep(const Readiness& ready) {
  if (!ready.clientReadable) {
    if (Now() >= lingerDeadline_) Finish();
    return;
  }
  int received = platform::Receive(c_.clientSocket, buffer_, RelayReceiveSize);
  if (received <= 0) {
    Finish();
    return;
  }
  lingerDropped_ += received;
  if (lingerDropped_ >= LingerBytes) Finish();
}

void LiveConnection::Finish() {
  if (phase_ == Phase::Closed) return;
  SetPhase(Phase::Closed);
  timer_.Disarm();
  StopWaiting(&waiter_);
  if (remoteBusy_) {
    // The read on the pool releases the remote recording when it is over.
    c_.use.remote = nullptr;
  }
  token_->alive = false;
  DestroyConnection(&c_);
  // The object goes after this turn's handlers, one of which may be its own.
  // The task holds its own copy of the function, which may destroy the
  // object that holds the original.
  services_.loop->Post([closed = closed_, this] { closed(this); });
}

void LiveConnection::Stop() {
  if (phase_ == Phase::Closed) return;
  bool sendsMore = c_.mode == Fetch && phase_ != Phase::Tunnelling;
  if (phase_ == Phase::Tunnelling) LogTunnelNow(Stopped);
  SetPhase(Phase::Closed);
  timer_.Disarm();
  StopWaiting(&waiter_);
  token_->alive = false;
  c_.clientWatch.Stop();
  c_.serverWatch.Stop();
  NoteEndReason(&c_, Stopped);
  // A replay or a tunnel stopped mid-way sends nothing more; a fetch's
  // queued bytes get one send that does not wait.
  if (sendsMore) {
    c_.toClient.held = 0;
    SendToClient(&c_);
  }
  LogConnectionEnd(&c_, c_.endReason);
}

}  // namespace inetproxy
