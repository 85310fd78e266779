#include "proxy/response_intake.h"

#include <cstring>
#include <limits>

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

constexpr std::int64_t LargestQueue = std::numeric_limits<std::int32_t>::max();

// Grows the client queue to exactly `size` bytes of storage.
bool ResizeClientQueue(Connection* connection, std::int64_t size) {
  auto* resized =
      static_cast<char*>(queueReallocate(connection->toClient, static_cast<std::size_t>(size)));
  if (resized == nullptr) {
    return false;
  }
  connection->toClient = resized;
  connection->toClientCapacity = static_cast<std::int32_t>(size);
  return true;
}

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
  // Room for the piece and one byte more, by exact fit.
  std::int64_t needed = std::int64_t{connection->toClientLength} + n + 1;
  if (needed > LargestQueue) {
    return 0;
  }
  if (connection->toClient == nullptr || connection->toClientCapacity < needed) {
    if (!ResizeClientQueue(connection, needed)) {
      return 0;
    }
  }

  // The recording takes the bytes exactly as they came, before the queue
  // and any signing touch them.
  if (connection->mode == Fetch && recordResponse != nullptr) {
    recordResponse(connection, data, n);
  }

  if (n > 0) {
    std::memcpy(connection->toClient + connection->toClientLength, data,
                static_cast<std::size_t>(n));
  }
  connection->toClientLength += n;
  if (connection->headerLength != 0) {
    return 1;
  }

  int h = FindSeparator(connection->toClient, connection->toClientLength);
  if (h < 0) {
    return 1;
  }
  std::int64_t signedLength = std::int64_t{connection->toClientLength} + SignatureLineLength;
  if (signedLength + 1 > LargestQueue) {
    return 0;
  }
  char digits[33];
  SignHeaderBlock(connection->toClient, h, digits);
  // Without the larger storage the piece stays queued unsigned, and the
  // next piece tries the signing again.
  if (!ResizeClientQueue(connection, signedLength + 1)) {
    return 0;
  }
  char* queue = connection->toClient;
  std::memmove(queue + h + SignatureLineLength, queue + h,
               static_cast<std::size_t>(connection->toClientLength - h));
  std::memcpy(queue + h, SignaturePrefix, SignaturePrefixLength);
  std::memcpy(queue + h + SignaturePrefixLength, digits, 32);
  connection->toClientLength = static_cast<std::int32_t>(signedLength);
  connection->headerLength = h + SignatureLineLength;
  return 1;
}

}  // namespace inetproxy
