// The replay relay: plays a recording back to a Replay client, following it
// while its fetch is still writing; the client's own bytes only ever start a
// next request and are otherwise thrown away.
#include "base/stop.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "proxy/connection.h"
#include "proxy/connection_thread.h"
#include "proxy/relay.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// A replay that has caught up with its fetch looks for new bytes this often.
constexpr int CaughtUpPauseMilliseconds = 100;

}  // namespace

RelayOutcome ReplayRelay(Connection* connection, char* receiveBuffer) {
  bool alive = true;
  int clientErrors = 0;
  for (;;) {
    platform::SocketWait client;
    client.socket = connection->clientSocket;
    client.wantRead = connection->toServer.length < QueueLimit;
    // Always: a writable client is what drives the reading of the recording.
    client.wantWrite = true;
    client.wantException = true;

    if (platform::WaitSockets(&client, 1, RelayPassMilliseconds) > 0) {
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (alive && client.readable) {
        int received = platform::Receive(connection->clientSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          clientErrors = 0;
          receiveBuffer[received] = '\0';
          AppendToServer(connection, receiveBuffer, received);
          NextRequest next = DetectNextRequest(connection, receiveBuffer, received);
          // Nothing is ever sent to a server from here.
          connection->toServer.length = 0;
          // A refused request ends the connection with its page, as does a
          // lookup that found nothing (its recording read then fails).
          if (next == NextRequest::Refused) {
            alive = false;
          }
        } else if (received == 0 || ReceiveFailureEnds(&clientErrors)) {
          connection->toClient.length = 0;
          alive = false;
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // What an earlier pass queued goes first, then the next piece is read.
      if (alive && client.writable) {
        SendToClient(connection);
        if (connection->toClient.length < QueueLimit) {
          int read = ReadRecording(&connection->use, receiveBuffer, RelayReceiveSize);
          if (read > 0) {
            receiveBuffer[read] = '\0';
            if (!QueueResponsePiece(connection, receiveBuffer, read)) {
              // The read has already moved past the piece.
              alive = false;
            }
          } else if (read < 0) {
            alive = false;
          } else {
            // Caught up with the fetch; the recording's locks are not held.
            platform::SleepMilliseconds(CaughtUpPauseMilliseconds);
          }
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (client.exceptional) {
        connection->toClient.length = 0;
        alive = false;
      }
    }

    if (alive && FullQueueWithoutHeader(connection)) {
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
