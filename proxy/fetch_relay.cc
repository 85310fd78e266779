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
#include "proxy/upstream.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// The server closed its connection (or lost it). True when the client's
// connection goes on: the server left between responses, and the next
// request will connect anew.
bool ServerEnded(Connection* connection) {
  CloseSocket(connection->serverSocket);
  connection->serverSocket = platform::NoSocket;
  connection->serverSpent = false;
  if (!connection->responseOpen) {
    RecordHeldBytes(connection);
    return connection->pendingCount == 0 && !connection->endAfterResponse;
  }
  const ResponseFraming& response = connection->response;
  if (response.inBody && response.body.kind == BodyKind::UntilClose &&
      connection->toClient.held == 0) {
    // The close is this response's end.
    connection->response.inBody = false;
    EndResponse(connection);
    return false;
  }
  // Cut short: what arrived is delivered and kept as it came. When the
  // framing had said more was to come (a body not ended, or only interim
  // heads so far) no new replay takes it for whole; a response that never
  // framed at all stays as it was recorded.
  bool framedButCut = response.inBody || connection->headerLength != 0;
  RecordHeldBytes(connection);
  if (framedButCut) {
    MarkRecordingIncomplete(&connection->use);
  }
  ReleaseRecording(&connection->use);
  connection->responseOpen = false;
  FinishResponse(connection, "origin-closed");
  return false;
}

}  // namespace

RelayOutcome FetchRelay(Connection* connection, char* receiveBuffer) {
  bool alive = true;
  int serverErrors = 0;
  int clientErrors = 0;
  for (;;) {
    bool haveServer = connection->serverSocket != platform::NoSocket;
    platform::SocketWait waits[2];
    platform::SocketWait& client = waits[0];
    platform::SocketWait& server = waits[1];
    client.socket = connection->clientSocket;
    client.wantRead = !connection->clientEnded && !connection->endAfterResponse &&
                      connection->toServer.length < QueueLimit;
    // Only framed bytes may go to the client: asking for writability before
    // that would wake every wait at once while a header block trickles in.
    client.wantWrite = connection->toClient.length > connection->toClient.held;
    client.wantException = true;
    server.socket = connection->serverSocket;
    server.wantRead = connection->toClient.length < QueueLimit;
    server.wantWrite = connection->toServer.length > connection->toServer.held;
    server.wantException = true;

    if (platform::WaitSockets(waits, haveServer ? 2 : 1, RelayPassMilliseconds) > 0) {
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // Server to client. The server is read first, so that a response that
      // ends in this pass lets a waiting request go in the same pass.
      if (alive && haveServer && server.readable) {
        int received = platform::Receive(connection->serverSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          serverErrors = 0;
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
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (alive && haveServer && server.writable) {
        SendToServer(connection);
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // Client to server.
      if (alive && client.readable) {
        int received = platform::Receive(connection->clientSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          clientErrors = 0;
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
      if (alive && client.writable && connection->toClient.length > connection->toClient.held &&
          SendToClient(connection) == 0) {
        NoteEndReason(connection, "client-closed");
        connection->toClient.length = 0;
        alive = false;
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

    // The client's requests: each complete head goes on, waits its turn, or
    // ends the connection with a page; a new current request without a
    // server connection gets one.
    if (alive && FrameRequests(connection) == RequestStep::End) {
      // A request that could not be read ends whatever it waited behind.
      NoteEndReason(connection, "bad-request");
      alive = false;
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
  }
}

}  // namespace inetproxy
