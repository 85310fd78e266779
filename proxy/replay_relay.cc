// The replay relay: plays a recording back to a Replay client, following it
// while its fetch is still writing; the client's own bytes only ever start a
// next request and are otherwise thrown away.
#include "host/service_host.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "proxy/connection_thread.h"
#include "proxy/response_intake.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// Each pass waits at most this long for the client.
constexpr int PassWaitMilliseconds = 5000;

// A replay that has caught up with its fetch looks for new bytes this often.
constexpr int CaughtUpPauseMilliseconds = 100;

// A receive error outside the connection-lost set that comes back this many
// passes in a row ends the connection, so the relay never spins.
constexpr int RepeatedReceiveErrorLimit = 100;

bool Stopping() {
  return running.load() == 0;
}

}  // namespace

RelayOutcome ReplayRelay(Connection* connection, char* receiveBuffer) {
  bool alive = true;
  int clientErrors = 0;
  for (;;) {
    platform::SocketWait client;
    client.socket = connection->clientSocket;
    client.wantRead = connection->toServerLength < QueueLimit;
    // Always: a writable client is what drives the reading of the recording.
    client.wantWrite = true;
    client.wantException = true;

    if (platform::WaitSockets(&client, 1, PassWaitMilliseconds) > 0) {
      if (Stopping()) {
        return RelayOutcome::Stopped;
      }

      if (alive && client.readable) {
        int received = platform::Receive(connection->clientSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          clientErrors = 0;
          receiveBuffer[received] = '\0';
          AppendToServer(connection, receiveBuffer, received);
          DetectNextRequest(connection, receiveBuffer, received);
          // Nothing is ever sent to a server from here.
          connection->toServerLength = 0;
        } else if (received == 0 || IsConnectionLost(platform::LastError()) ||
                   ++clientErrors >= RepeatedReceiveErrorLimit) {
          connection->toClientLength = 0;
          alive = false;
        }
      }
      if (Stopping()) {
        return RelayOutcome::Stopped;
      }

      // What an earlier pass queued goes first, then the next piece is read.
      if (alive && client.writable) {
        if (connection->toClientLength != 0 && connection->headerLength != 0) {
          SendToClient(connection);
        }
        if (connection->toClientLength < QueueLimit) {
          int read = ReadRecording(connection, receiveBuffer, RelayReceiveSize);
          if (read > 0) {
            receiveBuffer[read] = '\0';
            std::int32_t queuedBefore = connection->toClientLength;
            AppendResponse(connection, receiveBuffer, read);
            if (connection->toClientLength == queuedBefore) {
              // The piece could not be queued and the read has moved past it:
              // the client gets what came before it, never a response with a
              // hole in it.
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
      if (Stopping()) {
        return RelayOutcome::Stopped;
      }

      if (client.exceptional) {
        connection->toClientLength = 0;
        alive = false;
      }
    }

    if (alive && connection->headerLength == 0 && connection->toClientLength >= QueueLimit) {
      // No header block in a full queue: it will never be signed and the
      // recording is no longer read, so the queue leaves unsigned at the
      // flush and the connection ends.
      alive = false;
    }
    if (Stopping()) {
      return RelayOutcome::Stopped;
    }
    if (!alive) {
      return RelayOutcome::Finished;
    }
  }
}

}  // namespace inetproxy
