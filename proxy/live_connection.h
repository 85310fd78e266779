// A client connection as its worker's loop serves it: one object that owns
// the connection's record (proxy/connection.h: its sockets, queues, framing
// state and recording), its timer and its phase, from the hand-off after the
// accept to the close.
//
// The phases, and what moves a connection from one to the next:
//
//   ReadingFirstRequest --(fetch)--> Resolving -> Connecting -> Relaying
//   Connecting --(an https target)--> Handshaking -> Relaying
//                (with -P: the upstream proxy's CONNECT and its answer first,
//                within the same phase)
//   any --(StartClientTls)--> Handshaking -> the caller's continuation
//         |        \--(CONNECT)--> Draining -> Resolving -> Connecting ->
//         |                         [Draining] -> Tunnelling
//         \--(replay)--> AwaitingRecording -> Replaying
//   Relaying --(a request for a new server)--> Resolving -> Connecting -> Relaying
//   Relaying --(an accepted CONNECT)--> Draining -> ... -> Tunnelling
//   ReadingFirstRequest, Relaying, Replaying --(an intercepted CONNECT)-->
//         Draining (the answers before it, then its 200) -> Handshaking
//         (the client's TLS) -> ReadingFirstRequest, inside the session
//   Replaying --(next request)--> AwaitingRecording -> Replaying
//   ReadingFirstRequest --(admin)--> [Serving] -> Draining
//   any --(the end)--> Draining -> [Lingering] -> Closed
//
// Each phase sets the interest of both sockets and the one timer; a handler
// runs only for the phase that asked. Every time limit is that timer:
//   ReadingFirstRequest  the whole head within the client limit from the accept
//   Resolving/Connecting the origin limit from the start of the lookup, each
//                        address an even share of what is left
//   Handshaking          the origin limit from the connect for the server
//                        side's, the client limit from its start for the
//                        client side's
//   Relaying/Replaying   the earliest of the running peer waits (proxy/relay.h)
//   AwaitingRecording    the replay's minute, and with a fleet the next look
//   Tunnelling           the idle limit and a stalled peer's writable wait
//   Serving              one writable wait without progress
//   Draining             one writable wait without progress
//   Lingering            LingerMilliseconds
// A pass reads and sends at most one piece each way and then returns to the
// loop, so that one busy connection never holds up the others of its worker.
//
// Server connections outlive their client connection: one whose last
// response ended as framed, on a request and a response that both said the
// connection persists, and that misbehaved in nothing (no bytes past a
// response's end, no protocol switch, no tunnel, nothing unsent or unread of
// an exchange), goes back to the worker's pool at the close, and a fetch
// takes one from there before it resolves and connects. A request sent on a
// connection that had carried one before keeps a copy of what it sent
// (RetryCopyLimit) until the first byte of its response: when the server
// turns out to have closed before that byte, an idempotent request (GET,
// HEAD, OPTIONS, TRACE, PUT, DELETE) goes again, once, on a new connection;
// any other gets the 502 page and is never sent twice.
//
// TLS: either socket may carry a session (Connection::serverTls, clientTls),
// and every receive and send of that side goes through it; a side's poller
// interest follows what its session waits for (TlsInterest). An https
// target's server side handshakes after the connect, with the name it was
// asked for (SNI, and the name the certificate must carry), verified against
// ProxyContext::tlsClient, resuming that origin's last session where it can;
// a failure answers the 502 page saying why ("certificate expired", ...),
// and nothing of it is recorded. A pooled https connection keeps its
// session. The client side's handshake is started by whoever needs it
// (StartClientTls, below).
//
// Nothing waits: a lookup runs on the worker pool and comes back through the
// loop; a connect is started and its end reported as writability; a replay
// that waits for a recording, or has caught up with a live fetch, is told by
// the store (recording/recording_waiter.h); the fleet's remote lookups and
// reads run on the pool.
//
// Owns: the record, the timer, the waiter, the state of each phase.
// Threads: the loop's thread alone; work on the pool touches only what its
// own shared state holds.
// Failures: none reported; a client's or a server's trouble ends that
// connection alone, as an error page or a closed connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/work_pool.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "proxy/connection.h"
#include "proxy/origin_pool.h"
#include "proxy/relay.h"
#include "proxy/upstream.h"
#include "recording/recording_waiter.h"

