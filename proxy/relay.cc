// What both relays share in each pass.
#include "proxy/relay.h"

#include <cerrno>

#include "platform/process.h"
#include "proxy/access_log.h"
#include "proxy/proxy_context.h"
#include "proxy/request_parser.h"
#include "proxy/response_intake.h"
#include "proxy/response_log.h"

namespace inetproxy {

bool ReceiveFailureEnds(int* repeatedErrors) {
  // A TLS session that took part of a record (or a record of its own) has
  // nothing to give yet: a wait, not a failure.
  int error = platform::LastError();
  if (error == EAGAIN) return false;
  // A TLS session that failed (a record that does not decrypt, an alert)
  // gives nothing more, and its socket need not become readable again.
  if (error == EPROTO) return true;
  return IsConnectionLost(platform::LastError()) || ++*repeatedErrors >= RepeatedReceiveErrorLimit;
}

bool QueueResponsePiece(Connection* connection, const char* piece, int n) {
  std::int32_t queuedBefore = connection->toClient.length;
  AppendResponse(connection, piece, n);
  return connection->toClient.length != queuedBefore;
}

bool FullQueueWithoutHeader(const Connection* connection) {
  return connection->toClient.held >= QueueLimit;
}

bool HeadArriving(const Connection* connection) {
  if (connection->requestInBody || connection->leftHttp || connection->responseOpen ||
      connection->pendingCount != 0 || connection->toClient.length != 0) {
    return false;
  }
  // The fetch port keeps the bytes not yet judged at the end of its queue,
  // behind what still goes to the server; the replay port drops a request
  // once judged.
  const ByteQueue& queue = connection->toServer;
  int unjudged = connection->mode == Fetch ? queue.held : queue.length;
  if (unjudged <= 0) {
    return false;
  }
  return ScreenRequestHead(queue.bytes + queue.length - unjudged, unjudged).verdict ==
         HeadScreen::Incomplete;
}

PeerWait PeerWaitOfSeconds(int seconds) {
  PeerWait wait;
  wait.limitMilliseconds = seconds > 0 ? std::int64_t{seconds} * 1000 : 0;
  return wait;
}

void TrackPeerWait(PeerWait* wait, bool needed, std::int64_t now) {
  if (needed && !wait->running) {
    wait->since = now;
  }
  wait->running = needed;
}

void PeerActed(PeerWait* wait, std::int64_t now) {
  wait->since = now;
}

bool PeerWaitExpired(const PeerWait& wait, std::int64_t now) {
  // Strictly more: both readings are cut to whole milliseconds, and a limit
  // is never to end before it has fully passed.
  return wait.running && wait.limitMilliseconds > 0 && now - wait.since > wait.limitMilliseconds;
}

int BoundPassWait(int milliseconds, const PeerWait& wait, std::int64_t now) {
  if (!wait.running || wait.limitMilliseconds <= 0) {
    return milliseconds;
  }
  // One more than what is left, for the strict comparison of
  // PeerWaitExpired.
  std::int64_t left = wait.since + wait.limitMilliseconds - now + 1;
  if (left < 1) {
    left = 1;
  }
  return left < milliseconds ? static_cast<int>(left) : milliseconds;
}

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
  record.serverAddress = connection->serverAddress;
  record.throughUpstream = connection->context->settings->upstreamHost[0] != '\0';
  LogAccess(connection, record);
}

}  // namespace inetproxy
