#include "proxy/request_parser.h"

#include <cstdio>
#include <cstring>

#include "proxy/http_framing.h"

namespace inetproxy {
namespace {

constexpr char KeepAliveLine[] = "Connection: Keep-Alive\r\n";
constexpr char HostLineStart[] = "\r\nHost: ";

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

// The parts of an absolute URL, as positions inside it.
struct UrlParts {
  const char* hostStart;
  std::size_t hostLength;
  std::uint16_t port;
  const char* path;  // nullptr when the URL has no '/' after its authority
};

bool FindUrlParts(const char* url, UrlParts* parts) {
  const char* scheme = std::strstr(url, "://");
  if (scheme == nullptr) {
    return false;
  }
  const char* authority = scheme + 3;
  const char* path = std::strchr(authority, '/');
  std::size_t authorityLength =
      path != nullptr ? static_cast<std::size_t>(path - authority) : std::strlen(authority);
  // An IPv6 literal's colons are inside its brackets; the port's is after.
  const char* closing = authority[0] == '['
                            ? static_cast<const char*>(std::memchr(authority, ']', authorityLength))
                            : nullptr;
  std::size_t portSearch = closing != nullptr ? static_cast<std::size_t>(closing - authority) : 0;
  const void* colon = std::memchr(authority + portSearch, ':', authorityLength - portSearch);
  parts->hostStart = authority;
  parts->path = path;
  parts->port = 80;
  if (colon != nullptr) {
    const char* portText = static_cast<const char*>(colon);
    parts->hostLength = static_cast<std::size_t>(portText - authority);
    const char* authorityEnd = authority + authorityLength;
    parts->port = ReadPort(portText + 1, static_cast<int>(authorityEnd - portText - 1));
  } else {
    parts->hostLength = authorityLength;
  }
  return true;
}

}  // namespace

std::uint16_t ReadPort(const char* bytes, int n) {
  const char* end = bytes + (n > 0 ? n : 0);
  const char* p = bytes;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
    ++p;
  }
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Kept modulo 2^32, so that no run of digits, however long, overflows;
  // 65536 divides 2^32, so the port is the number modulo 65536 all the same.
  std::uint32_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10u + static_cast<std::uint32_t>(*p - '0');
  }
  if (negative) {
    value = 0u - value;
  }
  return static_cast<std::uint16_t>(value);
}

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

int IsAbsoluteUrl(const char* target) {
  return std::strstr(target, "://") != nullptr ? 1 : 0;
}

int SplitUrl(const char* url, OwnedText* host, std::uint16_t* port, OwnedText* path) {
  host->reset();
  path->reset();
  *port = 80;
  UrlParts parts;
  if (!FindUrlParts(url, &parts)) {
    return 0;
  }
  OwnedText foundHost = CopyText(parts.hostStart, parts.hostLength);
  OwnedText foundPath = CopyText(parts.path != nullptr ? parts.path : "/");
  if (foundHost == nullptr || foundPath == nullptr) {
    return 0;
  }
  *host = std::move(foundHost);
  *path = std::move(foundPath);
  *port = parts.port;
  return 1;
}

OwnedText HostFromUrl(const char* url, std::uint16_t* port) {
  *port = 80;
  UrlParts parts;
  if (!FindUrlParts(url, &parts)) {
    return nullptr;
  }
  *port = parts.port;
  return CopyText(parts.hostStart, parts.hostLength);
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

int RewriteAbsoluteRequest(Connection* connection, const char* target) {
  OwnedText host;
  OwnedText path;
  std::uint16_t port = 80;
  if (SplitUrl(target, &host, &port, &path) == 0) {
    return 0;
  }

  const char* queue = connection->toServer.bytes;
  int length = connection->toServer.length;
  RequestLineParts parts;
  parts.lineEnd = FindByte(queue, '\r', 0, length);
  if (parts.lineEnd < 0 || !FindBlanks(queue, length, &parts)) {
    return 1;
  }

  // The Host line goes right behind the request line unless the request
  // already names its host, in a field of any letter case within its own
  // header block (not in its body, nor in a request behind it).
  HeaderBlockEnd end = FindHeaderBlockEnd(queue, length);
  FieldSearch search;
  TextSpan ignored;
  bool addHost =
      !NextFieldValue(queue, end.length >= 0 ? end.length : length, "Host", &search, &ignored);
  std::size_t hostLength = std::strlen(host.get());
  char portText[8] = "";
  std::size_t portLength = 0;
  if (addHost && port != 80) {
    portLength = static_cast<std::size_t>(
        std::snprintf(portText, sizeof portText, ":%u", static_cast<unsigned>(port)));
  }
  std::size_t hostLineLength = addHost ? sizeof HostLineStart - 1 + hostLength + portLength : 0;

  std::size_t methodLength = static_cast<std::size_t>(parts.firstBlank) + 1;
  std::size_t pathLength = std::strlen(path.get());
  std::size_t versionLength = static_cast<std::size_t>(parts.lineEnd - parts.secondBlank);
  std::size_t restLength = static_cast<std::size_t>(length - parts.lineEnd);
  std::size_t total = methodLength + pathLength + versionLength + hostLineLength + restLength;
  // The rewritten queue is built beside the old one, which stays untouched
  // until the new one is complete. Its storage is had at once (a request
  // past LargestQueueStorage is refused there), so that no piece below grows
  // it.
  ByteQueue rewritten;
  if (!ResizeQueue(&rewritten, static_cast<std::int64_t>(total))) {
    return 0;
  }
  auto put = [&rewritten](const char* bytes, std::size_t count) {
    AppendToQueue(&rewritten, bytes, static_cast<int>(count));
  };
  put(queue, methodLength);
  put(path.get(), pathLength);
  put(queue + parts.secondBlank, versionLength);
  if (addHost) {
    put(HostLineStart, sizeof HostLineStart - 1);
    put(host.get(), hostLength);
    put(portText, portLength);
  }
  put(queue + parts.lineEnd, restLength);

  FreeQueue(&connection->toServer);
  connection->toServer = rewritten;
  return 1;
}

}  // namespace inetproxy