namespace inetproxy {

enum class Phase : std::uint8_t {
  ReadingFirstRequest,
  Resolving,
  Connecting,
  Handshaking,  // a TLS handshake on one side (LiveConnection::StartClientTls)
  Relaying,
  AwaitingRecording,
  Replaying,
  Tunnelling,
  Serving,  // the admin listener's: a recording's bytes go out
  Draining,
  Lingering,
  Closed,
};

// The most bytes of a request kept for its resend on a new connection
// (proxy/live_connection.h, above): a request longer than this that loses its
// reused connection before any byte of its response gets the 502 page.
inline constexpr int RetryCopyLimit = QueueLimit;

// What a worker lends each of its connections.
struct LoopServices {
  // The proxy's context (proxy/proxy_context.h): its seams and objects.
  const ProxyContext* context = nullptr;
  EventLoop* loop = nullptr;
  WorkPool* pool = nullptr;  // name lookups and the fleet's remote work
  // The worker's idle server connections (proxy/origin_pool.h); nullptr:
  // every server connection closes with its client connection.
  OriginPool* originPool = nullptr;
  // The receive buffer of every connection of the loop (RelayReceiveSize + 1
  // bytes): a pass fills it and is done with it before it returns, so one
  // per loop serves them all, and an idle connection holds none.
  char* receiveBuffer = nullptr;
};

class LiveConnection {
 public:
  // Runs once the connection has closed, from a task posted to the loop (so
  // the callee may destroy the object).
  using ClosedFunction = std::function<void(LiveConnection*)>;

  // The record stays its caller's (the worker deletes it once the closed
  // function has run); the connection releases what it holds at its close
  // (DestroyConnection).
  LiveConnection(const LoopServices& services, Connection* record, ClosedFunction closed);
  ~LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  // Starts with the first request.
  void Begin();
  // Goes on with a record whose current request has been read and started
  // already (tests of the relays that set the record up by hand): a replay
  // looks up or plays its recording, a fetch connects or relays, an
  // accepted CONNECT tunnels.
  void Resume();
  // The proxy stops: the connection ends where it stands, as base/stop.h
  // says. A fetch's queued bytes get one send that does not wait; a replay
  // or a tunnel sends nothing more. The record, its sockets and its
  // recording are left for the process end. No closed function runs.
  void Stop();

  Phase phase() const { return phase_; }
  const Connection& record() const { return c_; }

 private:
  // What the poller reported; all false for the timer.
  struct Readiness {
    bool clientReadable = false;
    bool clientWritable = false;
    bool serverReadable = false;
    bool serverWritable = false;
    bool Any() const {
      return clientReadable || clientWritable || serverReadable || serverWritable;
    }
  };
  // Where a phase that drains the client queue goes afterwards.
  enum class AfterDrain : std::uint8_t {
    Close,
    TunnelConnect,
    TunnelEstablished,
    TunnelFailed,
    TunnelEnd,
    InterceptConnect,
    InterceptEstablished,
  };
  // Where a connect leads once it succeeded.
  enum class ConnectFor : std::uint8_t { Fetch, Tunnel };

  struct TunnelState {
    bool established = false;
    bool originEnded = false;
    bool clientShut = false;
    bool originShut = false;
    std::int64_t lastMove = 0;
    std::int64_t clientWaitingSince = 0;
    std::int64_t originWaitingSince = 0;
    int clientErrors = 0;
    int originErrors = 0;
  };

  // The handshake of the Handshaking phase.
  struct HandshakeState {
    bool clientSide = false;  // false: the server socket's, after a connect
    // The server side's, before its TLS: the upstream proxy's tunnel is
    // asked for and its answer read (AskUpstreamForTunnel).
    bool askingUpstream = false;
    std::int64_t deadline = -1;
    std::function<void(bool)> then;  // the client side's continuation
  };

