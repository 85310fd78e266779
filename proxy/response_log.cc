// The access log's hooks in a connection's life.
#include "proxy/response_log.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/files.h"
#include "proxy/http_framing.h"
#include "proxy/proxy_context.h"
#include "proxy/request_parser.h"
#include "proxy/request_start.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// What a connection that ended without saying why gives as its reason.
constexpr char UnknownReason[] = "aborted";

// Where the next byte queued for the client goes in the stream of bytes sent
// to it: the held bytes at the queue's end belong to what comes next.
std::int64_t NextResponsePosition(const Connection* connection) {
  return connection->clientBytesSent + connection->toClient.length - connection->toClient.held;
}

AccessKind PortKind(const Connection* connection) {
  return connection->mode == Replay ? AccessKind::Replay : AccessKind::Fetch;
}

// The bytes of [startsAt, endsAt) that have been sent.
std::int64_t SentWithin(const Connection* connection, std::int64_t startsAt, std::int64_t endsAt) {
  return std::clamp<std::int64_t>(connection->clientBytesSent - startsAt, 0, endsAt - startsAt);
}

void LogDelivering(const Connection* connection, const DeliveringResponse& response,
                   const char* reason) {
  AccessRecord record;
  record.clientAddress = connection->clientAddress;
  record.kind = PortKind(connection);
  record.status = response.status;
  record.bytesSent = SentWithin(connection, response.startsAt, response.endsAt);
  record.durationMilliseconds = platform::SteadyMilliseconds() - response.startedMilliseconds;
  record.method = response.method.get();
  record.target = response.target.get();
  record.recordingName = response.recordingName;
  record.reason = reason;
  record.contentType = response.contentType;
  record.serverAddress = response.serverAddress;
  record.throughUpstream = connection->context->settings->upstreamHost[0] != '\0';
  LogAccess(connection, record);
}

}  // namespace

bool AccessLogOpen(const Connection* connection) {
  const AccessLog* log = connection->context->accessLog;
  return log != nullptr && log->Enabled();
}

bool LinesGathered(const Connection* connection) {
  return AccessLogOpen(connection) ||
         (connection->counters != nullptr && connection->context->settings->adminEnabled);
}

void LogAccess(const Connection* connection, const AccessRecord& record) {
  if (LoopCounters* counters = connection->counters; counters != nullptr) {
    // The line of its own that bytes past a response's end get is no
    // response of its own.
    bool extraLine = record.reason != nullptr &&
                     std::strcmp(record.reason, ServerExtraBytesReason) == 0 &&
                     record.status == 0 && record.bytesSent == 0;
    if (!extraLine) {
      int port = record.kind == AccessKind::Replay ? MetricsReplayPort : MetricsFetchPort;
      counters->requests[port][StatusClassOf(record.status)].Add(1);
    }
    if (record.reason != nullptr) counters->cut[CutReasonIndex(record.reason)].Add(1);
  }
  AccessLog* log = connection->context->accessLog;
  if (log != nullptr) log->Log(record);
}

void NoteResponseBegins(Connection* connection) {
  // A response left without an end of its own is not passed over silently.
  if (connection->responseUnlogged) {
    FinishResponse(connection,
                   connection->endReason != nullptr ? connection->endReason : UnknownReason);
  }
  connection->responseStatus = 0;
  connection->recordingName[0] = '\0';
  connection->contentType[0] = '\0';
  connection->responseStartsAt = NextResponsePosition(connection);
  connection->responseUnlogged = true;
}

void NotePageBegins(Connection* connection) {
  connection->responseStatus = 0;
  connection->contentType[0] = '\0';
  connection->responseStartsAt = NextResponsePosition(connection);
  connection->responseUnlogged = true;
}

void NoteRecordingAttached(Connection* connection) {
  if (AccessLogOpen(connection)) {
    RecordingName(&connection->use, connection->recordingName, RecordingNameSize);
  }
}

void NoteFinalHead(Connection* connection, const char* block, int n) {
  connection->contentType[0] = '\0';
  if (!AccessLogOpen(connection)) return;
  FieldSearch search;
  TextSpan value;
  if (!NextFieldValue(block, n, "Content-Type", &search, &value)) return;
  int copied = std::min(value.length, ContentTypeSize - 1);
  std::memcpy(connection->contentType, block + value.start, static_cast<std::size_t>(copied));
  connection->contentType[copied] = '\0';
}

void FinishResponse(Connection* connection, const char* reason) {
  if (!connection->responseUnlogged) return;
  connection->responseUnlogged = false;
  if (!LinesGathered(connection)) return;
  std::int64_t endsAt = NextResponsePosition(connection);
  if (connection->delivering.empty() && endsAt <= connection->clientBytesSent) {
    AccessRecord record = CurrentResponseRecord(connection);
    record.bytesSent = SentWithin(connection, connection->responseStartsAt, endsAt);
    record.reason = reason;
    LogAccess(connection, record);
    return;
  }
  try {
    DeliveringResponse response;
    response.startsAt = connection->responseStartsAt;
    response.endsAt = endsAt;
    response.startedMilliseconds = connection->requestStartedMilliseconds;
    response.status = connection->responseStatus;
    // Counted alone, a line needs no texts.
    if (AccessLogOpen(connection)) {
      if (connection->method) response.method = CopyText(connection->method.get());
      if (connection->url) response.target = CopyText(connection->url.get());
    }
    std::memcpy(response.recordingName, connection->recordingName, RecordingNameSize);
    std::memcpy(response.contentType, connection->contentType, ContentTypeSize);
    response.serverAddress = connection->serverAddress;
    response.reason = reason;
    connection->delivering.push_back(std::move(response));
  } catch (const std::bad_alloc&) {
    // Without room to wait for its bytes, the line goes now with what has
    // been sent of them.
    LogResponse(connection, reason);
  }
}

