// Feeds responses, cut into pieces chosen by the input, through
// AppendResponse, with queue growth failing where the input says so, and
// checks after every piece that the queue begins with the accepted bytes,
// the first "X-Sign" line placed where a plain reference search finds the
// separator, and that headerLength agrees; at the end, that the queue is
// what the same bytes give when taken in one piece (the framing of later
// responses does not depend on the cuts or the failures). In Fetch mode a
// request is open, and as in the fetch relay no piece is fed once its
// response has ended: what came behind the end is dropped.
//
// Input: one control byte (bit 0: Fetch mode with a recorder that keeps
// nothing, else Replay; bits 1-7: seed of the cuts and failures), then the
// response bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "digest/md5.h"
#include "proxy/connection.h"
#include "proxy/proxy_context.h"
#include "proxy/response_intake.h"
#include "proxy/signing_key.h"

namespace {

using namespace inetproxy;

constexpr char Key[] = "fuzz-key-01";

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A small generator seeded by the input, so that every run of an input
// takes the same cuts and failures.
std::uint32_t randomState = 1;
std::uint32_t NextRandom() {
  randomState = randomState * 1103515245u + 12345u;
  return randomState >> 16;
}

void* SometimesRefuse(void* memory, std::size_t size) {
  if (NextRandom() % 8 == 0) {
    return nullptr;
  }
  return std::realloc(memory, size);
}

std::int64_t RecordNothing(Connection*, const platform::WritePiece* pieces, int count) {
  std::int64_t n = 0;
  for (int i = 0; i < count; ++i) n += static_cast<std::int64_t>(pieces[i].size);
  return n;
}

// Where the intake must have split the bytes it had when it signed.
std::size_t ReferenceSeparator(std::string_view queued) {
  std::size_t found = queued.find("\r\n\r\n");
  return found != std::string_view::npos ? found : queued.find("\r\r");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetSigningKeyForTesting(Key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 200000) {
    return 0;
  }
  std::uint8_t control = data[0];
  std::string_view response(reinterpret_cast<const char*>(data + 1), size - 1);
  randomState = control >> 1;

  ProxyContext context;
  context.recordResponse = RecordNothing;
  Connection connection;
  InitConnection(&connection, (control & 1u) != 0 ? Fetch : Replay, &context);
  connection.responseOpen = connection.mode == Fetch;
  std::string accepted;  // the bytes AppendResponse took in, in order
  std::size_t signedAt = std::string_view::npos;
  std::string signatureLine;

  std::size_t offset = 0;
  while (offset < response.size() && (connection.mode != Fetch || connection.responseOpen)) {
    std::size_t piece = 1 + NextRandom() % 64;
    if (NextRandom() % 4 == 0) {
      piece = response.size() - offset;
    }
    piece = std::min(piece, response.size() - offset);
    std::int32_t lengthBefore = connection.toClient.length;

    connection.toClient.reallocate = SometimesRefuse;
    int result = AppendResponse(&connection, response.data() + offset, static_cast<int>(piece));
    connection.toClient.reallocate = std::realloc;

    std::int32_t lengthAfter = connection.toClient.length;
    Check(result == 0 || result == 1);
    // A piece is left out only when the queue could not grow for it, which
    // returns 0 with the queue as it was. A piece that was taken may still
    // leave the length as it was: the signature line the head gained can
    // equal what was dropped behind a fetched response's end.
    if (result == 1 || lengthAfter != lengthBefore) {
      accepted.append(response.substr(offset, piece));
    }
    offset += piece;

    bool wasSigned = signedAt != std::string_view::npos;
    if (!wasSigned && connection.headerLength != 0) {
      // The result may still be 0: a later head of the same piece may have
      // lacked the storage for its own line.
      signedAt = ReferenceSeparator(accepted);
      Check(signedAt != std::string_view::npos);
      // The last block signed in this piece; the first one is checked in the
      // queue below.
      Check(connection.headerLength >= SignatureLineLength);
      // Exact fit, but for the room of bytes dropped behind a fetched
      // response's end.
      Check(connection.toClient.capacity == connection.toClient.length + 1 ||
            (connection.mode == Fetch && !connection.responseOpen));
      std::string digested = accepted.substr(0, signedAt) + "\r\nX-Sign: " + Key;
      signatureLine = "\r\nX-Sign: " + DigestHex(digested.data(), digested.size());
    }
    if (signedAt == std::string_view::npos) {
      Check(connection.headerLength == 0);
      // Unsigned only while no separator is there, or while the signing's
      // own storage could not be had (result 0).
      Check(ReferenceSeparator(accepted) == std::string_view::npos || result == 0);
    }

    std::string expected = accepted;
    if (signedAt != std::string_view::npos) {
      expected.insert(signedAt, signatureLine);
      // Later heads get lines of their own; up to the first one's end the
      // queue is as the reference says.
      expected.resize(std::min(expected.size(), signedAt + SignatureLineLength));
    } else {
      Check(connection.toClient.length == static_cast<std::int32_t>(expected.size()));
    }
    Check(connection.toClient.length >= static_cast<std::int32_t>(expected.size()));
    Check(connection.toClient.capacity >= connection.toClient.length + 1 ||
          connection.toClient.bytes == nullptr);
    Check(expected.empty() ||
          std::string_view(connection.toClient.bytes, expected.size()) == expected);
  }

  // A signing whose storage failed on the last piece is tried again, as the
  // next piece would.
  Check(FrameResponses(&connection) == 1);
  Connection whole;
  InitConnection(&whole, connection.mode, &context);
  whole.responseOpen = whole.mode == Fetch;
  if (!accepted.empty()) {
    Check(AppendResponse(&whole, accepted.data(), static_cast<int>(accepted.size())) == 1);
  }
  // Only the CR CR fallback depends on the cuts: it is taken when no CRLF
  // CRLF has arrived yet, though one may come later.
  if (accepted.find("\r\r") == std::string::npos) {
    Check(whole.toClient.length == connection.toClient.length);
    Check(whole.toClient.held == connection.toClient.held);
    Check(whole.toClient.length == 0 ||
          std::memcmp(whole.toClient.bytes, connection.toClient.bytes,
                      static_cast<std::size_t>(whole.toClient.length)) == 0);
  }
  DestroyConnection(&whole);
  // The key never shows in what would be sent.
  if (connection.toClient.bytes != nullptr && accepted.find(Key) == std::string::npos) {
    std::string_view queue(connection.toClient.bytes,
                           static_cast<std::size_t>(connection.toClient.length));
    Check(queue.find(Key) == std::string_view::npos);
  }
  DestroyConnection(&connection);
  return 0;
}
