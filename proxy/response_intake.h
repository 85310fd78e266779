// Response intake: the only way bytes meant for a client enter its queue.
// Each piece is queued and framed (RFC 9112 section 6): every header block,
// interim 1xx ones included, gets the "X-Sign" line in front of its
// separator once it is complete, and each response ends where its framing
// says, so that the next one is recorded and signed on its own. Bytes are
// recorded (Fetch mode) exactly as they came, as their framing is known.
//
// The inserted line is "\r\nX-Sign: " and 32 lowercase hex digits of
// MD5(header block + "\r\nX-Sign: " + signing key); it is the last line of
// the header block. The key itself never appears in any output. A head still
// incomplete is held (ByteQueue::held): no relay sends it unsigned.
// Owns: nothing beyond the connection's queue.
// Threads: only the thread that owns the connection.
// Failures: 0 when the queue cannot grow (nothing recorded or queued), or
// when memory for the signing cannot be had (the head stays held and
// unsigned, and signing is tried again on the next piece).
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "proxy/connection.h"

namespace inetproxy {

// Bytes inserted into a signed header block: "\r\nX-Sign: " and 32 digits.
inline constexpr int SignatureLineLength = 42;

int AppendResponse(Connection* connection, const char* data, int n);
// Frames what is held in the client queue; AppendResponse's result.
int FrameResponses(Connection* connection);
// Records the held bytes, whose framing will never be known (the server
// closed, or the queue filled without a head), and releases them for the
// flush.
void RecordHeldBytes(Connection* connection);

// The 32-digit signature of a header block of h bytes with the current
// signing key, written into out[0..32] with a terminating zero.
void SignHeaderBlock(const char* headerBlock, int h, char out[33]);

// Writes pieces, one after another, to the connection's Recording
// (WriteRecordingPieces); at most platform::WritePieceLimit of them.
std::int64_t RecordResponsePieces(Connection* connection, const platform::WritePiece* pieces,
                                  int count);

// Where AppendResponse records in Fetch mode (the connection's
// ProxyContext::recordResponse): the bytes of one framing pass, in order, in
// as few pieces as their places in the queue allow (bytes that lie side by
// side form one piece).
using RecordFunction = std::int64_t (*)(Connection* connection, const platform::WritePiece* pieces,
                                        int count);

}  // namespace inetproxy
