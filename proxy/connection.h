// The connection record: one per accepted client, with its two sockets, the
// two transfer queues, the state of the current request and the recording in
// use; the sends and socket helpers that both relays share.
//
// Owns: a Connection owns its sockets and the TLS session on each (a
// session never outlives its socket: every close ends the session first),
// both queues, `url` and `host`, the access log's records of responses on
// their way, all released by DestroyConnection. It uses its Recording through `use`
// without owning it (recording/recording_table.h).
// Threads: the accept loop until it hands the record over, then the
// connection's own thread alone; no field needs a lock.
// Failures: 0 results as documented per operation; queues keep their bytes
// and lengths whenever an operation fails.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/event_loop.h"
#include "base/owned_text.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "proxy/byte_queue.h"
#include "proxy/http_framing.h"
#include "proxy/metrics.h"
#include "proxy/url.h"
#include "recording/recording_table.h"

namespace inetproxy {

struct ProxyContext;

enum ConnectionMode : std::int32_t {
  Replay = 0,  // served from recordings, never connected to a server
  Fetch = 1,   // forwarded to a server and recorded
  Admin = 2,   // the admin listener's: metrics, health, the store (proxy/admin.h)
};

// The metrics' name of a connection's listener (proxy/metrics.h).
inline int MetricsPortOf(ConnectionMode mode) {
  return mode == Fetch ? MetricsFetchPort : mode == Replay ? MetricsReplayPort : MetricsAdminPort;
}

// A relay reads from the side that feeds a queue only while that queue
// holds fewer bytes than this.
inline constexpr int QueueLimit = 64000;
// The most bytes asked of one receive or recording read in a relay; the
// receive buffer holds one more, so a terminating zero always fits.
inline constexpr int RelayReceiveSize = 31999;
// The most bytes asked of one receive while waiting for the first request.
inline constexpr int FirstRequestReceiveSize = 1023;
// How long one wait for a writable socket lasts, in seconds (a test may
// shorten it: ProxyContext::writableWaitMilliseconds).
inline constexpr int WritableWaitSeconds = 300;

// Requests wait in the proxy, never on the wire: a request goes to the
// server only once the response before it has ended, so that bytes a server
// sends past a response's end can never pass for the next one. A client may
// still send its next requests early (pipelining); they stay in the server
// queue, unsent, in order. At most this many complete requests wait there
// behind the current one; the client is not read further while they do.
inline constexpr int PendingRequestLimit = 16;

// Room for a recording's identifier (FormatRecordingId, at most 13
// characters) and its end.
inline constexpr int RecordingNameSize = 16;
// Room for a response's Content-Type value in the access log, its end
// included; a longer one is cut.
inline constexpr int ContentTypeSize = 96;

// A response that has ended (as framed, or cut short) while its bytes are
// still on their way to the client: its access log line waits until they
// have gone, or the connection ends (proxy/response_log.h). Positions count
// the bytes sent to the client on the connection.
struct DeliveringResponse {
  std::int64_t startsAt = 0;  // its first byte
  std::int64_t endsAt = 0;    // one past its last byte
  std::int64_t startedMilliseconds = 0;
  int status = 0;
  OwnedText method;
  OwnedText target;
  char recordingName[RecordingNameSize] = {};
  char contentType[ContentTypeSize] = {};
  platform::IpAddress serverAddress;
  const char* reason = nullptr;  // nullptr: it ended as its framing said
};

// Where the response now arriving stands in its framing (RFC 9112 section 6).
struct ResponseFraming {
  bool inBody = false;       // false: a header block (interim or final) is being collected
  BodyTracker body;          // the final head's body, while inBody
  bool persistent = false;   // the final head's connection rule
  bool reusable = false;     // the server connection may carry another request
  bool lengthKnown = false;  // not ended by the server's close
  // The final head's status code; 0 until it has come (or when its status
  // line was malformed).
  int status = 0;
};

// The TLS session of one side of a connection, when that side speaks TLS,
// and what its last wait needs: a session may have to send while it reads
// (a key update's answer), so the side's poller interest follows the
// session rather than the direction of the bytes (TlsInterest).
struct TlsSide {
  std::unique_ptr<platform::TlsSession> session;
  // The last receive stopped at EAGAIN until the socket is writable.
  bool receiveWaitsWritable = false;
  // The last send stopped at EAGAIN until the socket is readable.
  bool sendWaitsReadable = false;
  // The session ends without close_notify: a response to this side was cut,
  // and a clean close would tell a client that reads a body until the end
  // that it had all of it.
  bool endsWithoutCloseNotify = false;
};

struct Connection {
  // The proxy's context (proxy/proxy_context.h), set by InitConnection;
  // never nullptr once it has run.
  const ProxyContext* context = nullptr;
  // The counters of the worker that serves it (proxy/metrics.h), set at the
  // hand-off; nullptr: nothing is counted (a record of the acceptor's own).
  LoopCounters* counters = nullptr;
  platform::Socket clientSocket = platform::NoSocket;
  // The sockets' registrations with the loop that serves the connection
  // (proxy/live_connection.h); stopped before their socket closes.
  SocketWatch clientWatch;
  SocketWatch serverWatch;
  // The client's address; an IPv4 client of a dual-stack listener as IPv4.
  platform::IpAddress clientAddress;
  platform::Socket serverSocket = platform::NoSocket;  // stays none in Replay mode
  // The sessions on clientSocket (an intercepted client's) and on
  // serverSocket (an https origin's); none on a side that speaks plain TCP.
  // Every receive and send of a side goes through ReceiveFromClient or
  // ReceiveFromServer and SendToClient or SendToServer, which use it.
  TlsSide clientTls;
  TlsSide serverTls;
  OwnedText url;       // target of the current request
  ByteQueue toClient;  // what goes to the client
  ByteQueue toServer;  // what goes to the server
  // Bytes sent to the client since the current request started (64-bit: a
  // response may pass 2 GiB).
  std::int64_t sentToClient = 0;
  // 0 until the current response's first header block is signed; then the
  // length of the last signed block. What may be sent is toClient without
  // its `held` bytes.
  std::int32_t headerLength = 0;
  OwnedText host;  // target host of the current request (proxy/url.h: as connected to)
  HostKind hostKind = HostKind::Name;
  std::uint16_t port = 80;
  // The current request's scheme: https is fetched over TLS (serverTls).
  UrlScheme scheme = UrlScheme::Http;
  // The absolute URL the current request's recordings are filed under
  // (RecordingKey); none: its target as sent, which only a request started
  // by hand (a test) has.
  OwnedText resourceUrl;
  std::int32_t keepAlive = 0;
  ConnectionMode mode = Fetch;
  OwnedText method;  // method of the current request, as in its request line

