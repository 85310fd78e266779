// The replay relay: plays recordings back to a Replay client, following one
// while its fetch is still writing. Each response ends where its framing
// says; on a persistent connection the relay then waits for the client's
// next request, which the client may also have sent early.
#include "base/stop.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "proxy/connection.h"
#include "proxy/connection_thread.h"
#include "proxy/relay.h"
#include "proxy/response_intake.h"
#include "proxy/response_log.h"
#include "proxy/settings.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// A replay that has caught up with its fetch looks for new bytes this often.
constexpr int CaughtUpPauseMilliseconds = 100;

}  // namespace

RelayOutcome ReplayRelay(Connection* connection, char* receiveBuffer) {
  bool alive = true;
  int clientErrors = 0;
  PeerWait clientWait = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
  PeerWait headWait = PeerWaitOfSeconds(proxySettings.clientTimeoutSeconds);
  PeerWait drainWait;
  drainWait.limitMilliseconds = writableWaitMilliseconds;
  for (;;) {
    bool sendable = connection->toClient.length > connection->toClient.held;
    // Between responses, with everything of the last one gone out, the
    // relay waits for the client's next request (which may have begun).
    std::int64_t now = SteadyMilliseconds();
    TrackPeerWait(
        &clientWait,
        !connection->responseOpen && connection->toClient.length == 0 && !connection->clientEnded,
        now);
    TrackPeerWait(&drainWait, sendable, now);
    TrackPeerWait(&headWait, HeadArriving(connection), now);
    if (PeerWaitExpired(clientWait, now) || PeerWaitExpired(headWait, now)) {
      NoteEndReason(connection, "client-timeout");
      return RelayOutcome::Finished;
    }
    if (PeerWaitExpired(drainWait, now)) {
      NoteEndReason(connection, "client-stalled");
      connection->toClient.length = 0;
      return RelayOutcome::Finished;
    }
    int passMilliseconds = BoundPassWait(RelayPassMilliseconds, clientWait, now);
    passMilliseconds = BoundPassWait(passMilliseconds, headWait, now);
    passMilliseconds = BoundPassWait(passMilliseconds, drainWait, now);

    platform::SocketWait client;
    client.socket = connection->clientSocket;
    client.wantRead = !connection->clientEnded && connection->toServer.length < QueueLimit;
    // While a response plays, a writable client is what drives the reading
    // of the recording.
    client.wantWrite = sendable || connection->responseOpen;
    client.wantException = true;

    if (platform::WaitSockets(&client, 1, passMilliseconds) > 0) {
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (alive && client.readable) {
        int received = platform::Receive(connection->clientSocket, receiveBuffer, RelayReceiveSize);
        if (received > 0) {
          clientErrors = 0;
          PeerActed(&clientWait, SteadyMilliseconds());
          receiveBuffer[received] = '\0';
          // Nothing is ever sent to a server from here; a request's bytes
          // only wait to be framed.
          if (AppendToServer(connection, receiveBuffer, received) == 0) {
            NoteEndReason(connection, "no-memory");
            alive = false;
          }
        } else if (received == 0) {
          // The end of the client's sending: what it asked for still goes out.
          connection->clientEnded = true;
        } else if (ReceiveFailureEnds(&clientErrors)) {
          NoteEndReason(connection, "client-closed");
          connection->toClient.length = 0;
          alive = false;
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      // What an earlier pass queued goes first, then the next piece is read.
      if (alive && client.writable) {
        if (sendable) {
          if (SendToClient(connection) == 0) {
            // A writable client that takes nothing has gone.
            NoteEndReason(connection, "client-closed");
            connection->toClient.length = 0;
            alive = false;
          } else {
            PeerActed(&drainWait, SteadyMilliseconds());
          }
        }
        if (alive && connection->responseOpen && connection->toClient.length < QueueLimit) {
          int read = ReadRecording(&connection->use, receiveBuffer, RelayReceiveSize);
          if (read > 0) {
            receiveBuffer[read] = '\0';
            if (!QueueResponsePiece(connection, receiveBuffer, read)) {
              // The read has already moved past the piece.
              NoteEndReason(connection, "no-memory");
              alive = false;
            }
          } else if (read < 0) {
            // The recording has ended without its framing's end: it was
            // recorded until a close, or cut short. Either way the client
            // learns of its end as a direct client would, by the close.
            const ResponseFraming& response = connection->response;
            bool endedByClose = response.inBody && response.body.kind == BodyKind::UntilClose &&
                                connection->toClient.held == 0;
            connection->responseOpen = false;
            connection->endAfterResponse = true;
            FinishResponse(connection, endedByClose ? nullptr : "recording-cut");
          } else {
            // Caught up with the fetch; the recording's locks are not held.
            // A remote recording's read has already waited for new bytes.
            if (!RecordingReadWaits(&connection->use)) {
              platform::SleepMilliseconds(CaughtUpPauseMilliseconds);
            }
          }
        }
      }
      if (StopRequested()) {
        return RelayOutcome::Stopped;
      }

      if (client.exceptional) {
        NoteEndReason(connection, "client-closed");
        connection->toClient.length = 0;
        alive = false;
      }
    }

    // Between responses: the end, or the next request once everything of
    // the last one has gone out.
    if (alive && !connection->responseOpen &&
        connection->toClient.length == connection->toClient.held) {
      if (connection->endAfterResponse || connection->toClient.held != 0) {
        // Bytes after the response that frame as nothing go out with the
        // close, as the recording holds them.
        alive = false;
      } else if (FrameReplayRequest(connection) == RequestStep::End) {
        alive = false;
      } else if (!connection->responseOpen && connection->clientEnded) {
        alive = false;
      }
    }
    if (alive && FullQueueWithoutHeader(connection)) {
      NoteEndReason(connection, "unframed");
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
