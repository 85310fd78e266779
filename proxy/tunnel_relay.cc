// The tunnel relay: after an accepted CONNECT, connects to the target (or
// has the upstream proxy do it), answers the client with a signed 200 and
// then moves bytes both ways unchanged, neither recorded nor signed, pass by
// pass, until both sides have ended their sending, one side fails, nothing
// moves for the client time limit, or the proxy stops. The tunnel's one
// access-log line is written when it ends.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/stop.h"
#include "platform/net.h"
#include "proxy/access_log.h"
#include "proxy/byte_queue.h"
#include "proxy/connection.h"
#include "proxy/relay.h"
#include "proxy/response_intake.h"
#include "proxy/settings.h"
#include "proxy/upstream.h"

namespace inetproxy {
namespace {

using Clock = std::chrono::steady_clock;

// The proxy's answer when it has connected to the target itself; signed
// like every header block it sends.
constexpr char Established[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Why a tunnel ended early, in the access log's words.
constexpr char ClientClosed[] = "client-closed";
constexpr char OriginClosed[] = "origin-closed";
constexpr char ClientTimeout[] = "client-timeout";
constexpr char OriginTimeout[] = "origin-timeout";
constexpr char Stopped[] = "stopped";

std::int64_t MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Where one tunnel stands between its passes.
struct TunnelState {
  // Bytes pass unchanged both ways. Through an upstream proxy only once it
  // has accepted the CONNECT: until then its answer is framed and signed
  // like any response, and the client's bytes wait behind the head.
  bool established = false;
  bool originEnded = false;    // the server has ended its sending
  bool clientShut = false;     // that end has been passed on to the client
  bool originShut = false;     // the client's end has been passed on to the server
  Clock::time_point lastMove;  // when a byte last moved, either way
  // Since when bytes have waited for a peer that takes none of them.
  Clock::time_point clientWaitingSince;
  Clock::time_point originWaitingSince;
  int clientErrors = 0;
  int originErrors = 0;
};

bool ClientHasWaiting(const Connection* connection) {
  return connection->toClient.length > connection->toClient.held;
}

bool OriginHasWaiting(const Connection* connection) {
  return connection->toServer.length > connection->toServer.held;
}

void DropQueue(ByteQueue* queue) {
  queue->length = 0;
  queue->held = 0;
}

// From here on the tunnel carries no HTTP: what the client sent after its
// CONNECT head goes to the server in order.
void Establish(Connection* connection, TunnelState* tunnel) {
  tunnel->established = true;
  connection->responseOpen = false;
  connection->toServer.held = 0;
  tunnel->originWaitingSince = Clock::now();
}

// How long the next wait may last: a pass, cut short by the idle limit and
// by the flush limit of a peer that bytes are waiting for.
int PassMilliseconds(const Connection* connection, const TunnelState& tunnel,
                     Clock::time_point now) {
  std::int64_t wait = RelayPassMilliseconds;
  if (proxySettings.clientTimeoutSeconds > 0) {
    std::int64_t idle = std::int64_t{proxySettings.clientTimeoutSeconds} * 1000;
    wait = std::min(wait, idle - MillisecondsBetween(tunnel.lastMove, now));
  }
  if (ClientHasWaiting(connection)) {
    wait = std::min(wait,
                    writableWaitMilliseconds - MillisecondsBetween(tunnel.clientWaitingSince, now));
  }
  if (OriginHasWaiting(connection)) {
    wait = std::min(wait,
                    writableWaitMilliseconds - MillisecondsBetween(tunnel.originWaitingSince, now));
  }
  return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

// One piece from the server. False when it cannot be queued, which ends the
// tunnel.
bool TakeFromOrigin(Connection* connection, TunnelState* tunnel, const char* piece, int n) {
  if (tunnel->established) {
    // Lost bytes would corrupt the stream: without room the tunnel ends.
    return AppendToQueue(&connection->toClient, piece, n);
  }
  // The upstream proxy's answer: framed and signed, never recorded (no
  // recording is attached). A 2xx to CONNECT leaves HTTP; what came behind
  // its head is already tunnel bytes, passed as they came.
  if (!QueueResponsePiece(connection, piece, n)) {
    return false;
  }
  if (connection->leftHttp) {
    Establish(connection, tunnel);
  }
  return true;
}

// The passes of a tunnel. *reason is set for an early end.
RelayOutcome RunTunnel(Connection* connection, char* receiveBuffer, TunnelState* tunnel,
                       const char** reason) {
  for (;;) {
    Clock::time_point now = Clock::now();
    platform::SocketWait waits[2];
    platform::SocketWait& client = waits[0];
    platform::SocketWait& origin = waits[1];
    client.socket = connection->clientSocket;
    client.wantRead = !connection->clientEnded && connection->toServer.length < QueueLimit;
    client.wantWrite = ClientHasWaiting(connection);
    client.wantException = true;
    origin.socket = connection->serverSocket;
    origin.wantRead = !tunnel->originEnded && connection->toClient.length < QueueLimit;
    origin.wantWrite = OriginHasWaiting(connection);
    origin.wantException = true;

    int ready = platform::WaitSockets(waits, 2, PassMilliseconds(connection, *tunnel, now));
    if (StopRequested()) {
      return RelayOutcome::Stopped;
    }
    if (ready < 0) {
      // The sockets can no longer be waited on, so nothing would move again
      // (a pass that never waits would spin instead).
      *reason = OriginClosed;
      return RelayOutcome::Finished;
    }
    if (ready > 0) {
      // Server to client.
      if (origin.readable) {
        int received = platform::Receive(connection->serverSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          tunnel->originErrors = 0;
          tunnel->lastMove = Clock::now();
          if (!ClientHasWaiting(connection)) {
            tunnel->clientWaitingSince = tunnel->lastMove;
          }
          receiveBuffer[received] = '\0';
          if (!TakeFromOrigin(connection, tunnel, receiveBuffer, received)) {
            *reason = OriginClosed;
            return RelayOutcome::Finished;
          }
        } else if (received == 0) {
          tunnel->originEnded = true;
        } else if (ReceiveFailureEnds(&tunnel->originErrors)) {
          *reason = OriginClosed;
          return RelayOutcome::Finished;
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // A writable server that takes nothing has gone.
      if (origin.writable && OriginHasWaiting(connection)) {
        if (SendToServer(connection) == 0) {
          DropQueue(&connection->toServer);
          *reason = OriginClosed;
          return RelayOutcome::Finished;
        }
        tunnel->lastMove = tunnel->originWaitingSince = Clock::now();
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // Client to server. Until the upstream proxy has accepted, the bytes
      // wait behind the CONNECT head.
      if (client.readable) {
        int received = platform::Receive(connection->clientSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          tunnel->clientErrors = 0;
          tunnel->lastMove = Clock::now();
          if (tunnel->established && !OriginHasWaiting(connection)) {
            tunnel->originWaitingSince = tunnel->lastMove;
          }
          if (AppendToServer(connection, receiveBuffer, received) == 0) {
            DropQueue(&connection->toClient);
            *reason = ClientClosed;
            return RelayOutcome::Finished;
          }
          if (!tunnel->established) {
            connection->toServer.held += received;
          }
        } else if (received == 0) {
          connection->clientEnded = true;
        } else if (ReceiveFailureEnds(&tunnel->clientErrors)) {
          DropQueue(&connection->toClient);
          *reason = ClientClosed;
          return RelayOutcome::Finished;
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // A writable client that takes nothing has gone.
      if (client.writable && ClientHasWaiting(connection)) {
        if (SendToClient(connection) == 0) {
          DropQueue(&connection->toClient);
          *reason = ClientClosed;
          return RelayOutcome::Finished;
        }
        tunnel->lastMove = tunnel->clientWaitingSince = Clock::now();
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (client.exceptional) {
        DropQueue(&connection->toClient);
        *reason = ClientClosed;
        return RelayOutcome::Finished;
      }
      if (origin.exceptional) {
        *reason = OriginClosed;
        return RelayOutcome::Finished;
      }
    }

    if (!tunnel->established) {
      // The upstream proxy refused, and its answer has ended as framed, or
      // it closed: what came goes to the client, and the connection ends.
      if (!connection->responseOpen) {
        return RelayOutcome::Finished;
      }
      if (tunnel->originEnded) {
        const ResponseFraming& answer = connection->response;
        if (!(answer.inBody && answer.body.kind == BodyKind::UntilClose &&
              connection->toClient.held == 0)) {
          *reason = OriginClosed;
        }
        return RelayOutcome::Finished;
      }
      if (FullQueueWithoutHeader(connection)) {
        *reason = OriginClosed;
        return RelayOutcome::Finished;
      }
    } else {
      // Each side's end is passed on once everything before it has gone.
      if (connection->clientEnded && !tunnel->originShut && connection->toServer.length == 0) {
        platform::ShutdownSending(connection->serverSocket);
        tunnel->originShut = true;
      }
      if (tunnel->originEnded && !tunnel->clientShut && connection->toClient.length == 0) {
        platform::ShutdownSending(connection->clientSocket);
        tunnel->clientShut = true;
      }
      if (tunnel->originShut && tunnel->clientShut) {
        return RelayOutcome::Finished;
      }
    }

    now = Clock::now();
    if (proxySettings.clientTimeoutSeconds > 0 &&
        MillisecondsBetween(tunnel->lastMove, now) >=
            std::int64_t{proxySettings.clientTimeoutSeconds} * 1000) {
      DropQueue(&connection->toClient);
      *reason = ClientTimeout;
      return RelayOutcome::Finished;
    }
    // A peer that takes nothing of what waits for it for as long as a flush
    // would wait is given up on, whatever the idle limit.
    if (ClientHasWaiting(connection) &&
        MillisecondsBetween(tunnel->clientWaitingSince, now) >= writableWaitMilliseconds) {
      DropQueue(&connection->toClient);
      *reason = ClientTimeout;
      return RelayOutcome::Finished;
    }
    if (OriginHasWaiting(connection) &&
        MillisecondsBetween(tunnel->originWaitingSince, now) >= writableWaitMilliseconds) {
      *reason = OriginTimeout;
      return RelayOutcome::Finished;
    }
  }
}

}  // namespace

void LogTunnel(Connection* connection, std::int64_t durationMilliseconds, const char* reason) {
  connection->endReason = reason;
  AccessRecord record;
  record.clientAddress = connection->clientAddress;
  record.kind = AccessKind::Tunnel;
  record.status = connection->response.status;
  record.bytesSent = connection->sentToClient;
  record.durationMilliseconds = durationMilliseconds;
  record.method = "CONNECT";
  record.target = connection->url ? connection->url.get() : nullptr;
  record.recordingName = nullptr;
  record.reason = reason;
  LogAccess(record);
}

RelayOutcome TunnelRelay(Connection* connection, char* receiveBuffer) {
  Clock::time_point start = Clock::now();
  // The answers to the requests before the CONNECT go out first, whole; the
  // tunnel's own bytes are counted from here.
  int delivered = FlushToClient(connection);
  connection->sentToClient = 0;
  connection->headerLength = 0;
  connection->response = ResponseFraming{};
  connection->responseOpen = true;
  ReleaseRecording(&connection->use);
  if (delivered == 0) {
    DropQueue(&connection->toClient);
    LogTunnel(connection, MillisecondsBetween(start, Clock::now()), ClientClosed);
    return RelayOutcome::Finished;
  }

  // A failed connect has answered with its page, which ends the connection.
  if (ConnectUpstream(connection) == 0) {
    DropQueue(&connection->toClient);
    LogTunnel(connection, MillisecondsBetween(start, Clock::now()), nullptr);
    return RelayOutcome::Finished;
  }

  TunnelState tunnel;
  if (proxySettings.upstreamHost[0] == '\0') {
    // The head passes through the intake to be signed; with no recording
    // attached nothing of it is kept.
    if (!QueueResponsePiece(connection, Established, sizeof Established - 1)) {
      LogTunnel(connection, MillisecondsBetween(start, Clock::now()), nullptr);
      return RelayOutcome::Finished;
    }
    if (FlushToClient(connection) == 0) {
      DropQueue(&connection->toClient);
      LogTunnel(connection, MillisecondsBetween(start, Clock::now()), ClientClosed);
      return RelayOutcome::Finished;
    }
    Establish(connection, &tunnel);
  }
  tunnel.lastMove = tunnel.clientWaitingSince = tunnel.originWaitingSince = Clock::now();

  const char* reason = nullptr;
  RelayOutcome outcome = RunTunnel(connection, receiveBuffer, &tunnel, &reason);
  if (outcome == RelayOutcome::Stopped) {
    // A stopped tunnel sends nothing more.
    LogTunnel(connection, MillisecondsBetween(start, Clock::now()), Stopped);
    return outcome;
  }
  // What came from the server before an end goes out, as the fetch relay
  // delivers a response the server cut short.
  if (FlushToClient(connection) == 0) {
    DropQueue(&connection->toClient);
    if (reason == nullptr) {
      reason = ClientClosed;
    }
  }
  LogTunnel(connection, MillisecondsBetween(start, Clock::now()), reason);
  return outcome;
}

}  // namespace inetproxy
