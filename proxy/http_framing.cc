/*
 * Works out from raw HTTP bytes where a message's head ends and how its body is delimited, then
 * counts body bytes until that end. A caller finds the head with FindHeaderBlockEnd, has
 * ParseRequestHead or ParseResponseHead choose a BodyKind from it, and passes kind and length to
 * StartBody; TrackBody then advances the resulting tracker piece by piece. Parsed parts are
 * offsets into the caller's block, so they mean something only beside those bytes. What must
 * survive between calls lives in the tracker and search structs the caller holds. Ambiguous
 * lengths are refused in a request, while in a response they make the body run until close or bar
 * the connection's reuse.
 */
#include "proxy/http_framing.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "proxy/request_parser.h"

namespace inetproxy {
namespace {

// The ceiling for decimal and hex lengths. Both readers compare against it before multiplying,
// because signed overflow would be undefined behaviour.
constexpr std::int64_t LargestLength = std::numeric_limits<std::int64_t>::max();

// Folds A to Z only, whatever the locale; bytes above 127 come back unchanged, as values that are
// not negative.
unsigned char AsciiLower(char byte) {
  auto c = static_cast<unsigned char>(byte);
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool IsSpaceOrTab(char byte) {
  return byte == ' ' || byte == '\t';
}

bool IsDigit(char byte) {
  return byte >= '0' && byte <= '9';
}

// The value of a hex digit, or -1.
int HexValue(char byte) {
  if (IsDigit(byte)) {
    return byte - '0';
  }
  unsigned char lower = AsciiLower(byte);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// A tchar of RFC 9110 section 5.6.2: what a method or field name is made of.
bool IsTokenByte(char byte) {
  unsigned char lower = AsciiLower(byte);
  // strchr also finds a string's terminating NUL, so without the explicit test a NUL byte would
  // count as a token byte.
  return IsDigit(byte) || (lower >= 'a' && lower <= 'z') ||
         (byte != '\0' && std::strchr("!#$%&'*+-.^_`|~", byte) != nullptr);
}

// `bytes` need not be NUL-terminated. The lengths must agree before the loop starts, so neither
// side is read past its end.
bool EqualsIgnoringCase(const char* bytes, int length, const char* text) {
  std::size_t textLength = std::strlen(text);
  if (textLength != static_cast<std::size_t>(length)) {
    return false;
  }
  for (int i = 0; i < length; ++i) {
    if (AsciiLower(bytes[i]) != AsciiLower(text[i])) {
      return false;
    }
  }
  return true;
}

// Case matters here, as it does for method names. The length test comes first, so memcmp stays
// within both texts and an empty method is never read.
bool Equals(const char* bytes, int length, const char* text) {
  return std::strlen(text) == static_cast<std::size_t>(length) &&
         std::memcmp(bytes, text, static_cast<std::size_t>(length)) == 0;
}

// The end of the line that starts at `from`: the offset of the CR of its
// CRLF, or n when it has none. A lone CR belongs to the line.
int LineEnd(const char* bytes, int from, int n) {
  for (int at = from; at < n;) {
    const void* cr = std::memchr(bytes + at, '\r', static_cast<std::size_t>(n - at));
    if (cr == nullptr) {
      return n;
    }
    int found = static_cast<int>(static_cast<const char*>(cr) - bytes);
    // A CR in the last position has no LF yet, so it does not end a line. In "ab\rc\r\n" the CR at
    // 2 is passed over and the result is 4.
    if (found + 1 < n && bytes[found + 1] == '\n') {
      return found;
    }
    at = found + 1;
  }
  return n;
}

// Where the line after the one ending at `lineEnd` starts.
int NextLineStart(int lineEnd, int n) {
  // LineEnd returns less than n only when both CR and LF lie inside the block, so adding 2 can
  // reach n but not pass it.
  return lineEnd < n ? lineEnd + 2 : n;
}

// Takes the half-open range from start to end. A range of nothing but blanks gives length 0, which
// callers treat as an empty member or value.
TextSpan Trimmed(const char* bytes, int start, int end) {
  while (start < end && IsSpaceOrTab(bytes[start])) {
    ++start;
  }
  while (end > start && IsSpaceOrTab(bytes[end - 1])) {
    --end;
  }
  return TextSpan{start, end - start};
}

// Reads 1*DIGIT into *value; false for anything else or a value past int64.
bool ReadDecimal(const char* bytes, TextSpan span, std::int64_t* value) {
  if (span.length == 0) {
    return false;
  }
  std::int64_t read = 0;
  for (int i = span.start; i < span.start + span.length; ++i) {
    if (!IsDigit(bytes[i])) {
      return false;
    }
    int digit = bytes[i] - '0';
    // Asks whether read * 10 + digit would still fit, without computing it. With read at
    // 922337203685477580, a 7 is accepted and gives the largest int64; an 8 lowers the bound to
    // ...579 and is refused. *value is written only on success.
    if (read > (LargestLength - digit) / 10) {
      return false;
    }
    read = read * 10 + digit;
  }
  *value = read;
  return true;
}

// "HTTP/" DIGIT "." DIGIT, exactly (RFC 9112 section 2.3).
bool ReadVersion(const char* bytes, TextSpan span, int* major, int* minor) {
  const char* v = bytes + span.start;
  // The length is tested first, which keeps v[5] to v[7] inside the span. "HTTP/1.10" has nine
  // bytes and fails here.
  if (span.length != 8 || std::memcmp(v, "HTTP/", 5) != 0 || !IsDigit(v[5]) || v[6] != '.' ||
      !IsDigit(v[7])) {
    return false;
  }
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

// A close token wins over keep-alive when both are present. Without either, 1.1 and later persist
// and 1.0 does not.
bool IsPersistent(int major, int minor, bool close, bool keepAlive) {
  if (close) {
    return false;
  }
  return major > 1 || (major == 1 && minor >= 1) || keepAlive;
}

// What Content-Length and Transfer-Encoding say, before a request or a
// response decides what to make of it.
struct LengthFields {
  bool hasLength = false;
  bool lengthInvalid = false;  // a member not all digits, or past int64
  // Set when two valid members disagree; "5, 5" leaves it false.
  bool lengthDiffers = false;
  // The first valid member's value; it stays 0 when there is none, so the flags must be looked at
  // before it is used.
  std::int64_t length = 0;
  bool hasTransferEncoding = false;
  // Whether the last coding named is chunked: true for "gzip, chunked", false for "chunked, gzip".
  bool chunkedFinal = false;
};

// Gathers facts and judges nothing, since requests and responses react differently to the same
// fault.
LengthFields ReadLengthFields(const char* block, int n) {
  LengthFields fields;
  // Each Content-Length member counts, the empty ones too: unlike a list
  // field, "5," is not the value 5.
  FieldSearch lengths;
  TextSpan value;
  bool haveLength = false;  // a valid member has been read into fields.length
  while (NextFieldValue(block, n, "Content-Length", &lengths, &value)) {
    int end = value.start + value.length;
    // The bound includes `end` so that an empty last member still gets its turn. For "5," at
    // offset 0, the first pass reads 5 and sets `at` to 2, which equals `end`; the second pass
    // reads an empty member and marks the length invalid.
    for (int at = value.start; at <= end;) {
      const void* comma = std::memchr(block + at, ',', static_cast<std::size_t>(end - at));
      int memberEnd =
          comma != nullptr ? static_cast<int>(static_cast<const char*>(comma) - block) : end;
      std::int64_t length = 0;
      if (!ReadDecimal(block, Trimmed(block, at, memberEnd), &length)) {
        fields.lengthInvalid = true;
      } else if (!haveLength) {
        fields.length = length;
        haveLength = true;
      } else if (length != fields.length) {
        fields.lengthDiffers = true;
      }
      fields.hasLength = true;
      at = memberEnd + 1;
    }
  }
  FieldSearch encodings;
  // Presence is asked of the lines rather than the list, because the list search skips empty
  // members. An empty Transfer-Encoding thus counts as present but not as chunked.
  fields.hasTransferEncoding = NextFieldValue(block, n, "Transfer-Encoding", &encodings, &value);
  ListSearch codings;
  TextSpan coding;
  while (NextListMember(block, n, "Transfer-Encoding", &codings, &coding)) {
    // Overwritten for each member across all the field's lines, so the last one decides.
    fields.chunkedFinal = EqualsIgnoringCase(block + coding.start, coding.length, "chunked");
  }
  return fields;
}

// The request line's parts; false when it is malformed. *http09 for a
// line without a version.
bool ReadRequestLine(const char* block, int lineEnd, RequestHead* head, bool* http09) {
  // Splits at the first two single spaces. A doubled space after the method makes the target
  // empty, and a third space makes the version span the wrong length, so both fail. Parts read
  // before a failure stay in *head.
  if (lineEnd == 0) {
    return false;
  }
  const void* blank = std::memchr(block, ' ', static_cast<std::size_t>(lineEnd));
  if (blank == nullptr) {
    return false;
  }
  int firstBlank = static_cast<int>(static_cast<const char*>(blank) - block);
  head->method = TextSpan{0, firstBlank};
  if (firstBlank == 0) {
    return false;
  }
  for (int i = 0; i < firstBlank; ++i) {
    if (!IsTokenByte(block[i])) {
      return false;
    }
  }
  int targetStart = firstBlank + 1;
  blank = std::memchr(block + targetStart, ' ', static_cast<std::size_t>(lineEnd - targetStart));
  int secondBlank =
      blank != nullptr ? static_cast<int>(static_cast<const char*>(blank) - block) : lineEnd;
  head->target = TextSpan{targetStart, secondBlank - targetStart};
  if (head->target.length == 0) {
    return false;
  }
  if (blank == nullptr) {
    *http09 = true;
    head->versionMajor = 0;
    head->versionMinor = 9;
    return true;
  }
  return ReadVersion(block, TextSpan{secondBlank + 1, lineEnd - secondBlank - 1},
                     &head->versionMajor, &head->versionMinor);
}

// The first fault of the field lines, or None.
RequestRefusal CheckFieldLines(const char* block, int firstLineEnd, int n) {
  // The block must stop before the blank line that closes the head: an empty line has no colon and
  // would be refused here. One CRLF after the last field does no harm.
  for (int at = NextLineStart(firstLineEnd, n); at < n;) {
    int end = LineEnd(block, at, n);
    const void* colon = std::memchr(block + at, ':', static_cast<std::size_t>(end - at));
    if (colon == nullptr) {
      return RequestRefusal::LineWithoutColon;
    }
    int nameEnd = static_cast<int>(static_cast<const char*>(colon) - block);
    // The whole name is searched, so a continuation line that starts with a blank is refused too,
    // even when it contains a colon.
    for (int i = at; i < nameEnd; ++i) {
      if (IsSpaceOrTab(block[i])) {
        return RequestRefusal::SpaceBeforeColon;
      }
    }
    at = NextLineStart(end, n);
  }
  return RequestRefusal::None;
}

// True when some CR is not followed by LF or some LF not preceded by CR.
bool HasBareLineEnd(const char* block, int n) {
  // Once this has returned false, LineEnd splits the block at every CR and LF in it, and no line
  // holds a stray one.
  for (int i = 0; i < n; ++i) {
    if (block[i] == '\r' && (i + 1 == n || block[i + 1] != '\n')) {
      return true;
    }
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) {
      return true;
    }
  }
  return false;
}

// The head is passed by value and returned with what was already read, such as the method and
// target, beside the refusal.
RequestHead Refused(RequestHead head, RequestRefusal refusal) {
  head.verdict = RequestVerdict::Refuse400;
  head.refusal = refusal;
  return head;
}

// One byte of a chunked body outside chunk data; false when it breaks the
// framing. The caller has already counted neither the byte nor any limit.
bool TakeChunkByte(BodyTracker* tracker, char byte) {
  // CR and LF do not count towards a line's limit, so a size line of exactly ChunkLineLimit bytes
  // can still be ended.
  bool lineByte = byte != '\r' && byte != '\n';
  switch (tracker->phase) {
    case ChunkPhase::Size:
    case ChunkPhase::SpaceAfterSize:
    case ChunkPhase::Extension:
      if (lineByte && tracker->lineLength == ChunkLineLimit) {
        return false;
      }
      break;
    case ChunkPhase::TrailerStart:
    case ChunkPhase::Trailer:
    case ChunkPhase::TrailerLf:
    case ChunkPhase::FinalLf:
      // The trailer limit covers the whole section, line ends and the closing CRLF included, so
      // many short lines cannot outgrow it.
      if (tracker->trailerLength == TrailerSectionLimit) {
        return false;
      }
      ++tracker->trailerLength;
      break;
    default:
      break;
  }

  switch (tracker->phase) {
    case ChunkPhase::Size: {
      int digit = HexValue(byte);
      if (digit >= 0) {
        // The hex form of the overflow test in ReadDecimal. For 8 followed by fifteen zeros, the
        // first fifteen digits fit and the sixteenth is refused. In "1A", remaining goes from 1 to
        // 1 * 16 + 10 = 26.
        if (tracker->remaining > (LargestLength - digit) / 16) {
          return false;
        }
        tracker->remaining = tracker->remaining * 16 + digit;
        ++tracker->lineLength;
        return true;
      }
      // At least one digit before anything else.
      if (tracker->lineLength == 0) {
        return false;
      }
      if (byte == '\r') {
        tracker->phase = ChunkPhase::SizeLf;
        return true;
      }
      if (byte == ';') {
        tracker->phase = ChunkPhase::Extension;
      } else if (IsSpaceOrTab(byte)) {
        // RFC 9112 section 7.1.1 lets BWS precede the ';' of an extension.
        tracker->phase = ChunkPhase::SpaceAfterSize;
      } else {
        return false;
      }
      ++tracker->lineLength;
      return true;
    }
    case ChunkPhase::SpaceAfterSize:
      // Blanks after the size must lead to a ';'. Another digit, as in "5 3", or a CR straight
      // after the blank breaks the framing.
      if (byte == ';') {
        tracker->phase = ChunkPhase::Extension;
      } else if (!IsSpaceOrTab(byte)) {
        return false;
      }
      ++tracker->lineLength;
      return true;
    case ChunkPhase::Extension:
      // Whatever the extension says, only a CRLF ends it.
      if (byte == '\n') {
        return false;
      }
      if (byte == '\r') {
        tracker->phase = ChunkPhase::SizeLf;
      } else {
        ++tracker->lineLength;
      }
      return true;
    case ChunkPhase::SizeLf:
      if (byte != '\n') {
        return false;
      }
      tracker->lineLength = 0;
      // A size of zero marks the last chunk, with no data and no CRLF after it, so the trailer
      // section follows directly.
      tracker->phase = tracker->remaining == 0 ? ChunkPhase::TrailerStart : ChunkPhase::Data;
      return true;
    case ChunkPhase::Data:
      // TrackChunked consumes chunk data itself and does not call this function in that phase.
      return false;
    case ChunkPhase::DataCr:
      if (byte != '\r') {
        return false;
      }
      tracker->phase = ChunkPhase::DataLf;
      return true;
    case ChunkPhase::DataLf:
      if (byte != '\n') {
        return false;
      }
      // remaining is already 0, because the data phase ends only then, and lineLength was cleared
      // at the size line's LF. The next size therefore starts from zero without a reset here.
      tracker->phase = ChunkPhase::Size;
      return true;
    case ChunkPhase::TrailerStart:
      if (byte == '\n') {
        return false;
      }
      // A CR as a line's first byte means the line is empty, which ends the section; any byte but
      // CR or LF opens a trailer field and counts as its first.
      if (byte == '\r') {
        tracker->phase = ChunkPhase::FinalLf;
      } else {
        tracker->phase = ChunkPhase::Trailer;
        tracker->lineLength = 1;
      }
      return true;
    case ChunkPhase::Trailer:
      if (byte == '\n' || (lineByte && tracker->lineLength == TrailerLineLimit)) {
        return false;
      }
      if (byte == '\r') {
        tracker->phase = ChunkPhase::TrailerLf;
      } else {
        ++tracker->lineLength;
      }
      return true;
    case ChunkPhase::TrailerLf:
      if (byte != '\n') {
        return false;
      }
      tracker->phase = ChunkPhase::TrailerStart;
      tracker->lineLength = 0;
      return true;
    case ChunkPhase::FinalLf:
      if (byte != '\n') {
        return false;
      }
      // The one place where a chunked body ends. The outcome stops TrackChunked, so bytes after
      // this LF are left for the next message.
      tracker->outcome = BodyOutcome::Ended;
      return true;
  }
  return false;
}

// Returns how many bytes belong to the body. "5\r\nhello\r\n0\r\n\r\n" takes 15 and ends, however
// it was split between calls. On a break, the count stops at the offending byte and excludes it.
BodyStep TrackChunked(BodyTracker* tracker, const char* bytes, int n) {
  int at = 0;
  while (at < n && tracker->outcome == BodyOutcome::Continues) {
    if (tracker->phase == ChunkPhase::Data) {
      // Chunk data passes in bulk: only its count matters.
      std::int64_t take = tracker->remaining < n - at ? tracker->remaining : n - at;
      at += static_cast<int>(take);
      tracker->remaining -= take;
      if (tracker->remaining == 0) {
        tracker->phase = ChunkPhase::DataCr;
      }
      // The data may have ended exactly with this piece, so the loop condition must be checked
      // again before a CR is read.
      continue;
    }
    if (!TakeChunkByte(tracker, bytes[at])) {
      tracker->outcome = BodyOutcome::Invalid;
      break;
    }
    ++at;
  }
  return BodyStep{at, tracker->outcome};
}

}  // namespace

// The CRLF form is sought through all n bytes first, so it wins even over a "\r\r" that stands
// earlier. The second number is the terminator's length, which a caller adds to the offset to
// reach the body.
HeaderBlockEnd FindHeaderBlockEnd(const char* bytes, int n) {
  int found = FindBytes(bytes, "\r\n\r\n", n);
  if (found >= 0) {
    return HeaderBlockEnd{found, 4};
  }
  found = FindBytes(bytes, "\r\r", n);
  if (found >= 0) {
    return HeaderBlockEnd{found, 2};
  }
  return HeaderBlockEnd{};
}

bool NextFieldValue(const char* block, int n, const char* name, FieldSearch* search,
                    TextSpan* value) {
  // A position of 0 or less means a new search, which begins after the start line. Later calls
  // resume at the saved line, so block, n and name must stay the same throughout one search.
  int at = search->nextLine;
  if (at <= 0) {
    at = NextLineStart(LineEnd(block, 0, n), n);
  }
  std::size_t nameLength = std::strlen(name);
  while (at < n) {
    int end = LineEnd(block, at, n);
    int next = NextLineStart(end, n);
    // The strict comparison leaves room for the colon inside the line. The name must be followed
    // by it at once: "Content-Length-X: 5" and "Content-Length : 5" do not match Content-Length.
    if (nameLength < static_cast<std::size_t>(end - at)) {
      int colon = at + static_cast<int>(nameLength);
      if (block[colon] == ':' && EqualsIgnoringCase(block + at, colon - at, name)) {
        *value = Trimmed(block, colon + 1, end);
        search->nextLine = next;
        return true;
      }
    }
    at = next;
  }
  search->nextLine = at;
  return false;
}

bool NextListMember(const char* block, int n, const char* name, ListSearch* search,
                    TextSpan* member) {
  for (;;) {
    // restStart and restEnd bound the unread part of the current line's value. When it is used up,
    // the next line of the same name is fetched, so repeated fields read as one list: "a,,b" and
    // then "c" give a, b and c.
    while (search->restStart < search->restEnd) {
      int start = search->restStart;
      const void* comma =
          std::memchr(block + start, ',', static_cast<std::size_t>(search->restEnd - start));
      int end = comma != nullptr ? static_cast<int>(static_cast<const char*>(comma) - block)
                                 : search->restEnd;
      search->restStart = comma != nullptr ? end + 1 : end;
      *member = Trimmed(block, start, end);
      if (member->length > 0) {
        return true;
      }
    }
    TextSpan value;
    if (!NextFieldValue(block, n, name, &search->lines, &value)) {
      return false;
    }
    search->restStart = value.start;
    search->restEnd = value.start + value.length;
  }
}

// Compares whole members without regard to case, with a new search on each call.
bool HasListMember(const char* block, int n, const char* name, const char* member) {
  ListSearch search;
  TextSpan found;
  while (NextListMember(block, n, name, &search, &found)) {
    if (EqualsIgnoringCase(block + found.start, found.length, member)) {
      return true;
    }
  }
  return false;
}

RequestHead ParseRequestHead(const char* block, int n) {
  RequestHead head;
  n = n > 0 ? n : 0;
  // Byte-level faults are checked before any parsing, since the later steps split lines by CRLF
  // alone. Only the first fault in this order is reported.
  if (n > 0 && std::memchr(block, '\0', static_cast<std::size_t>(n)) != nullptr) {
    return Refused(head, RequestRefusal::NulByte);
  }
  if (HasBareLineEnd(block, n)) {
    return Refused(head, RequestRefusal::BareLineEnd);
  }
  int lineEnd = LineEnd(block, 0, n);
  bool http09 = false;
  if (!ReadRequestLine(block, lineEnd, &head, &http09)) {
    return Refused(head, RequestRefusal::MalformedRequestLine);
  }
  // Returns before field lines are looked at, so no body framing or persistence is derived for
  // such a request.
  if (http09) {
    head.verdict = RequestVerdict::Http09;
    return head;
  }
  RequestRefusal lineFault = CheckFieldLines(block, lineEnd, n);
  if (lineFault != RequestRefusal::None) {
    return Refused(head, lineFault);
  }

  LengthFields lengths = ReadLengthFields(block, n);
  // Checked ahead of the value tests: a request with both fields is refused for the conflict even
  // when its length is malformed as well.
  if (lengths.hasLength && lengths.hasTransferEncoding) {
    return Refused(head, RequestRefusal::LengthWithTransferEncoding);
  }
  if (lengths.hasTransferEncoding && !lengths.chunkedFinal) {
    return Refused(head, RequestRefusal::TransferCodingNotChunked);
  }
  if (lengths.lengthInvalid) {
    return Refused(head, RequestRefusal::InvalidContentLength);
  }
  if (lengths.lengthDiffers) {
    return Refused(head, RequestRefusal::DifferingContentLength);
  }

  head.verdict = RequestVerdict::Framed;
  head.closeToken = HasListMember(block, n, "Connection", "close");
  head.keepAliveToken = HasListMember(block, n, "Connection", "keep-alive");
  head.persistent =
      IsPersistent(head.versionMajor, head.versionMinor, head.closeToken, head.keepAliveToken);
  head.expectContinue = HasListMember(block, n, "Expect", "100-continue");
  if (lengths.hasTransferEncoding) {
    head.body = BodyKind::Chunked;
  } else if (lengths.hasLength) {
    // A request without either has no body (RFC 9112 section 6.3, rule 7).
    head.body = BodyKind::Fixed;
    head.contentLength = lengths.length;
  }
  return head;
}

ResponseHead ParseResponseHead(const char* block, int n, const char* method, int methodLength) {
  ResponseHead head;
  n = n > 0 ? n : 0;
  int lineEnd = LineEnd(block, 0, n);
  // "HTTP/d.d" SP 3DIGIT, then SP and a reason phrase or the end of the line:
  // some servers drop the SP before an empty reason.
  if (lineEnd < 12 || !ReadVersion(block, TextSpan{0, 8}, &head.versionMajor, &head.versionMinor) ||
      block[8] != ' ' || !IsDigit(block[9]) || !IsDigit(block[10]) || !IsDigit(block[11]) ||
      (lineEnd > 12 && block[12] != ' ')) {
    // A new head is returned so that a version already read does not appear in a result that is
    // not well formed.
    return ResponseHead{};
  }
  head.statusCode = (block[9] - '0') * 100 + (block[10] - '0') * 10 + (block[11] - '0');
  // Only 100 to 599 are status codes (RFC 9110 section 15); outside them not
  // even the class, which decides whether a body may follow, is known.
  if (head.statusCode < 100 || head.statusCode > 599) {
    return ResponseHead{};
  }
  head.wellFormed = true;
  head.closeToken = HasListMember(block, n, "Connection", "close");
  head.keepAliveToken = HasListMember(block, n, "Connection", "keep-alive");
  head.persistent =
      IsPersistent(head.versionMajor, head.versionMinor, head.closeToken, head.keepAliveToken);

  methodLength = methodLength > 0 ? methodLength : 0;
  int code = head.statusCode;
  // 101 is left out because no further response follows it; the connection leaves HTTP instead.
  head.interim = code >= 100 && code < 200 && code != 101;
  head.leavesHttp =
      code == 101 || (code >= 200 && code < 300 && Equals(method, methodLength, "CONNECT"));

  LengthFields lengths = ReadLengthFields(block, n);
  // Recorded rather than refused: the response can still be delivered, but the fault bars reuse of
  // the connection below, even when the body is None.
  head.framingFault = (lengths.hasLength && lengths.hasTransferEncoding) || lengths.lengthInvalid ||
                      lengths.lengthDiffers;
  // The message of a 101 or of a 2xx to CONNECT ends with its head, but what
  // follows is no HTTP message: relaying it until close needs no flag read.
  if (head.leavesHttp) {
    head.body = BodyKind::UntilClose;
  } else if (Equals(method, methodLength, "HEAD") || head.interim || code == 204 || code == 304) {
    // These have no body whatever their fields say: a HEAD answer with Content-Length 500 must not
    // make the relay wait for 500 bytes. The test therefore precedes those on length.
    head.body = BodyKind::None;
  } else if (head.framingFault) {
    head.body = BodyKind::UntilClose;
  } else if (lengths.hasTransferEncoding) {
    // If chunked is not the last coding, nothing in the bytes marks the end, so only the close
    // does.
    head.body = lengths.chunkedFinal ? BodyKind::Chunked : BodyKind::UntilClose;
  } else if (lengths.hasLength) {
    head.body = BodyKind::Fixed;
    head.contentLength = lengths.length;
  } else {
    head.body = BodyKind::UntilClose;
  }
  // Another response can follow only where this one's end is certain from its framing, which a
  // body read until close does not offer.
  head.reusable = head.persistent && !head.framingFault && head.body != BodyKind::UntilClose;
  return head;
}

BodyTracker StartBody(BodyKind kind, std::int64_t contentLength) {
  BodyTracker tracker;
  tracker.kind = kind;
  tracker.outcome = BodyOutcome::Continues;
  switch (kind) {
    case BodyKind::None:
      tracker.outcome = BodyOutcome::Ended;
      break;
    case BodyKind::Fixed:
      tracker.remaining = contentLength;
      if (contentLength <= 0) {
        // A zero length ends here, so a caller need not wait for bytes that will not come; a
        // negative one is invalid.
        tracker.outcome = contentLength == 0 ? BodyOutcome::Ended : BodyOutcome::Invalid;
      }
      break;
    case BodyKind::Chunked:
    case BodyKind::UntilClose:
      break;
    default:
      tracker.outcome = BodyOutcome::Invalid;
      break;
  }
  return tracker;
}

BodyStep TrackBody(BodyTracker* tracker, const char* bytes, int n) {
  n = n > 0 ? n : 0;
  // A tracker that has ended or failed takes nothing more, which leaves the bytes of a following
  // message to the caller.
  if (tracker->outcome != BodyOutcome::Continues) {
    return BodyStep{0, tracker->outcome};
  }
  switch (tracker->kind) {
    case BodyKind::Fixed: {
      // With 10 remaining, a piece of 4 is taken whole and leaves 6; a next piece of 9 gives up 6
      // and ends the body, with 3 bytes left over. The result fits an int because it is at most n.
      std::int64_t take = tracker->remaining < n ? tracker->remaining : n;
      tracker->remaining -= take;
      if (tracker->remaining == 0) {
        tracker->outcome = BodyOutcome::Ended;
      }
      return BodyStep{static_cast<int>(take), tracker->outcome};
    }
    case BodyKind::Chunked:
      return TrackChunked(tracker, bytes, n);
    case BodyKind::UntilClose:
      // Takes everything and does not end by itself; the caller has to treat the connection's
      // close as the end.
      return BodyStep{n, BodyOutcome::Continues};
    default:
      // None has ended at its start; anything else is no kind at all.
      tracker->outcome = BodyOutcome::Invalid;
      return BodyStep{0, tracker->outcome};
  }
}

}  // namespace inetproxy
