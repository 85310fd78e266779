// The two relays, which move a started request's bytes pass by pass until
// the connection is done or the proxy stops: FetchRelay between client and
// server (recording the response), ReplayRelay from a recording to the
// client; and what both share in each pass.
//
// Owns: nothing; each relay works on the Connection and the receive buffer
// (RelayReceiveSize + 1 bytes) that its caller owns.
// Threads: only the thread that owns the connection.
// Failures: a relay returns how it ended, never an error; a client's or a
// server's trouble ends that connection alone and is not reported.
#pragma once

#include <cstdint>

#include "proxy/connection.h"

namespace inetproxy {

enum class RelayOutcome : std::uint8_t {
  Finished,  // the relay's own `alive` flag became false
  Stopped,   // the relay found `running` clear
};

RelayOutcome FetchRelay(Connection* connection, char* receiveBuffer);
RelayOutcome ReplayRelay(Connection* connection, char* receiveBuffer);

// Each relay pass waits at most this long; an idle connection stays open.
inline constexpr int RelayPassMilliseconds = 5000;
// A replay connection kept alive after a response waits this many whole
// passes (RelayPassMilliseconds each, 15 seconds in all) for the client's
// next request, then ends: a client that keeps a connection for later
// reuse gets a while, an abandoned one does not hold a thread for ever.
inline constexpr int ReplayIdlePasses = 3;
// A receive error outside the connection-lost set that comes back this many
// times in a row ends that side, so that no loop spins on it.
inline constexpr int RepeatedReceiveErrorLimit = 100;

// After a failed receive: true when it ends its side, a lost connection at
// once, any other error once it has repeated too often (counted in
// *repeatedErrors, which a successful receive sets back to 0).
bool ReceiveFailureEnds(int* repeatedErrors);
// Hands a response piece to AppendResponse; false when it could not be
// queued, in which case the response ends rather than reach the client with
// a hole in it.
bool QueueResponsePiece(Connection* connection, const char* piece, int n);
// True when the client queue is full of held bytes, a head without its end:
// it can never be signed, so the response is finished and leaves unsigned
// at the flush instead of a relay passing without pause.
bool FullQueueWithoutHeader(const Connection* connection);

}  // namespace inetproxy
