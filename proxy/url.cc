// The URL reader: request targets, Host values and option values.
#include "proxy/url.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace inetproxy {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Changes ASCII letters only, whatever the locale; bytes of 0x80 and above come back as they are.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The one RFC 3986 dec-octet form that an IPv4 tail of an IPv6 literal
// takes: no leading zero, as inet_pton reads it too.
bool IsDecOctet(const char* text, int n) {
  // At most three digits are read, so the value below stays under 1000 and cannot overflow.
  if (n < 1 || n > 3) return false;
  for (int i = 0; i < n; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  // "0" alone passes, while "00" and "01" fail.
  if (n > 1 && text[0] == '0') return false;
  int value = 0;
  for (int i = 0; i < n; ++i) value = value * 10 + (text[i] - '0');
  return value <= 255;
}

bool IsIpv4Tail(const char* text, int n) {
  int start = 0;
  for (int part = 0; part < 4; ++part) {
    int end = start;
    while (end < n && text[end] != '.') ++end;
    // An empty part, as in "1..2.3", arrives with length 0 and is refused.
    if (!IsDecOctet(text + start, end - start)) return false;
    if (part < 3) {
      if (end >= n) return false;
      start = end + 1;
    } else if (end != n) {
      return false;
    }
  }
  return true;
}

// Counts the 16-bit pieces of a run of "h16:h16:...", the last of which
// may be an IPv4 tail (two pieces) when `tailAllowed`. -1 when the run is
// malformed; 0 for an empty run.
int CountPieces(const char* text, int n, bool tailAllowed) {
  // Zero rather than -1, so that IsIpv6Literal can accept "::" with nothing on one side or on
  // both.
  if (n == 0) return 0;
  int pieces = 0;
  int start = 0;
  for (;;) {
    int end = start;
    while (end < n && text[end] != ':') ++end;
    bool last = end == n;
    int length = end - start;
    if (last && tailAllowed && std::memchr(text + start, '.', static_cast<std::size_t>(length))) {
      if (!IsIpv4Tail(text + start, length)) return -1;
      return pieces + 2;
    }
    // A leading or trailing single colon leaves an empty piece: "1:" counts one piece, then finds
    // length 0 here and returns -1.
    if (length < 1 || length > 4) return -1;
    for (int i = start; i < end; ++i) {
      if (!IsHexDigit(text[i])) return -1;
    }
    ++pieces;
    if (last) return pieces;
    start = end + 1;
  }
}

bool IsNameByte(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.';
}

// True when the last label of a name (a final '.' aside) is a number, in
// decimal or as "0x" and hexadecimal digits. No registered name ends so (a
// top-level domain is never numeric), but the system resolver reads such a
// text as an address in the old shorthand forms ("127.1", "0x7f.1",
// "2130706433"): a name the reader let through would then reach an address
// it never accepted as one.
bool EndsInNumber(const char* text, int n) {
  if (n > 0 && text[n - 1] == '.') --n;
  int start = n;
  while (start > 0 && text[start - 1] != '.') --start;
  int length = n - start;
  // An empty label holds no digits, and the loop below would otherwise report it as a number.
  if (length == 0) return false;
  const char* label = text + start;
  // At least one character must follow the "0x"; a bare "0x" is read as decimal and fails at the
  // 'x'.
  bool hex = length > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
  for (int i = hex ? 2 : 0; i < length; ++i) {
    char c = label[i];
    bool digit = IsDigit(c) || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return false;
  }
  return true;
}

// The scheme of an absolute target: letters, then letters, digits, '+',
// '-' or '.', up to a ':' (RFC 3986 section 3.1). Its length, or -1.
int SchemeLength(const char* text, int n) {
  if (n == 0 || !IsAlpha(text[0])) return -1;
  for (int i = 1; i < n; ++i) {
    char c = text[i];
    // What stands before the colon need not be a known scheme: "localhost:8080" gives 9, and
    // ReadRequestTarget then answers OtherScheme.
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return -1;
  }
  return -1;
}

// `scheme` must be given in lower case, since only the text is folded. The lengths are compared
// first because the text has no terminator at `length`.
bool SchemeIs(const char* text, int length, const char* scheme) {
  if (static_cast<std::size_t>(length) != std::strlen(scheme)) return false;
  for (int i = 0; i < length; ++i) {
    if (Lower(text[i]) != scheme[i]) return false;
  }
  return true;
}

// A path or query byte: no control byte, no blank, no '#'.
bool IsPathByte(char c) {
  // Where char is signed, bytes of 0x80 and above would compare as negative and be refused; as
  // unsigned they pass.
  auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7F && c != '#';
}

bool IsPath(const char* text, int n) {
  for (int i = 0; i < n; ++i) {
    if (!IsPathByte(text[i])) return false;
  }
  return true;
}

bool ReadPortDigits(const char* text, int n, std::uint16_t* port) {
  // Five digits keep the value at 99999 or less, well within 32 bits. Leading zeros are allowed:
  // "00080" is 80.
  if (n < 1 || n > 5) return false;
  std::uint32_t value = 0;
  for (int i = 0; i < n; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  // The port is written only after this check, so a refused text leaves the caller's value alone.
  if (value < 1 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool ReadIpv4Literal(const char* text, int n, std::uint32_t* address) {
  std::uint32_t result = 0;
  int start = 0;
  for (int part = 0; part < 4; ++part) {
    int end = start;
    while (end < n && text[end] != '.') ++end;
    int length = end - start;
    if (length < 1 || length > 3) return false;
    std::uint32_t value = 0;
    for (int i = start; i < end; ++i) {
      if (!IsDigit(text[i])) return false;
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    if (value > 255) return false;
    result = (result << 8) | value;
    if (part < 3) {
      if (end >= n) return false;
      start = end + 1;
    } else if (end != n) {
      return false;
    }
  }
  *address = result;
  return true;
}

// Splits the text at its first "::" and counts the 16-bit pieces on each side. The text comes
// without brackets.
bool IsIpv6Literal(const char* text, int n) {
  int doubleColon = -1;
  for (int i = 0; i + 1 < n; ++i) {
    if (text[i] == ':' && text[i + 1] == ':') {
      doubleColon = i;
      break;
    }
  }
  if (doubleColon < 0) {
    return CountPieces(text, n, true) == 8;
  }
  // One "::" stands for at least one zero piece; a second one, or a third
  // colon beside it, would leave the count open.
  int rightStart = doubleColon + 2;
  for (int i = rightStart; i + 1 < n; ++i) {
    if (text[i] == ':' && text[i + 1] == ':') return false;
  }
  // The loop above looks for pairs from rightStart on and misses a lone third colon: in "1:::2"
  // rightStart is 3, and text[3] is that colon.
  if (rightStart < n && text[rightStart] == ':') return false;
  // No IPv4 tail on the left, because it may only end the whole address.
  int left = CountPieces(text, doubleColon, false);
  int right = CountPieces(text + rightStart, n - rightStart, true);
  return left >= 0 && right >= 0 && left + right <= 7;
}

UrlVerdict ReadAuthority(const char* text, int n, bool portRequired, UrlAuthority* authority,
                         std::uint16_t defaultPort) {
  n = n > 0 ? n : 0;
  if (std::memchr(text, '@', static_cast<std::size_t>(n)) != nullptr) {
    return UrlVerdict::UserInfo;
  }
  UrlAuthority found;
  found.port = defaultPort;
  found.defaultPort = defaultPort;
  int hostEnd = 0;
  if (n > 0 && text[0] == '[') {
    const void* close = std::memchr(text, ']', static_cast<std::size_t>(n));
    if (close == nullptr) return UrlVerdict::Malformed;
    int closeAt = static_cast<int>(static_cast<const char*>(close) - text);
    // A '%' (a zone identifier) or a 'v' (IPvFuture) fails here as well.
    if (!IsIpv6Literal(text + 1, closeAt - 1)) return UrlVerdict::Malformed;
    found.kind = HostKind::Ipv6;
    found.host = TextSpan{1, closeAt - 1};
    hostEnd = closeAt + 1;
  } else {
    while (hostEnd < n && text[hostEnd] != ':') {
      if (!IsNameByte(text[hostEnd])) return UrlVerdict::Malformed;
      ++hostEnd;
    }
    if (hostEnd == 0) return UrlVerdict::Malformed;
    found.host = TextSpan{0, hostEnd};
    found.kind = ReadIpv4Literal(text, hostEnd, &found.ipv4) ? HostKind::Ipv4 : HostKind::Name;
    if (found.kind == HostKind::Name && EndsInNumber(text, hostEnd)) return UrlVerdict::Malformed;
  }
  found.written = TextSpan{0, hostEnd};
  if (hostEnd < n) {
    if (text[hostEnd] != ':') return UrlVerdict::Malformed;
    int digits = n - hostEnd - 1;
    if (digits > 0) {
      if (!ReadPortDigits(text + hostEnd + 1, digits, &found.port)) return UrlVerdict::Malformed;
    } else if (portRequired) {
      return UrlVerdict::Malformed;
    }
  } else if (portRequired) {
    return UrlVerdict::Malformed;
  }
  *authority = found;
  return UrlVerdict::Valid;
}

RequestTarget ReadRequestTarget(const char* text, int n, bool options) {
  RequestTarget target;
  n = n > 0 ? n : 0;
  if (n == 1 && text[0] == '*') {
    if (options) {
      target.form = TargetForm::Asterisk;
      target.path = TextSpan{1, 0};
      target.verdict = UrlVerdict::Valid;
    }
    return target;
  }
  if (n > 0 && text[0] == '/') {
    if (IsPath(text, n)) {
      target.form = TargetForm::Origin;
      target.path = TextSpan{0, n};
      target.verdict = UrlVerdict::Valid;
    }
    return target;
  }
  int schemeLength = SchemeLength(text, n);
  if (schemeLength < 0) return target;
  UrlScheme scheme = UrlScheme::Http;
  if (SchemeIs(text, schemeLength, "https")) {
    scheme = UrlScheme::Https;
  } else if (!SchemeIs(text, schemeLength, "http")) {
    target.verdict = UrlVerdict::OtherScheme;
    return target;
  }
  int authorityStart = schemeLength + 1;
  if (n - authorityStart < 2 || text[authorityStart] != '/' || text[authorityStart + 1] != '/') {
    return target;
  }
  authorityStart += 2;
  int authorityEnd = authorityStart;
  while (authorityEnd < n && text[authorityEnd] != '/' && text[authorityEnd] != '?' &&
         text[authorityEnd] != '#') {
    ++authorityEnd;
  }
  UrlAuthority authority;
  UrlVerdict verdict =
      ReadAuthority(text + authorityStart, authorityEnd - authorityStart, false, &authority,
                    scheme == UrlScheme::Https ? DefaultHttpsPort : DefaultHttpPort);
  if (verdict != UrlVerdict::Valid) {
    target.verdict = verdict;
    return target;
  }
  if (!IsPath(text + authorityEnd, n - authorityEnd)) return target;
  // Positions within the whole target, as every span the reader gives.
  authority.host.start += authorityStart;
  authority.written.start += authorityStart;
  target.form = TargetForm::Absolute;
  target.scheme = scheme;
  target.authority = authority;
  target.path = TextSpan{authorityEnd, n - authorityEnd};
  target.verdict = UrlVerdict::Valid;
  return target;
}

OwnedText AuthorityText(const char* text, const UrlAuthority& authority) {
  char portText[8] = "";
  int portLength = 0;
  if (authority.port != authority.defaultPort) {
    portLength = std::snprintf(portText, sizeof portText, ":%u", unsigned{authority.port});
  }
  std::size_t hostLength = static_cast<std::size_t>(authority.written.length);
  OwnedText result(static_cast<char*>(std::malloc(hostLength + portLength + 1)));
  if (!result) return result;
  char* out = result.get();
  for (std::size_t i = 0; i < hostLength; ++i) {
    out[i] = Lower(text[authority.written.start + static_cast<int>(i)]);
  }
  std::memcpy(out + hostLength, portText, static_cast<std::size_t>(portLength));
  out[hostLength + portLength] = '\0';
  return result;
}

OwnedText ConnectHostText(const char* text, const UrlAuthority& authority) {
  if (authority.kind != HostKind::Ipv4) {
    return CopyText(text + authority.host.start, static_cast<std::size_t>(authority.host.length));
  }
  char dotted[16];
  std::uint32_t a = authority.ipv4;
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", unsigned{a >> 24}, unsigned{(a >> 16) & 255},
                unsigned{(a >> 8) & 255}, unsigned{a & 255});
  return CopyText(dotted);
}

OwnedText UrlKeyText(const char* authorityBytes, const UrlAuthority& authority,
                     const char* pathBytes, TextSpan path, bool options, UrlScheme scheme) {
  std::string_view prefix = scheme == UrlScheme::Https ? "https://" : "http://";
  OwnedText host = AuthorityText(authorityBytes, authority);
  if (!host) return host;
  const char* pathStart = pathBytes + path.start;
  std::size_t pathLength = static_cast<std::size_t>(path.length);
  if (pathLength == 0 && !options) {
    pathStart = "/";
    pathLength = 1;
  }
  std::size_t hostLength = std::strlen(host.get());
  std::size_t total = prefix.size() + hostLength + pathLength;
  OwnedText result(static_cast<char*>(std::malloc(total + 1)));
  if (!result) return result;
  char* out = result.get();
  std::memcpy(out, prefix.data(), prefix.size());
  std::memcpy(out + prefix.size(), host.get(), hostLength);
  std::memcpy(out + prefix.size() + hostLength, pathStart, pathLength);
  out[total] = '\0';
  return result;
}

}  // namespace inetproxy
