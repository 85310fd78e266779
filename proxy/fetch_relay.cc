// The fetch relay: moves a Fetch connection's bytes both ways, pass by pass,
// recording and signing the response on its way to the client.
#include "base/stop.h"
#include "platform/net.h"
#include "proxy/connection.h"
#include "proxy/connection_thread.h"
#include "proxy/relay.h"
#include "proxy/upstream.h"

namespace inetproxy {

RelayOutcome FetchRelay(Connection* connection, char* receiveBuffer) {
  bool alive = true;
  int serverErrors = 0;
  int clientErrors = 0;
  for (;;) {
    platform::SocketWait waits[2];
    platform::SocketWait& client = waits[0];
    platform::SocketWait& server = waits[1];
    client.socket = connection->clientSocket;
    client.wantRead = connection->toServer.length < QueueLimit;
    // Only a signed response may go to the client: asking for writability
    // before that would wake every wait at once while a header block trickles
    // in.
    client.wantWrite = connection->toClient.length != 0 && connection->headerLength != 0;
    client.wantException = true;
    server.socket = connection->serverSocket;
    server.wantRead = connection->toClient.length < QueueLimit;
    server.wantWrite = connection->toServer.length != 0;
    server.wantException = true;

    if (platform::WaitSockets(waits, 2, RelayPassMilliseconds) > 0) {
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // Server to client. The server is read first, so that a further
      // request is recognised after this pass's response bytes are queued.
      if (alive && server.readable) {
        int received = platform::Receive(connection->serverSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          serverErrors = 0;
          receiveBuffer[received] = '\0';
          if (!QueueResponsePiece(connection, receiveBuffer, received)) {
            connection->toServer.length = 0;
            alive = false;
          }
        } else if (received == 0 || ReceiveFailureEnds(&serverErrors)) {
          connection->toServer.length = 0;
          alive = false;
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (alive && server.writable && connection->toServer.length != 0) {
        SendToServer(connection);
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // Client to server, and the keep-alive rule.
      if (alive && client.readable) {
        int received = platform::Receive(connection->clientSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          clientErrors = 0;
          receiveBuffer[received] = '\0';
          if (AppendToServer(connection, receiveBuffer, received) == 0) {
            // The request would reach the server with bytes missing: the
            // connection ends as if the client had gone.
            connection->toClient.length = 0;
            connection->toServer.length = 0;
            alive = false;
          } else {
            NextRequest next = DetectNextRequest(connection, receiveBuffer, received);
            // Every page ends its connection: a refused request, or a
            // server that cannot be reached.
            if (next == NextRequest::Refused ||
                (next == NextRequest::Started && ConnectUpstream(connection) == 0)) {
              connection->toServer.length = 0;
              alive = false;
            }
          }
        } else if (received == 0 || ReceiveFailureEnds(&clientErrors)) {
          connection->toClient.length = 0;
          connection->toServer.length = 0;
          alive = false;
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (alive && client.writable && connection->toClient.length != 0 &&
          connection->headerLength != 0) {
        SendToClient(connection);
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (server.exceptional) {
        alive = false;
        if (StopRequested()) {
          return RelayOutcome::Stopped;
        }
      }
      if (client.exceptional) {
        connection->toClient.length = 0;
        alive = false;
      }
    }

    if (alive && FullQueueWithoutHeader(connection)) {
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