  // Fetch mode: the current request's response is awaited or arriving.
  bool responseOpen = false;
  ResponseFraming response;
  // The complete requests waiting in toServer behind the current one, as
  // last counted, and when each head was complete (steady clock,
  // milliseconds, oldest first): a request's start for the access log,
  // however long it waits its turn.
  int pendingCount = 0;
  std::int64_t pendingSince[PendingRequestLimit] = {};
  // toServer's held bytes when they were last counted: nothing to count
  // again while they stay the same.
  std::int32_t pendingCountedHeld = -1;
  // The server sent bytes outside any response (with none open, or past a
  // response's framed end): they were dropped, and its connection is to be
  // closed rather than carry another request.
  bool serverSentExtra = false;
  // The current request went on a server connection that had carried one
  // before: its response must begin with a status line, or what comes is
  // left over from the response before.
  bool serverReused = false;
  // The request bytes from the client: a body still passing (the head before
  // it has gone to the server), else the next head, held in toServer until it
  // is complete and judged.
  bool requestInBody = false;
  BodyTracker requestBody;
  bool clientEnded = false;  // the client has shut down its sending side
  // Replay mode: a request's head has been read (method, url, resourceUrl
  // and keepAlive are its) and it starts once its body has passed, so that a
  // body that breaks its framing is answered before any lookup.
  bool replayDue = false;
  // Replay mode: the current request has started and its recording is yet
  // to be looked up (by the connection's loop, which may wait for it).
  bool lookupDue = false;
  // A 101, or a 2xx to CONNECT (the proxy's own, or an upstream proxy's),
  // ended HTTP on this connection: from then on the client's bytes pass
  // unframed.
  bool leftHttp = false;
  // A CONNECT to an allowed port was accepted: once the responses before it
  // have gone out, the connection is a tunnel to host:port (TunnelRelay,
  // proxy/relay.h), and url holds the CONNECT's target.
  bool tunnel = false;
  // A CONNECT to an intercepted port (-M) was accepted: once the proxy's
  // 200 has gone out, the client speaks TLS with the proxy (clientTls), and
  // every request inside names a resource of this authority ("host[:port]"
  // in lower case, brackets kept, 443 left out), whatever its Host line
  // says. interceptHost is the name or address its leaf is made for (lower
  // case, an IPv6 literal without brackets). None: not intercepted.
  OwnedText interceptAuthority;
  OwnedText interceptHost;
  // The server connection must carry no further request (its last response
  // was not persistent, or its framing could not be trusted).
  bool serverSpent = false;
  // A page refused a request the client may still be sending: the
  // connection lingers before its close (LingerMilliseconds).
  bool lingerBeforeClose = false;
  // The current exchange decided that the connection ends once its response
  // is delivered (not persistent, or a length only the close tells).
  bool endAfterResponse = false;
  // When the current request began (steady clock, milliseconds), for the
  // access log's duration.
  std::int64_t requestStartedMilliseconds = 0;
  // When the connection was accepted (SteadyMilliseconds, set by
  // InitConnection): the first request's header block must be complete
  // within the client time limit from then.
  std::int64_t acceptedMilliseconds = 0;
  // Why the connection is ending early, one word for the access log
  // (proxy/access_log.h); nullptr while nothing went wrong. The first
  // cause stays (NoteEndReason).
  const char* endReason = nullptr;

