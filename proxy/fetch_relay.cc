// The fetch relay: moves a Fetch connection's bytes both ways, pass by pass,
// framing the requests on their way to the server and the responses on their
// way to the client, each response recorded and signed on its own.
#include "base/stop.h"
#include "platform/net.h"
#include "proxy/connection.h"
#include "proxy/connection_thread.h"
#include "proxy/relay.h"
#include "proxy/response_intake.h"
#include "proxy/response_log.h"
#include "proxy/settings.h"
#include "proxy/upstream.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// The current response ends before its framing's end: what arrived is
// delivered and kept as it came. When more was due (the framing had said so:
// a body not ended, or only interim heads so far; or the server was still
// expected to send) no new replay takes it for whole; a response that never
// framed at all and ended at the server's close stays as it was recorded.
void CutResponse(Connection* connection, bool moreWasDue, const char* reason) {
  const ResponseFraming& response = connection->response;
  bool framedButCut = moreWasDue || response.inBody || connection->headerLength != 0;
  RecordHeldBytes(connection);
  if (framedButCut) {
    MarkRecordingIncomplete(&connection->use);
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
  CloseSocket(connection->serverSocket);
  connection->serverSocket = platform::NoSocket;
  connection->serverSpent = false;
  connection->serverSentExtra = false;
}

// The server closed its connection (or lost it). True when the client's
// connection goes on: the server left between responses, and the next
// request will connect anew.
bool ServerEnded(Connection* connection) {
  CloseSocket(connection->serverSocket);
  connection->serverSocket = platform::NoSocket;
  connection->serverSpent = false;
  if (!connection->responseOpen) {
    RecordHeldBytes(connection);
    return !connection->endAfterResponse;
  }
  const ResponseFraming& response = connection->response;
  if (response.inBody && response.body.kind == BodyKind::UntilClose &&
      connection->toClient.held == 0) {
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
  CloseSocket(connection->serverSocket);
  connection->serverSocket = platform::NoSocket;
  connection->toServer.length = 0;
  connection->toServer.held = 0;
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
bool AwaitingClient(const Connection* connection) {
  if (connection->clientEnded || connection->toServer.length != connection->toServer.held) {
    return false;
  }
  return connection->requestInBody ||
         (!connection->responseOpen && connection->toClient.length == 0);
}

// The relay needs the server to act: a response is due and the relay reads
// the server (its queue to the client has room), and the client owes no
// request body bytes.
bool AwaitingOrigin(const Connection* connection, bool haveServer) {
  return haveServer && connection->responseOpen && connection->toClient.length < QueueLimit &&
         !AwaitingClient(connection);
}

// What this pass made ready to send (a request just framed, a response just
// signed) goes at once, without a wait: a socket nearly always has room,
// and asking poll first would cost a system call and a pass per direction.
// Sends never block, so the pass order of the reads is unchanged.
//
// Only towards a peer that had nothing waiting for it when the pass began.
// Where bytes were already waiting, the wait asks for writability as usual
// and judges the peer by it: a send can still place a few bytes while a
// peer that reads nothing keeps poll from reporting its socket writable,
// and such trickles must not count as the peer taking its bytes. A send
// that finds no room does nothing; the next pass's wait then asks.
void SendWithoutWaiting(Connection* connection, bool serverHadBacklog, bool clientHadBacklog,
                        PeerWait* originWait, PeerWait* drainWait) {
  if (!serverHadBacklog && connection->serverSocket != platform::NoSocket &&
      connection->toServer.length > connection->toServer.held && SendToServer(connection) != 0) {
    PeerActed(originWait, SteadyMilliseconds());
  }
  if (!clientHadBacklog && connection->toClient.length > connection->toClient.held &&
      SendToClient(connection) != 0) {
    PeerActed(drainWait, SteadyMilliseconds());
  }
}

}  // namespace

RelayOutcome FetchRelay(Connection* connection, char* receiveBuffer) {
  bool alive = true;
  int serverErrors = 0;
  int clientErrors = 0;
  PeerWait clientWait = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
  PeerWait headWait = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
  PeerWait originWait = PeerWaitOfSeconds(proxySettings.originTimeoutSeconds);
  PeerWait drainWait;
  drainWait.limitMilliseconds = writableWaitMilliseconds;
  // The first request is queued for the server by now: it goes before the
  // first wait, which then waits for the answer.
  SendWithoutWaiting(connection, false, true, &originWait, &drainWait);
  for (;;) {
    bool haveServer = connection->serverSocket != platform::NoSocket;
    bool sendable = connection->toClient.length > connection->toClient.held;
    bool serverBacklog = connection->toServer.length > connection->toServer.held;
    std::int64_t now = SteadyMilliseconds();
    TrackPeerWait(&clientWait, AwaitingClient(connection), now);
    TrackPeerWait(&originWait, AwaitingOrigin(connection, haveServer), now);
    TrackPeerWait(&drainWait, sendable, now);
    TrackPeerWait(&headWait, HeadArriving(connection), now);
    if (PeerWaitExpired(clientWait, now) || PeerWaitExpired(headWait, now)) {
      NoteEndReason(connection, "client-timeout");
      return RelayOutcome::Finished;
    }
    if (PeerWaitExpired(originWait, now)) {
      OriginTimedOut(connection);
      return RelayOutcome::Finished;
    }
    if (PeerWaitExpired(drainWait, now)) {
      NoteEndReason(connection, "client-stalled");
      connection->toClient.length = 0;
      return RelayOutcome::Finished;
    }
    int passMilliseconds = BoundPassWait(RelayPassMilliseconds, clientWait, now);
    passMilliseconds = BoundPassWait(passMilliseconds, headWait, now);
    passMilliseconds = BoundPassWait(passMilliseconds, originWait, now);
    passMilliseconds = BoundPassWait(passMilliseconds, drainWait, now);

    platform::SocketWait waits[2];
    platform::SocketWait& client = waits[0];
    platform::SocketWait& server = waits[1];
    client.socket = connection->clientSocket;
    client.wantRead = !connection->clientEnded && !connection->endAfterResponse &&
                      connection->toServer.length < QueueLimit &&
                      connection->pendingCount < PendingRequestLimit;
    // Only framed bytes may go to the client: asking for writability before
    // that would wake every wait at once while a header block trickles in.
    client.wantWrite = sendable;
    client.wantException = true;
    server.socket = connection->serverSocket;
    server.wantRead = connection->toClient.length < QueueLimit;
    server.wantWrite = serverBacklog;
    server.wantException = true;

    if (platform::WaitSockets(waits, haveServer ? 2 : 1, passMilliseconds) > 0) {
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // Server to client. The server is read first, so that a response that
      // ends in this pass lets a waiting request go in the same pass.
      if (alive && haveServer && server.readable) {
        int received = platform::Receive(connection->serverSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0 && !connection->responseOpen) {
          // Nothing was asked: no response may begin with these bytes.
          NoteServerExtraBytes(connection);
          connection->serverSentExtra = true;
        } else if (received > 0) {
          serverErrors = 0;
          PeerActed(&originWait, SteadyMilliseconds());
          receiveBuffer[received] = '\0';
          if (!QueueResponsePiece(connection, receiveBuffer, received)) {
            NoteEndReason(connection, "no-memory");
            connection->toServer.length = 0;
            alive = false;
          }
        } else if (received == 0 || ReceiveFailureEnds(&serverErrors)) {
          haveServer = false;
          if (!ServerEnded(connection)) {
            connection->toServer.length = 0;
            alive = false;
          }
        }
      }
      if (connection->serverSentExtra) {
        DropServer(connection);
        haveServer = false;
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (alive && haveServer && server.writable && SendToServer(connection) != 0) {
        PeerActed(&originWait, SteadyMilliseconds());
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // Client to server.
      if (alive && client.readable) {
        int received = platform::Receive(connection->clientSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          clientErrors = 0;
          PeerActed(&clientWait, SteadyMilliseconds());
          receiveBuffer[received] = '\0';
          if (AppendToServer(connection, receiveBuffer, received) == 0) {
            // The request would reach the server with bytes missing: the
            // connection ends as if the client had gone.
            NoteEndReason(connection, "no-memory");
            connection->toClient.length = 0;
            connection->toServer.length = 0;
            alive = false;
          } else {
            connection->toServer.held += received;
          }
        } else if (received == 0) {
          // The end of the client's sending is not its departure: what it
          // asked for is still delivered.
          connection->clientEnded = true;
        } else if (ReceiveFailureEnds(&clientErrors)) {
          NoteEndReason(connection, "client-closed");
          connection->toClient.length = 0;
          connection->toServer.length = 0;
          alive = false;
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // A writable client that takes nothing has gone.
      if (alive && client.writable && connection->toClient.length > connection->toClient.held) {
        if (SendToClient(connection) == 0) {
          NoteEndReason(connection, "client-closed");
          connection->toClient.length = 0;
          alive = false;
        } else {
          PeerActed(&drainWait, SteadyMilliseconds());
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (alive && haveServer && server.exceptional) {
        if (!ServerEnded(connection)) {
          alive = false;
        }
      }
      if (client.exceptional) {
        NoteEndReason(connection, "client-closed");
        connection->toClient.length = 0;
        alive = false;
      }
    }

    // The client's requests: each complete head goes on, waits its turn,
    // ends the connection with a page, or turns it into a tunnel; a new
    // current request without a server connection gets one.
    if (alive) {
      RequestStep step = FrameRequests(connection);
      if (step == RequestStep::Tunnel) {
        return RelayOutcome::Tunnel;
      }
      if (step == RequestStep::End) {
        // A request that could not be read ends whatever it waited behind.
        NoteEndReason(connection, "bad-request");
        alive = false;
      }
    }
    if (alive && connection->responseOpen && connection->serverSocket == platform::NoSocket &&
        ConnectUpstream(connection) == 0) {
      alive = false;
    }
    if (alive && !connection->responseOpen &&
        (connection->endAfterResponse || connection->clientEnded)) {
      alive = false;
    }
    if (alive && FullQueueWithoutHeader(connection)) {
      // A response that cannot be framed is kept as it came, as a whole.
      RecordHeldBytes(connection);
      connection->responseOpen = false;
      FinishResponse(connection, "unframed");
      connection->toServer.length = 0;
      alive = false;
    }
    if (StopRequested()) {
      return RelayOutcome::Stopped;
    }
    if (!alive) {
      return RelayOutcome::Finished;
    }
    SendWithoutWaiting(connection, serverBacklog, sendable, &originWait, &drainWait);
  }
}

}  // namespace inetproxy
