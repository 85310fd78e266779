#include "proxy/response_intake.h"

#include <cstring>

#include "digest/md5.h"
#include "proxy/request_parser.h"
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

// The offset of the separator that ends the header block, or -1 while the
// queue holds none: the first "\r\n\r\n", and only without one the first "\r\r".
int FindSeparator(const char* queue, int length) {
  int found = FindBytes(queue, "\r\n\r\n", length);
  return found >= 0 ? found : FindBytes(queue, "\r\r", length);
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

int AppendResponse(Connection* connection, const char* data, int n) {
  if (n < 0) {
    return 0;
  }
  ByteQueue* queue = &connection->toClient;
  // Room for the piece and one byte more, by exact fit.
  if (!ReserveQueue(queue, std::int64_t{queue->length} + n + 1)) {
    return 0;
  }

  // The recording takes the bytes exactly as they came, before the queue
  // and any signing touch them.
  if (connection->mode == Fetch && recordResponse != nullptr) {
    recordResponse(connection, data, n);
  }

  // The room is there: the append cannot fail.
  AppendToQueue(queue, data, n);
  if (connection->headerLength != 0) {
    return 1;
  }

  int h = FindSeparator(queue->bytes, queue->length);
  if (h < 0) {
    return 1;
  }
  std::int64_t signedLength = std::int64_t{queue->length} + SignatureLineLength;
  // Without the larger storage the piece stays queued unsigned, and the
  // next piece tries the signing again.
  if (!ResizeQueue(queue, signedLength + 1)) {
    return 0;
  }
  char digits[33];
  SignHeaderBlock(queue->bytes, h, digits);
  char* bytes = queue->bytes;
  std::memmove(bytes + h + SignatureLineLength, bytes + h,
               static_cast<std::size_t>(queue->length - h));
  std::memcpy(bytes + h, SignaturePrefix, SignaturePrefixLength);
  std::memcpy(bytes + h + SignaturePrefixLength, digits, 32);
  queue->length = static_cast<std::int32_t>(signedLength);
  connection->headerLength = h + SignatureLineLength;
  return 1;
}

}  // namespace inetproxy