  struct ConnectState {
    ConnectFor purpose = ConnectFor::Fetch;
    UpstreamPeer peer;
    std::vector<platform::IpAddress> addresses;
    std::size_t next = 0;
    platform::SocketAddress tried;
    bool opened = false;
    int lastError = 0;
    std::int64_t deadline = -1;  // -1: no origin limit
    std::int64_t attemptDeadline = -1;
  };

  // Shared with work on the pool and tasks posted back: false once the
  // connection has closed or stopped, so that late results are dropped.
  struct Token {
    bool alive = true;
  };

  std::int64_t Now() const;
  // The time `seconds` from now, in Now()'s milliseconds; -1 (no deadline)
  // for a limit of 0.
  std::int64_t DeadlineAfter(int seconds) const;
  // The https origin as connected to, "host:port": its key in the TLS
  // session cache and the target of an upstream proxy's tunnel.
  std::string TlsOrigin() const;
  // Every change of phase, which the counters follow.
  void SetPhase(Phase phase);
  void CountOriginBytes(int received);
  void OnClient(bool readable, bool writable);
  void OnServer(bool readable, bool writable);
  void OnTimer();
  void OnStoreNotice();
  void Dispatch(const Readiness& ready);
  // Registers or updates both sockets' interest; false when the loop
  // refused, in which case the connection has closed.
  bool Watch(unsigned clientInterest, unsigned serverInterest);
  // A side read for whose session holds a whole record already taken from
  // the socket, which its readiness no longer announces, is read again at
  // the end of the turn, as though the poller had reported it.
  void ReadBufferedLater(bool clientSide, unsigned interest);
  void ArmAt(std::int64_t deadline);

  void FirstRequestStep(const Readiness& ready, bool firstLook);
  void AfterFirstRequest();

  void StartConnecting(ConnectFor purpose);
  // A fetch's server connection from the pool; false when none was idle.
  bool TakePooledServer();
  // At the close: the server connection back to the pool when it may
  // carry another request.
  void GiveBackServer();
  void LookupDone(bool found, int error, std::vector<platform::IpAddress> addresses);
  void ConnectNext();
  void ConnectStep(const Readiness& ready);
  void Connected();
  void ConnectFailed();

  // The TLS handshakes. StartServerTls: after the connect of an https
  // target, on the server socket; the relay follows.
  void StartServerTls();
  // With -P, an https target's CONNECT to the upstream proxy and the read
  // of its answer; a 2xx with nothing behind its head starts the TLS.
  void AskUpstreamForTunnel();
  void AskUpstreamStep();
  // StartClientTls: a session towards the client on the client socket,
  // presenting `identity` (a leaf of the proxy's certificate authority),
  // for whoever terminates a client's TLS. It enters Handshaking, with the
  // client limit from now as its timer, the server socket unwatched; once
  // the handshake has ended, `then` runs on the loop's thread: with true
  // when it completed (every receive and send on the client side goes
  // through the session from then on), with false when it failed or timed
  // out: c_.clientTls.session->failure() says why (none when no session
  // could be made), endReason is "tls-failed" or "client-timeout", nothing
  // queued for the client is left (it could not be sent in the clear), and
  // `then` must end the connection (End, or Close). Before the call,
  // nothing of the client's handshake may have been read from the socket.
  void StartClientTls(std::shared_ptr<const platform::TlsIdentity> identity,
                      std::function<void(bool established)> then);
  void HandshakeStep(const Readiness& ready);
  void HandshakeMove();
  void HandshakeEnded(bool established);
  // The server side's handshake failed (or timed out: `timedOut`): its page,
  // and nothing recorded.
  void ServerTlsFailed(bool timedOut);
  // `reason`: the access log's word for the end (nullptr: none, as for a
  // failed connect's page).
  void ServerSideFailed(const char* status, const char* message, const char* detail,
                        const char* reason);

  void EnterRelaying();
  void FetchPass(const Readiness& ready);
  void FetchSchedule();
  void SendWithoutWaiting(bool serverHadBacklog, bool clientHadBacklog);
  // One send of the request bytes (SendToServer), keeping the copy of what
  // went while a resend may still be due.
  int SendRequest();
  // No byte of the current response has come on a connection that had
  // carried a request before: its loss may still be the server's close
  // crossing the request.
  bool ResendPossible() const;
  void ForgetSentRequest();
  // The reused connection closed before any byte of the response.
  void ReusedServerLost();

