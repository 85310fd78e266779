// HTTP/1.x message framing (RFC 9112): where a header block ends, what a
// request or response head says about its connection and about the length of
// its body, and where a body ends while its bytes pass in pieces of any size.
//
// Everything reads bytes and their count, never a socket, keeps no global
// state and allocates nothing. The parts of a head are reported as positions
// within the bytes given, so they are read in place. Lines end at CRLF only;
// field names compare whole and ignoring ASCII case ("X-Forwarded-Host:" is
// not "Host:"); values lose their surrounding spaces and tabs.
// Owns: nothing; a BodyTracker is a plain value owned by its caller.
// Threads: any thread; one BodyTracker is used by one thread at a time.
// Failures: every input, however malformed, gives a result and never reads
// outside the n bytes given (a negative n reads as 0): no separator yet is
// -1, a request head carries a verdict, a response head that cannot be
// trusted is read until close and flagged not reusable, and a body that
// breaks its framing reports Invalid, as described per operation.
#pragma once

#include <cstdint>

namespace inetproxy {

// A run of bytes inside the bytes a function was given.
struct TextSpan {
  int start = 0;
  int length = 0;
};

// Where a header block ends, the way the X-Sign signer finds it: at the first
// "\r\n\r\n", and only when there is none at the first "\r\r".
struct HeaderBlockEnd {
  int length = -1;          // bytes before the separator; -1 while there is none yet
  int separatorLength = 0;  // 4 for "\r\n\r\n", 2 for "\r\r", 0 while there is none
};
HeaderBlockEnd FindHeaderBlockEnd(const char* bytes, int n);

// The field lines of a header block are its lines after the first (the
// request or status line); a block ending in CRLF has no empty last line.

// Walks the lines of one field, one line per call. Offset 0 is always the
// start line, never a field line, so 0 marks a search not yet begun.
struct FieldSearch {
  int nextLine = 0;
};
// The value of the next field line that begins with `name` (zero-terminated)
// immediately followed by ':', ASCII case ignored, trimmed of spaces and tabs
// around it. False when no further line has that name.
bool NextFieldValue(const char* block, int n, const char* name, FieldSearch* search,
                    TextSpan* value);

// Walks the members of a comma-separated list field (RFC 9110 section 5.6.1)
// across every line of that field, one member per call.
struct ListSearch {
  FieldSearch lines;
  int restStart = 0;  // the part of the current line's value not yet walked
  int restEnd = 0;
};
// The next member, trimmed of spaces and tabs; empty members are skipped, as
// recipients must. Quotes get no special treatment: none of the fields read
// here carries a comma inside a quoted string that would change its meaning.
bool NextListMember(const char* block, int n, const char* name, ListSearch* search,
                    TextSpan* member);
// True when some member of the list field `name` equals `member`, ASCII case
// ignored (a Connection token, an Expect expectation, a transfer coding).
bool HasListMember(const char* block, int n, const char* name, const char* member);

enum class BodyKind : std::uint8_t {
  None,        // no body: the message ends with its header block
  Fixed,       // Content-Length bytes
  Chunked,     // chunked transfer coding, ended by its last chunk and trailers
  UntilClose,  // ends only when the sender closes the connection
};

enum class RequestVerdict : std::uint8_t {
  Framed,     // an HTTP/1.x request whose body is as `body` says
  Http09,     // a request line without a version: HTTP/0.9, which has no framing
  Refuse400,  // must be refused with 400 Bad Request; `refusal` says why
};

// Why a request is refused, checked in this order; the first that applies is
// reported.
enum class RequestRefusal : std::uint8_t {
  None,
  // A NUL byte anywhere in the request line or the header block (RFC 9110
  // section 5.5: a proxy passes bytes on unchanged, so it cannot replace it).
  NulByte,
  // A CR not followed by LF, or an LF not preceded by CR, in the request line
  // or the header block (RFC 9112 section 2.2): a recipient may take either
  // for a line end, so the server could read other lines than the proxy did;
  // and a proxy passes bytes on unchanged, so it cannot replace them.
  BareLineEnd,
  // A request line that is not "method SP target SP HTTP/d.d" (nor the
  // versionless HTTP/0.9 "method SP target"): an empty or non-token method,
  // an empty target, or anything else where the version belongs.
  MalformedRequestLine,
  // A field line without ':' (an empty line in the middle of the block too).
  LineWithoutColon,
  // Space or tab between the field name and ':' (RFC 9112 section 5.1), or a
  // line that starts with one: an obsolete line folding (section 5.2).
  SpaceBeforeColon,
  // Both Content-Length and Transfer-Encoding (RFC 9112 section 6.1).
  LengthWithTransferEncoding,
  // Transfer-Encoding whose final coding is not "chunked", or that names no
  // coding at all (RFC 9112 section 6.3).
  TransferCodingNotChunked,
  // A Content-Length member that is not all digits (an empty one included)
  // or passes int64.
  InvalidContentLength,
  // Content-Length members, on one line or several, of different values;
  // repeats of one value are accepted (RFC 9112 section 6.3).
  DifferingContentLength,
};

// A request's head, read from its header block (without the separator).
// Everything past `refusal` is meaningful only for a Framed verdict; the
// method and target are also set for Http09.
struct RequestHead {
  RequestVerdict verdict = RequestVerdict::Refuse400;
  RequestRefusal refusal = RequestRefusal::None;
  TextSpan method;
  TextSpan target;
  int versionMajor = 0;  // HTTP/0.9 for Http09
  int versionMinor = 0;
  bool closeToken = false;      // a "close" member of Connection
  bool keepAliveToken = false;  // a "keep-alive" member of Connection
  // The client's connection may carry another request after this one: HTTP/1.1
  // or later without "close", HTTP/1.0 only with "keep-alive" (RFC 9112
  // section 9.3).
  bool persistent = false;
  bool expectContinue = false;     // Expect: 100-continue
  BodyKind body = BodyKind::None;  // None, Fixed or Chunked (RFC 9112 section 6.3)
  std::int64_t contentLength = 0;  // for Fixed
};
RequestHead ParseRequestHead(const char* block, int n);

// A response's head, read from its header block (without the separator) and
// the method of the request it answers (case-sensitive, as methods are).
struct ResponseHead {
  // False when the status line is not "HTTP/d.d SP ddd" followed by SP or its
  // end, or the code is not within 100 to 599: the body is then UntilClose,
  // the connection not reusable, and every other field as initialised here.
  bool wellFormed = false;
  int versionMajor = 0;
  int versionMinor = 0;
  int statusCode = 0;
  bool closeToken = false;
  bool keepAliveToken = false;
  bool persistent = false;  // the same rule as for a request
  // 1xx other than 101: an interim response, the final one follows on the same
  // connection.
  bool interim = false;
  // 101, or a 2xx to CONNECT: after this head the connection carries no more
  // HTTP, so the body is UntilClose.
  bool leavesHttp = false;
  // Content-Length together with Transfer-Encoding, or an invalid or differing
  // Content-Length: the sender's framing cannot be trusted, so a response
  // with a body is read UntilClose, and the server connection must not be
  // reused even when the response has no body.
  bool framingFault = false;
  // The server connection may carry another request once this response has
  // ended: well formed, persistent, no framing fault, not UntilClose.
  bool reusable = false;
  // RFC 9112 section 6.3, in its order: UntilClose for 101 and a 2xx to
  // CONNECT (leavesHttp); None for a response to HEAD, other 1xx, 204 and 304;
  // UntilClose for a framing fault; Chunked when Transfer-Encoding's final
  // coding is chunked, UntilClose when it is another; Fixed for a valid
  // Content-Length; else UntilClose.
  BodyKind body = BodyKind::UntilClose;
  std::int64_t contentLength = 0;  // for Fixed
};
ResponseHead ParseResponseHead(const char* block, int n, const char* method, int methodLength);

// Bounds on the bytes of a chunked body that are not chunk data. The tracker
// keeps O(1) state whatever comes; these bound how long a peer can keep one
// message open with a line that never ends, and what any later stage that
// holds such a line, or the trailers, may need. A chunk-size line needs at
// most 16 digits and a short extension, and a trailer line is a header field
// line: 4 KiB is far beyond both. A whole trailer section fits within
// QueueLimit (proxy/connection.h), one queue's worth.
// Bytes before the CRLF of a chunk-size line:
inline constexpr int ChunkLineLimit = 4096;
// Bytes before the CRLF of one trailer line:
inline constexpr int TrailerLineLimit = 4096;
// Bytes after the last-chunk line up to the final CRLF, which is included:
inline constexpr int TrailerSectionLimit = 64000;

enum class BodyOutcome : std::uint8_t {
  Continues,  // more bytes belong to the message
  Ended,      // the message has ended; what follows belongs to the next one
  Invalid,    // the bytes break the framing; the tracker takes nothing more
};

// Where a chunked body's reading stands (RFC 9112 section 7.1).
enum class ChunkPhase : std::uint8_t {
  Size,            // chunk-size digits; lineLength counts them
  SpaceAfterSize,  // spaces or tabs after the digits, which only ';' may follow
  Extension,       // from ';' to the CR
  SizeLf,          // the LF of the chunk-size line
  Data,            // chunk data; `remaining` bytes to go
  DataCr,          // the CR after the chunk data
  DataLf,          // its LF
  TrailerStart,    // the start of a trailer line or of the final empty line
  Trailer,         // inside a trailer line
  TrailerLf,       // the LF of a trailer line
  FinalLf,         // the LF of the final empty line
};

// Follows one message body as its bytes pass; O(1) state, no allocation.
struct BodyTracker {
  BodyKind kind = BodyKind::None;
  BodyOutcome outcome = BodyOutcome::Ended;
  ChunkPhase phase = ChunkPhase::Size;
  // Fixed: bytes still to come. Chunked: the chunk size while its digits are
  // read, then the chunk data still to come.
  std::int64_t remaining = 0;
  std::int32_t lineLength = 0;     // bytes of the current chunk-size or trailer line
  std::int32_t trailerLength = 0;  // bytes of the trailer section so far
};

// A tracker at the start of a body. A Fixed length of 0 and None have ended
// already; a negative Fixed length, which no head gives, is Invalid.
BodyTracker StartBody(BodyKind kind, std::int64_t contentLength);

struct BodyStep {
  // Bytes at the front of the piece that belong to the message. When the
  // outcome is Invalid, the piece's byte at this offset is the first one that
  // broke the framing (offending bytes are not counted).
  int consumed = 0;
  BodyOutcome outcome = BodyOutcome::Continues;
};
// Takes the next n bytes of the stream. Once Ended or Invalid, every later
// piece gives 0 bytes and the same outcome.
BodyStep TrackBody(BodyTracker* tracker, const char* bytes, int n);

}  // namespace inetproxy