  // The access log's account of the responses (proxy/response_log.h).
  // The status of the current response's final head; 0 until one came.
  int responseStatus = 0;
  // The file name of the current request's recording; empty: none.
  char recordingName[RecordingNameSize] = {};
  // The current response's final Content-Type value; empty: none (or no
  // access log open to take it).
  char contentType[ContentTypeSize] = {};
  // The server (origin or upstream proxy) the current server connection
  // reaches; family None while there is none for the current request.
  platform::IpAddress serverAddress;
  // Every byte sent to the client on this connection (64-bit): positions in
  // that stream tell which response a byte belonged to.
  std::int64_t clientBytesSent = 0;
  // Where the current response begins in that stream.
  std::int64_t responseStartsAt = 0;
  // The current request's line is still to be written.
  bool responseUnlogged = false;
  // Ended responses whose bytes are still on their way, oldest first; empty
  // while no access log is open.
  std::vector<DeliveringResponse> delivering;
  // The Recording in use and where its next write (Fetch) or read (Replay)
  // happens; its role follows the mode.
  RecordingUse use;
};

// Gives every field its initial value (releasing nothing), sets the mode and
// the context (which must outlive the record; its queue allocation goes to
// both queues) and notes the time of the accept.
void InitConnection(Connection* connection, ConnectionMode mode, const ProxyContext* context);

// Milliseconds on the steady clock, which a change of the calendar clock
// never moves: every time limit of a connection is measured on it. Only
// differences between two readings mean anything.
using platform::SteadyMilliseconds;
// Releases the recording, closes both sockets, frees the queues and texts.
// A second call finds everything none and does nothing more.
void DestroyConnection(Connection* connection);

// Keeps the first cause of a connection's early end in endReason.
inline void NoteEndReason(Connection* connection, const char* reason) {
  if (connection->endReason == nullptr) connection->endReason = reason;
}

// After a page that refused a request, the client may still be sending it
// (a head over the limits, a body). A close with its bytes unread would
// reset the connection, and a reset can overtake the page in the client's
// receive. So the proxy's sending side is shut first, and what the client
// still sends is read and dropped until it closes, for at most
// LingerMilliseconds and LingerBytes (nginx's lingering close does the
// same). Nothing is sent. The connection's Lingering phase
// (proxy/live_connection.h).
inline constexpr int LingerMilliseconds = 2000;
inline constexpr int LingerBytes = 1024 * 1024;

// Stops the server socket's watch, ends its TLS session (close_notify,
// without a wait), closes it and sets it to none; nothing when there is none.
void CloseServerSocket(Connection* connection);
// The same for the client socket.
void CloseClientSocket(Connection* connection);
// Sends the session's close_notify, without a wait, and frees it; nothing
// without one. The socket stays open.
void EndTls(TlsSide* side);
// Shuts the socket down both ways and closes it; the caller sets its own
// variable to none.
void CloseSocket(platform::Socket socket);

// Appends n bytes to the server queue (exact-fit growth). 0 when no memory
// can be had; the queue is then as it was.
int AppendToServer(Connection* connection, const char* bytes, int n);
// One send of the client queue's bytes in front of its held ones: 1 when
// bytes went out, else 0.
int SendToClient(Connection* connection);
// One send of the server queue's bytes in front of its held ones (Replay
// mode: the queue is discarded, 1).
int SendToServer(Connection* connection);
// One receive from a side, as platform::Receive: through the side's TLS
// session when it has one (which takes at most one record, so `size` must be
// at least platform::TlsRecordPlaintextSize then), else from the socket. An
// EAGAIN notes what the session waits for (TlsSide). `now`: the socket is
// not waited for (platform::ReceiveNow); a session never waits.
int ReceiveFromClient(Connection* connection, char* buffer, int size, bool now = false);
int ReceiveFromServer(Connection* connection, char* buffer, int size, bool now = false);
// The poller interest a side needs for what it wants to do (`interest`):
// with a session whose last receive waits for writability, a read interest
// asks for writability too, and a send that waits for readability asks for
// readability.
unsigned TlsInterest(const TlsSide& side, unsigned interest);
// What the poller reported, as the side's relay reads it: writability lets
// a receive that waits for it go on, as readability does a send.
void TlsReadiness(const TlsSide& side, bool* readable, bool* writable);
// True for the receive errors that end a connection: ENETDOWN, ENETRESET,
// ECONNABORTED, ECONNRESET.
bool IsConnectionLost(int error);

}  // namespace inetproxy
