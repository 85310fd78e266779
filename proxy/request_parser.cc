#include "proxy/request_parser.h"

#include <cstdio>
#include <cstring>

#include "proxy/http_framing.h"

namespace inetproxy {
namespace {

constexpr char KeepAliveLine[] = "Connection: Keep-Alive\r\n";

// Position of the first `byte` among bytes[from, n), or -1.
int FindByte(const char* bytes, char byte, int from, int n) {
  if (from >= n) {
    return -1;
  }
  const void* found = std::memchr(bytes + from, byte, static_cast<std::size_t>(n - from));
  return found == nullptr ? -1 : static_cast<int>(static_cast<const char*>(found) - bytes);
}

// Where the method, target and version of a request line lie: the first
// blank, the blank after the target and the CR that ends the line.
struct RequestLineParts {
  int firstBlank;
  int secondBlank;
  int lineEnd;
};

// False when the line has no blank, no second blank, or the second blank
// does not come before the CR. lineEnd must already be the first CR.
bool FindBlanks(const char* bytes, int n, RequestLineParts* parts) {
  parts->firstBlank = FindByte(bytes, ' ', 0, n);
  if (parts->firstBlank < 0) {
    return false;
  }
  parts->secondBlank = FindByte(bytes, ' ', parts->firstBlank + 1, n);
  return parts->secondBlank >= 0 && parts->secondBlank < parts->lineEnd;
}

// strcmp(version, "HTTP/1.1") >= 0 with the version taken as a text: it
// ends at its first zero byte or at the end of its bytes.
bool IsAtLeastHttp11(const char* version, int length) {
  static constexpr char Http11[] = "HTTP/1.1";
  for (int i = 0;; ++i) {
    unsigned char mine = i < length ? static_cast<unsigned char>(version[i]) : 0;
    unsigned char theirs = static_cast<unsigned char>(Http11[i]);
    if (mine != theirs) {
      return mine > theirs;
    }
    if (mine == 0) {
      return true;
    }
  }
}

}  // namespace

int FindBytes(const char* bytes, const char* needle, int n) {
  if (n <= 0) {
    return -1;
  }
  std::size_t m = std::strlen(needle);
  if (m == 0) {
    return 0;
  }
  if (m > static_cast<std::size_t>(n)) {
    return -1;
  }
  // Every start position from which the needle still fits is compared in
  // order; memchr skips quickly to the candidates.
  int lastStart = n - static_cast<int>(m);
  for (int start = 0; start <= lastStart;) {
    start = FindByte(bytes, needle[0], start, lastStart + 1);
    if (start < 0) {
      return -1;
    }
    if (std::memcmp(bytes + start + 1, needle + 1, m - 1) == 0) {
      return start;
    }
    ++start;
  }
  return -1;
}

int ParseRequestLine(const char* bytes, int n, OwnedText* target, int* keepAlive) {
  target->reset();
  *keepAlive = 0;
  RequestLineParts parts;
  parts.lineEnd = FindByte(bytes, '\r', 0, n);
  if (parts.lineEnd < 0) {
    return 1;
  }
  if (!FindBlanks(bytes, n, &parts)) {
    return 0;
  }
  const char* version = bytes + parts.secondBlank + 1;
  int versionLength = parts.lineEnd - parts.secondBlank - 1;
  if (versionLength < 5 || std::memcmp(version, "HTTP/", 5) != 0) {
    return 0;
  }
  OwnedText found = CopyText(bytes + parts.firstBlank + 1,
                             static_cast<std::size_t>(parts.secondBlank - parts.firstBlank - 1));
  if (found == nullptr) {
    // Without memory for the target the request cannot be served.
    return 0;
  }
  *keepAlive = IsAtLeastHttp11(version, versionLength) ? 1 : HasKeepAliveHeader(bytes, n);
  *target = std::move(found);
  return 1;
}

OwnedText RequestMethod(const char* bytes, int n) {
  int blank = FindByte(bytes, ' ', 0, n);
  if (blank < 0) {
    return nullptr;
  }
  return CopyText(bytes, static_cast<std::size_t>(blank));
}

OwnedText HeaderValue(const char* bytes, int n, const char* name) {
  int start = FindBytes(bytes, name, n);
  if (start < 0) {
    return nullptr;
  }
  int lineEnd = FindByte(bytes, '\r', start, n);
  int valueStart = start + static_cast<int>(std::strlen(name));
  // A name that itself holds a CR has no value behind it.
  if (lineEnd < valueStart) {
    return nullptr;
  }
  return CopyText(bytes + valueStart, static_cast<std::size_t>(lineEnd - valueStart));
}

int HasKeepAliveHeader(const char* bytes, int n) {
  return FindBytes(bytes, KeepAliveLine, n) >= 0 ? 1 : 0;
}

namespace {

bool IsTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool SameIgnoringCase(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The request line of `length` bytes, without its CRLF; a line that has not
// ended yet (`ended` false) is judged as far as it goes.
HeadScreen ScreenRequestLine(const char* line, int length, bool ended) {
  int method = 0;
  while (method < length && line[method] != ' ') {
    if (!IsTokenByte(line[method])) return HeadScreen::BadRequest;
    ++method;
  }
  if (method == length) {
    return ended || length > RequestLineLimit ? HeadScreen::BadRequest : HeadScreen::Incomplete;
  }
  if (method == 0) return HeadScreen::BadRequest;
  int targetStart = method + 1;
  int targetEnd = targetStart;
  while (targetEnd < length && line[targetEnd] != ' ') {
    if (IsControl(line[targetEnd])) return HeadScreen::BadRequest;
    ++targetEnd;
  }
  // An empty target is a doubled blank.
  if (targetEnd == targetStart && targetEnd < length) return HeadScreen::BadRequest;
  if (length > RequestLineLimit) return HeadScreen::UriTooLong;
  if (!ended) {
    // What has come of the version must begin as one does.
    int have = length - targetEnd - 1;
    if (have > 0 && std::memcmp(line + targetEnd + 1, "HTTP/", have < 5 ? have : 5) != 0) {
      return HeadScreen::BadRequest;
    }
    return HeadScreen::Incomplete;
  }
  if (targetEnd == length) return HeadScreen::BadRequest;  // no version: HTTP/0.9
  const char* version = line + targetEnd + 1;
  if (length - targetEnd - 1 != 8 || std::memcmp(version, "HTTP/", 5) != 0 || version[5] < '0' ||
      version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
    return HeadScreen::BadRequest;
  }
  return version[5] == '1' ? HeadScreen::Complete : HeadScreen::VersionNotSupported;
}

}  // namespace

HeadCheck ScreenRequestHead(const char* bytes, int n) {
  HeadCheck check;
  n = n > 0 ? n : 0;
  int lineStart = 0;
  int fieldLines = 0;
  for (int i = 0;; ++i) {
    bool isLineEnd = i + 1 < n && bytes[i] == '\r' && bytes[i + 1] == '\n';
    bool atEnd = i >= n || (i + 1 == n && bytes[i] == '\r');
    if (!isLineEnd && !atEnd) {
      if (bytes[i] == '\0' || bytes[i] == '\r' || bytes[i] == '\n') {
        check.verdict = HeadScreen::BadRequest;
        return check;
      }
      continue;
    }
    int lineLength = i - lineStart;
    if (lineStart == 0) {
      HeadScreen line = ScreenRequestLine(bytes, lineLength, isLineEnd);
      if (line != HeadScreen::Complete) {
        check.verdict = line;
        return check;
      }
    } else {
      int reach = isLineEnd ? i + 2 : n;
      if (lineLength > FieldLineLimit || reach > RequestHeadLimit ||
          (isLineEnd && lineLength > 0 && fieldLines >= FieldLineCountLimit)) {
        check.verdict = HeadScreen::FieldsTooLarge;
        return check;
      }
      if (isLineEnd && lineLength == 0) {
        check.verdict = HeadScreen::Complete;
        check.length = i + 2;
        return check;
      }
      if (isLineEnd) ++fieldLines;
    }
    if (atEnd) return check;
    lineStart = i + 2;
    ++i;
  }
}

bool ViaNames(const char* block, int n, const char* pseudonym) {
  std::size_t pseudonymLength = std::strlen(pseudonym);
  ListSearch search;
  TextSpan member;
  while (NextListMember(block, n, "Via", &search, &member)) {
    // received-protocol RWS received-by [RWS comment] (RFC 9110 section
    // 7.6.3): the second word.
    const char* text = block + member.start;
    int end = member.length;
    int word = 0;
    while (word < end && text[word] != ' ' && text[word] != '\t') ++word;
    while (word < end && (text[word] == ' ' || text[word] == '\t')) ++word;
    int wordEnd = word;
    while (wordEnd < end && text[wordEnd] != ' ' && text[wordEnd] != '\t') ++wordEnd;
    if (static_cast<std::size_t>(wordEnd - word) == pseudonymLength &&
        SameIgnoringCase(text + word, pseudonym, pseudonymLength)) {
      return true;
    }
  }
  return false;
}

int RewriteRequestHead(Connection* connection, int headLength, const char* originTarget,
                       const char* host, const char* via) {
  static constexpr char Crlf[] = "\r\n";
  static constexpr char HostStart[] = "Host: ";
  static constexpr char ViaStart[] = "Via: ";
  const char* queue = connection->toServer.bytes;
  int length = connection->toServer.length;
  if (headLength < 4 || headLength > length) {
    return 1;
  }
  RequestLineParts parts;
  parts.lineEnd = FindByte(queue, '\r', 0, headLength);
  if (parts.lineEnd < 0 || !FindBlanks(queue, headLength, &parts)) {
    return 1;
  }
  // Every field line, each with its CRLF, between the request line and the
  // empty line; Host lines go when a new one replaces them.
  int fieldsStart = parts.lineEnd + 2;
  int fieldsEnd = headLength - 2;
  std::size_t keptFields = 0;
  // One past the CRLF of the field line at `line`; the head's own end for a
  // line without one, which a screened head never has.
  auto nextLine = [queue, fieldsEnd](int line) {
    int crlf = FindBytes(queue + line, Crlf, fieldsEnd - line);
    return crlf < 0 ? fieldsEnd : line + crlf + 2;
  };
  auto kept = [queue, host](int line, int next) {
    return host == nullptr || next - line < 5 || !SameIgnoringCase(queue + line, "host:", 5);
  };
  std::size_t targetLength =
      originTarget != nullptr ? std::strlen(originTarget)
                              : static_cast<std::size_t>(parts.secondBlank - parts.firstBlank - 1);
  std::size_t hostLine = host != nullptr ? sizeof HostStart - 1 + std::strlen(host) + 2 : 0;
  std::size_t viaLine = via != nullptr ? sizeof ViaStart - 1 + std::strlen(via) + 2 : 0;
  for (int line = fieldsStart; line < fieldsEnd;) {
    int next = nextLine(line);
    if (kept(line, next)) keptFields += static_cast<std::size_t>(next - line);
    line = next;
  }
  std::size_t total = static_cast<std::size_t>(parts.firstBlank) + 1 + targetLength +
                      static_cast<std::size_t>(parts.lineEnd - parts.secondBlank) + 2 + hostLine +
                      keptFields + viaLine + 2 + static_cast<std::size_t>(length - headLength);
  // The new queue is built beside the old one, which stays untouched until
  // the new one is complete. Its storage is had at once, so that no piece
  // below grows it.
  ByteQueue rewritten;
  rewritten.reallocate = connection->toServer.reallocate;
  if (!ResizeQueue(&rewritten, static_cast<std::int64_t>(total))) {
    return 0;
  }
  auto put = [&rewritten](const char* bytes, std::size_t count) {
    AppendToQueue(&rewritten, bytes, static_cast<int>(count));
  };
  put(queue, static_cast<std::size_t>(parts.firstBlank) + 1);
  put(originTarget != nullptr ? originTarget : queue + parts.firstBlank + 1, targetLength);
  put(queue + parts.secondBlank, static_cast<std::size_t>(parts.lineEnd - parts.secondBlank));
  put(Crlf, 2);
  if (host != nullptr) {
    put(HostStart, sizeof HostStart - 1);
    put(host, std::strlen(host));
    put(Crlf, 2);
  }
  for (int line = fieldsStart; line < fieldsEnd;) {
    int next = nextLine(line);
    if (kept(line, next)) put(queue + line, static_cast<std::size_t>(next - line));
    line = next;
  }
  if (via != nullptr) {
    put(ViaStart, sizeof ViaStart - 1);
    put(via, std::strlen(via));
    put(Crlf, 2);
  }
  put(Crlf, 2);
  put(queue + headLength, static_cast<std::size_t>(length - headLength));

  FreeQueue(&connection->toServer);
  connection->toServer = rewritten;
  return 1;
}

}  // namespace inetproxy