void LogDelivered(Connection* connection) {
  std::size_t done = 0;
  while (done < connection->delivering.size() &&
         connection->delivering[done].endsAt <= connection->clientBytesSent) {
    const DeliveringResponse& response = connection->delivering[done];
    LogDelivering(connection, response, response.reason);
    ++done;
  }
  if (done > 0) {
    connection->delivering.erase(connection->delivering.begin(),
                                 connection->delivering.begin() + static_cast<long>(done));
  }
}

void LogConnectionEnd(Connection* connection, const char* given) {
  const char* reason = given != nullptr ? given : UnknownReason;
  // The lines written now are those of responses whose bytes did not all
  // go: what the sends took but the client's system never acknowledged did
  // not reach it (a client that left midway, one that stopped taking
  // bytes), so it counts for none of them. Nothing is sent after this.
  std::int64_t unacknowledged = platform::UnacknowledgedBytes(connection->clientSocket);
  connection->clientBytesSent -= std::min(unacknowledged, connection->clientBytesSent);
  for (const DeliveringResponse& response : connection->delivering) {
    bool whole = connection->clientBytesSent >= response.endsAt;
    LogDelivering(connection, response,
                  response.reason != nullptr ? response.reason
                  : whole                    ? nullptr
                                             : reason);
  }
  connection->delivering.clear();
  if (connection->responseUnlogged) {
    connection->responseUnlogged = false;
    LogResponse(connection, reason);
  }
  // After a switch or in a tunnel the client's bytes are no requests.
  if (!LinesGathered(connection) || connection->mode != Fetch || connection->tunnel ||
      connection->leftHttp) {
    return;
  }
  // Requests that waited for their turn and never got it.
  const char* unanswered = given != nullptr ? given : "unanswered";
  int starts[PendingRequestLimit];
  int count = HeldRequestStarts(connection->toServer, connection->requestInBody, starts);
  const ByteQueue& queue = connection->toServer;
  for (int i = 0; i < count; ++i) {
    const char* head = queue.bytes + starts[i];
    int length = queue.length - starts[i];
    OwnedText target;
    int keepAlive = 0;
    ParseRequestLine(head, length, &target, &keepAlive);
    OwnedText method = RequestMethod(head, length);
    AccessRecord record;
    record.clientAddress = connection->clientAddress;
    record.kind = AccessKind::Fetch;
    record.durationMilliseconds = i < connection->pendingCount
                                      ? platform::SteadyMilliseconds() - connection->pendingSince[i]
                                      : 0;
    record.method = method.get();
    record.target = target.get();
    record.reason = unanswered;
    LogAccess(connection, record);
  }
}

void NoteServerExtraBytes(Connection* connection) {
  if (!LinesGathered(connection)) return;
  // The response they followed still waits for its bytes to go: its line
  // says it, unless it already has a reason of its own.
  if (!connection->delivering.empty()) {
    DeliveringResponse& followed = connection->delivering.back();
    if (followed.reason == nullptr) followed.reason = ServerExtraBytesReason;
    return;
  }
  // Its line has gone: the event gets one of its own, under the same
  // request and recording, with no status and no bytes of its own.
  AccessRecord record = CurrentResponseRecord(connection);
  record.status = 0;
  record.bytesSent = 0;
  record.reason = ServerExtraBytesReason;
  LogAccess(connection, record);
}

AccessRecord CurrentResponseRecord(const Connection* connection) {
  AccessRecord record;
  record.clientAddress = connection->clientAddress;
  record.kind = PortKind(connection);
  record.status = connection->responseStatus;
  record.bytesSent =
      std::max<std::int64_t>(connection->clientBytesSent - connection->responseStartsAt, 0);
  record.durationMilliseconds =
      platform::SteadyMilliseconds() - connection->requestStartedMilliseconds;
  record.method = connection->method.get();
  record.target = connection->url.get();
  record.recordingName = connection->recordingName;
  record.contentType = connection->contentType;
  record.serverAddress = connection->serverAddress;
  record.throughUpstream = connection->context->settings->upstreamHost[0] != '\0';
  return record;
}

void LogResponse(Connection* connection, const char* reason) {
  LogResponse(connection, reason, PortKind(connection));
}

void LogResponse(Connection* connection, const char* reason, AccessKind kind) {
  connection->responseUnlogged = false;
  if (!LinesGathered(connection)) return;
  AccessRecord record = CurrentResponseRecord(connection);
  record.kind = kind;
  record.reason = reason;
  LogAccess(connection, record);
}

}  // namespace inetproxy