  void StartLookup();
  void LookupLocally();
  void AskFleet();
  void AwaitStep(const Readiness& ready);
  void LookupFailed();
  void EnterReplaying();
  void ReplayPass(const Readiness& ready);
  void ReplaySchedule();
  void ReadRemote();
  void TakeRecordingPiece(int read);

  void ServeAdmin(int headLength);
  void ServePass(const Readiness& ready);

  void BeginIntercept();
  void InterceptConnect(bool delivered);
  void InterceptEstablished(bool delivered);
  void InterceptHandshakeEnded(bool established);

  void BeginTunnel();
  void TunnelConnect(bool delivered);
  void TunnelEstablished(bool delivered);
  void EnterTunnelling();
  void TunnelPass(const Readiness& ready);
  void TunnelSchedule();
  void EndTunnel(const char* reason);
  void LogTunnelNow(const char* reason);

  void End();
  void BeginDrain(AfterDrain after);
  void DrainStep(const Readiness& ready);
  void Drained(bool delivered);
  void Close();
  void LingerStep(const Readiness& ready);
  void Finish();

  LoopServices services_;
  Connection& c_;
  ClosedFunction closed_;
  Phase phase_ = Phase::ReadingFirstRequest;
  Timer timer_;
  std::shared_ptr<Token> token_ = std::make_shared<Token>();
  // A ReadBufferedLater task waits for the side: at most one each.
  bool clientReadPosted_ = false;
  bool serverReadPosted_ = false;
  // The loop's receive buffer (LoopServices): one byte more than a receive
  // asks for, so that a terminating zero always fits behind the data.
  char* const buffer_;

  int firstErrors_ = 0;
  ConnectState connect_;
  HandshakeState handshake_;
  // The upstream proxy's CONNECT for an https target, how much of it went,
  // and what came of its answer so far.
  std::string tunnelAsk_;
  std::size_t tunnelAskSent_ = 0;
  std::string tunnelAnswer_;
  // Whom the server socket is connected to (the pool's key); empty: a
  // socket set up by hand, never pooled.
  std::string serverHost_;
  std::uint16_t serverPort_ = 0;
  UrlScheme serverScheme_ = UrlScheme::Http;
  // The next connect is a new connection, not one from the pool.
  bool connectFresh_ = false;
  // What the current request sent on a reused connection so far, while
  // ResendPossible; whole unless it passed RetryCopyLimit.
  std::string sentCopy_;
  bool sentCopyWhole_ = true;

  bool relayStarted_ = false;
  PeerWait clientWait_;
  PeerWait headWait_;
  PeerWait originWait_;
  PeerWait drainWait_;
  int clientErrors_ = 0;
  int serverErrors_ = 0;

  RecordingWaiter waiter_;
  std::int64_t lookupDeadline_ = 0;
  std::int64_t nextFleetLook_ = -1;
  bool lookupBusy_ = false;  // the replay waits for the fleet's answer
  bool askPending_ = false;  // the fleet's question is on the pool
  std::int64_t askDeadline_ = 0;
  std::uint64_t lookupSerial_ = 0;  // counts the connection's lookups
  bool watchLeaving_ = false;       // the wait watches the client for its departure
  bool following_ = false;          // caught up: the store tells when the fetch wrote
  bool remoteBusy_ = false;         // a remote read is on the pool

  // The admin's recording bytes still to be read and queued, and when the
  // client last took bytes.
  std::int64_t serveLeft_ = 0;
  std::int64_t serveSince_ = 0;

  TunnelState tunnel_;
  std::int64_t tunnelStart_ = 0;
  const char* tunnelReason_ = nullptr;

  AfterDrain afterDrain_ = AfterDrain::Close;
  std::int64_t drainSince_ = 0;

  std::int64_t lingerDeadline_ = 0;
  int lingerDropped_ = 0;
};

}  // namespace inetproxy
