#include "proxy/response_intake.h"

#include <cstring>

#include "digest/md5.h"
#include "proxy/http_framing.h"
#include "proxy/proxy_context.h"
#include "proxy/request_start.h"
#include "proxy/response_log.h"
#include "proxy/signing_key.h"
#include "proxy/upstream.h"
#include "recording/recording_table.h"

namespace inetproxy {

std::int64_t RecordResponsePieces(Connection* connection, const platform::WritePiece* pieces,
                                  int count) {
  const std::int64_t written = WriteRecordingPieces(&connection->use, pieces, count);
  // A store without room leaves the response unrecorded: its line names no
  // recording.
  if (written < 0 && connection->recordingName[0] != '\0') {
    RecordingName(&connection->use, connection->recordingName, RecordingNameSize);
  }
  return written;
}

namespace {

constexpr char SignaturePrefix[] = "\r\nX-Sign: ";
constexpr int SignaturePrefixLength = sizeof SignaturePrefix - 1;
static_assert(SignaturePrefixLength + 32 == SignatureLineLength);

// The bytes one framing pass records, gathered so that they reach the
// recording in one write: a small response's head, its separator (apart from
// the head by the inserted line) and its body cost one system call, not
// three. The pieces point into the client queue, so a batch is written
// before anything can move the queue's storage (a signature's insertion) and
// before the response it belongs to ends (which releases the recording).
struct RecordBatch {
  platform::WritePiece pieces[platform::WritePieceLimit];
  int count = 0;
};

void WriteBatch(Connection* connection, RecordBatch* batch) {
  RecordFunction record = connection->context->recordResponse;
  if (batch->count > 0 && record != nullptr) {
    record(connection, batch->pieces, batch->count);
  }
  batch->count = 0;
}

void Record(Connection* connection, RecordBatch* batch, const char* data, int n) {
  if (connection->mode != Fetch || n <= 0) return;
  if (batch->count > 0) {
    platform::WritePiece& last = batch->pieces[batch->count - 1];
    if (static_cast<const char*>(last.data) + last.size == data) {
      last.size += static_cast<std::size_t>(n);
      return;
    }
  }
  if (batch->count == platform::WritePieceLimit) WriteBatch(connection, batch);
  batch->pieces[batch->count++] = {data, static_cast<std::size_t>(n)};
}

// Inserts the X-Sign line at `at`, in front of the separator of the block of
// `blockLength` bytes that starts at `start`. False when the storage for it
// cannot be had; the queue is then unchanged.
bool InsertSignature(ByteQueue* queue, int start, int blockLength) {
  std::int64_t signedLength = std::int64_t{queue->length} + SignatureLineLength;
  if (!ReserveQueue(queue, signedLength + 1)) {
    return false;
  }
  int at = start + blockLength;
  char digits[33];
  SignHeaderBlock(queue->bytes + start, blockLength, digits);
  char* bytes = queue->bytes;
  std::memmove(bytes + at + SignatureLineLength, bytes + at,
               static_cast<std::size_t>(queue->length - at));
  std::memcpy(bytes + at, SignaturePrefix, SignaturePrefixLength);
  std::memcpy(bytes + at + SignaturePrefixLength, digits, 32);
  queue->length = static_cast<std::int32_t>(signedLength);
  return true;
}

// Takes a complete head: signs it, records it, and starts what follows it.
void TakeHead(Connection* connection, RecordBatch* batch, int start, HeaderBlockEnd end) {
  ByteQueue* queue = &connection->toClient;
  // The recording takes the bytes exactly as they came: the block, then its
  // separator behind the inserted line.
  Record(connection, batch, queue->bytes + start, end.length);
  Record(connection, batch, queue->bytes + start + end.length + SignatureLineLength,
         end.separatorLength);
  const char* method = connection->method ? connection->method.get() : "";
  ResponseHead head = ParseResponseHead(queue->bytes + start, end.length, method,
                                        static_cast<int>(std::strlen(method)));
  queue->held -= end.length + end.separatorLength;
  connection->headerLength = end.length + SignatureLineLength;
  if (head.interim) {
    // Another head follows on the same response, signed on its own.
    return;
  }
  // The final head's status is the response's, for the access log; a status
  // line that could not be read gives none.
  connection->responseStatus = head.wellFormed ? head.statusCode : 0;
  NoteFinalHead(connection, queue->bytes + start, end.length);
  ResponseFraming& response = connection->response;
  if (head.leavesHttp) {
    connection->leftHttp = true;
  }
  response.status = head.statusCode;
  response.persistent = head.persistent;
  response.reusable = head.reusable;
  response.lengthKnown = head.body != BodyKind::UntilClose;
  response.body = StartBody(head.body, head.contentLength);
  response.inBody = true;
}

// After a fetched response's end, nothing more is due from the server until
// the next request has gone to it, and that request is sent only now: bytes
// held behind the end (a body after a HEAD, 204 or 304 head, bytes past a
// Content-Length or after the last chunk and its trailers) answer nothing.
// Framed as the next response they would be recorded and signed under
// another request, so they are dropped, and the server connection is
// closed instead of reused. A tunnel's answers and the proxy's own pages
// never get here with bytes behind their end.
void DropExtraBytes(Connection* connection) {
  ByteQueue* queue = &connection->toClient;
  if (connection->mode != Fetch || connection->tunnel || connection->responseOpen ||
      queue->held == 0) {
    return;
  }
  queue->length -= queue->held;
  queue->held = 0;
  connection->serverSentExtra = true;
  NoteServerExtraBytes(connection);
}

// Whether the n bytes can begin a status line ("HTTP/"), as far as they go.
bool MayBeginStatusLine(const char* bytes, int n) {
  static constexpr char Start[] = "HTTP/";
  int compared = n < 5 ? n : 5;
  return std::memcmp(bytes, Start, static_cast<std::size_t>(compared)) == 0;
}

// A response on a reused server connection that does not begin with a
// status line: bytes the server sent after the response before, which came
// only once this request had gone (a later send of the server's own). Taken
// for this response they would be recorded and signed under it, so nothing
// of them is kept: the recording is left incomplete, the client gets the 502
// page, which ends its connection, and the server connection goes.
void RefuseLeftoverStart(Connection* connection) {
  ByteQueue* queue = &connection->toClient;
  queue->length -= queue->held;
  queue->held = 0;
  MarkRecordingIncomplete(&connection->use);
  ReleaseRecording(&connection->use);
  connection->recordingName[0] = '\0';
  connection->serverReused = false;
  connection->serverSentExtra = true;
  connection->endAfterResponse = true;
  int queued = QueueErrorPage(connection, StatusBadGateway, "Invalid response from server ",
                              ServerName(connection));
  connection->responseOpen = false;
  FinishResponse(connection, queued != 0 ? ServerExtraBytesReason : "no-memory");
}

}  // namespace

void SignHeaderBlock(const char* headerBlock, int h, char out[33]) {
  // The three pieces go in one after another, so the digested bytes are
  // never copied together.
  Md5Digest digest;
  digest.Update(headerBlock, static_cast<std::uint32_t>(h));
  digest.Update(SignaturePrefix, SignaturePrefixLength);
  digest.Update(SigningKey(), SigningKeyLength);
  digest.FinalInto(out);
}

int FrameResponses(Connection* connection) {
  ByteQueue* queue = &connection->toClient;
  ResponseFraming& response = connection->response;
  RecordBatch batch;
  while (queue->held > 0) {
    int start = queue->length - queue->held;
    if (response.inBody) {
      BodyStep step = TrackBody(&response.body, queue->bytes + start, queue->held);
      if (step.outcome == BodyOutcome::Invalid) {
        // A body that breaks its own framing is relayed until the server
        // closes, and that server connection carries nothing more.
        response.body = StartBody(BodyKind::UntilClose, 0);
        response.reusable = false;
        response.lengthKnown = false;
        step = TrackBody(&response.body, queue->bytes + start, queue->held);
      }
      Record(connection, &batch, queue->bytes + start, step.consumed);
      queue->held -= step.consumed;
      if (step.outcome == BodyOutcome::Ended) {
        WriteBatch(connection, &batch);
        response.inBody = false;
        EndResponse(connection);
        DropExtraBytes(connection);
      }
      continue;
    }
    if (connection->serverReused && connection->headerLength == 0 &&
        !MayBeginStatusLine(queue->bytes + start, queue->held)) {
      WriteBatch(connection, &batch);
      RefuseLeftoverStart(connection);
      return 1;
    }
    HeaderBlockEnd end = FindHeaderBlockEnd(queue->bytes + start, queue->held);
    if (end.length < 0) {
      break;
    }
    // The insertion may move the queue's storage.
    WriteBatch(connection, &batch);
    // Without the larger storage the head stays held unsigned, and the next
    // piece tries the signing again.
    if (!InsertSignature(queue, start, end.length)) {
      return 0;
    }
    TakeHead(connection, &batch, start, end);
    if (response.inBody && response.body.outcome == BodyOutcome::Ended) {
      WriteBatch(connection, &batch);
      response.inBody = false;
      EndResponse(connection);
      DropExtraBytes(connection);
    }
  }
  WriteBatch(connection, &batch);
  return 1;
}

int AppendResponse(Connection* connection, const char* data, int n) {
  if (n < 0) {
    return 0;
  }
  ByteQueue* queue = &connection->toClient;
  // Room for the piece and one byte more, by exact fit.
  if (!ReserveQueue(queue, std::int64_t{queue->length} + n + 1)) {
    return 0;
  }
  // The room is there: the append cannot fail. The piece is held until its
  // framing is known: a head goes out only signed.
  AppendToQueue(queue, data, n);
  queue->held += n;
  return FrameResponses(connection);
}

void RecordHeldBytes(Connection* connection) {
  ByteQueue* queue = &connection->toClient;
  RecordBatch batch;
  Record(connection, &batch, queue->bytes + queue->length - queue->held, queue->held);
  WriteBatch(connection, &batch);
  queue->held = 0;
}

}  // namespace inetproxy
