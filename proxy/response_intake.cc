#include "proxy/response_intake.h"

#include <cstring>

#include "digest/md5.h"
#include "proxy/connection_thread.h"
#include "proxy/http_framing.h"
#include "proxy/signing_key.h"
#include "recording/recording_table.h"

namespace inetproxy {

std::int64_t RecordResponsePiece(Connection* connection, const char* data, int n) {
  return WriteRecording(&connection->use, data, n);
}

RecordFunction recordResponse = RecordResponsePiece;

namespace {

constexpr char SignaturePrefix[] = "\r\nX-Sign: ";
constexpr int SignaturePrefixLength = sizeof SignaturePrefix - 1;
static_assert(SignaturePrefixLength + 32 == SignatureLineLength);

void Record(Connection* connection, const char* data, int n) {
  if (connection->mode == Fetch && recordResponse != nullptr && n > 0) {
    recordResponse(connection, data, n);
  }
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
void TakeHead(Connection* connection, int start, HeaderBlockEnd end) {
  ByteQueue* queue = &connection->toClient;
  // The recording takes the bytes exactly as they came: the block, then its
  // separator behind the inserted line.
  Record(connection, queue->bytes + start, end.length);
  Record(connection, queue->bytes + start + end.length + SignatureLineLength, end.separatorLength);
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
      Record(connection, queue->bytes + start, step.consumed);
      queue->held -= step.consumed;
      if (step.outcome == BodyOutcome::Ended) {
        response.inBody = false;
        EndResponse(connection);
      }
      continue;
    }
    HeaderBlockEnd end = FindHeaderBlockEnd(queue->bytes + start, queue->held);
    if (end.length < 0) {
      break;
    }
    // Without the larger storage the head stays held unsigned, and the next
    // piece tries the signing again.
    if (!InsertSignature(queue, start, end.length)) {
      return 0;
    }
    TakeHead(connection, start, end);
    if (response.inBody && response.body.outcome == BodyOutcome::Ended) {
      response.inBody = false;
      EndResponse(connection);
    }
  }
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
  Record(connection, queue->bytes + queue->length - queue->held, queue->held);
  queue->held = 0;
}

}  // namespace inetproxy
