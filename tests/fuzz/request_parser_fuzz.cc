// Feeds arbitrary bytes to every request parser and to the rewrite of a
// server queue holding them, and checks each result against a plain
// reference built from std::string_view. Any disagreement aborts.
//
// Input: one control byte, then the request bytes. The control byte picks
// the needle length for FindBytes (low 3 bits), whether the rewrite's
// allocation fails (bit 3) and whether the bytes are read as an OPTIONS
// target (bit 4). The URL reader is compared with a plain reference built
// from the RFC 3986 grammar as regular expressions.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

#include "proxy/connection.h"
#include "proxy/proxy_context.h"
#include "proxy/request_parser.h"
#include "proxy/url.h"

namespace {

using namespace inetproxy;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void* RefuseMemory(void*, std::size_t) {
  return nullptr;
}

int ReferenceFind(std::string_view bytes, const char* needle) {
  std::size_t found = bytes.find(needle);
  return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

// A plain reference for the URL reader: the RFC 3986 grammar as regular
// expressions and byte loops, the verdicts in the reader's order.
const std::string H16 = "[0-9A-Fa-f]{1,4}";
const std::string DecOctet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])";
const std::string Ipv4 = DecOctet + "\\." + DecOctet + "\\." + DecOctet + "\\." + DecOctet;
const std::string Ls32 = "(" + H16 + ":" + H16 + "|" + Ipv4 + ")";
std::string Before(int most) {
  return "((" + H16 + ":){0," + std::to_string(most) + "}" + H16 + ")?::";
}
const std::string Ipv6 = "((" + H16 + ":){6}" + Ls32 + "|::(" + H16 + ":){5}" + Ls32 + "|(" + H16 +
                         ")?::(" + H16 + ":){4}" + Ls32 + "|" + Before(1) + "(" + H16 + ":){3}" +
                         Ls32 + "|" + Before(2) + "(" + H16 + ":){2}" + Ls32 + "|" + Before(3) +
                         H16 + ":" + Ls32 + "|" + Before(4) + Ls32 + "|" + Before(5) + H16 + "|" +
                         Before(6) + ")";

struct ReferenceTarget {
  UrlVerdict verdict = UrlVerdict::Malformed;
  TargetForm form = TargetForm::Origin;
  HostKind kind = HostKind::Name;
  std::string host;
  UrlScheme scheme = UrlScheme::Http;
  int port = 80;
  std::string path;
};

bool ReferencePathBytes(const std::string& text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '#') return false;
  }
  return true;
}

bool ReferenceDottedQuad(const std::string& name) {
  static const std::regex quad("([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})");
  std::smatch parts;
  if (!std::regex_match(name, parts, quad)) return false;
  for (int i = 1; i <= 4; ++i) {
    if (std::stoi(parts[i].str()) > 255) return false;
  }
  return true;
}

ReferenceTarget ReferenceRead(const std::string& target, bool options) {
  static const std::regex scheme("([A-Za-z][A-Za-z0-9+.-]*):([\\s\\S]*)");
  static const std::regex authority("(\\[[^\\]]*\\]|[^:]*)(:([0-9]*))?");
  static const std::regex ipv6(Ipv6);
  static const std::regex registeredName("[A-Za-z0-9.-]+");
  ReferenceTarget read;
  if (options && target == "*") {
    read.verdict = UrlVerdict::Valid;
    read.form = TargetForm::Asterisk;
    return read;
  }
  if (!target.empty() && target[0] == '/') {
    if (ReferencePathBytes(target)) {
      read.verdict = UrlVerdict::Valid;
      read.path = target;
    }
    return read;
  }
  std::smatch parts;
  if (!std::regex_match(target, parts, scheme)) return read;
  std::string name = parts[1].str();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "https") {
    read.scheme = UrlScheme::Https;
    read.port = 443;
  } else if (name != "http") {
    read.verdict = UrlVerdict::OtherScheme;
    return read;
  }
  std::string rest = parts[2].str();
  if (rest.compare(0, 2, "//") != 0) return read;
  rest = rest.substr(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string hostPort = rest.substr(0, end);
  std::string path = end == std::string::npos ? std::string() : rest.substr(end);
  if (hostPort.find('@') != std::string::npos) {
    read.verdict = UrlVerdict::UserInfo;
    return read;
  }
  std::smatch host;
  if (!std::regex_match(hostPort, host, authority)) return read;
  std::string written = host[1].str();
  std::string digits = host[3].str();
  if (digits.size() > 5) return read;
  if (!digits.empty()) {
    read.port = std::stoi(digits);
    if (read.port < 1 || read.port > 65535) return read;
  }
  if (!ReferencePathBytes(path)) return read;
  if (!written.empty() && written[0] == '[') {
    read.kind = HostKind::Ipv6;
    read.host = written.substr(1, written.size() - 2);
    if (!std::regex_match(read.host, ipv6)) return read;
  } else {
    read.host = written;
    if (!std::regex_match(read.host, registeredName)) return read;
    read.kind = ReferenceDottedQuad(read.host) ? HostKind::Ipv4 : HostKind::Name;
    // A name whose last label is a number would be read as an address.
    static const std::regex numericEnd("(.*\\.)?([0-9]+|0[xX][0-9A-Fa-f]+)\\.?");
    if (read.kind == HostKind::Name && std::regex_match(read.host, numericEnd)) return read;
  }
  read.verdict = UrlVerdict::Valid;
  read.form = TargetForm::Absolute;
  read.path = path;
  return read;
}

void CheckTarget(const std::string& target, bool options) {
  // The reference's regular expressions recurse per byte: long inputs are
  // left to the reader's own checks.
  if (target.size() > 300) return;
  RequestTarget read = ReadRequestTarget(target.data(), static_cast<int>(target.size()), options);
  ReferenceTarget expected = ReferenceRead(target, options);
  Check(read.verdict == expected.verdict);
  if (read.verdict != UrlVerdict::Valid) return;
  Check(read.form == expected.form);
  Check(target.substr(static_cast<std::size_t>(read.path.start),
                      static_cast<std::size_t>(read.path.length)) == expected.path);
  if (read.form != TargetForm::Absolute) return;
  Check(read.scheme == expected.scheme);
  Check(read.authority.kind == expected.kind);
  Check(read.authority.port == expected.port);
  Check(target.substr(static_cast<std::size_t>(read.authority.host.start),
                      static_cast<std::size_t>(read.authority.host.length)) == expected.host);
}

void CheckRewrite(std::string_view request, bool refuseMemory) {
  HeadCheck check = ScreenRequestHead(request.data(), static_cast<int>(request.size()));
  Check(check.verdict != HeadScreen::Complete ||
        (check.length >= 4 && static_cast<std::size_t>(check.length) <= request.size() &&
         request.substr(static_cast<std::size_t>(check.length) - 4, 4) == "\r\n\r\n"));
  if (check.verdict != HeadScreen::Complete) return;
  ProxyContext context;
  Connection connection;
  InitConnection(&connection, Fetch, &context);
  if (AppendToServer(&connection, request.data(), static_cast<int>(request.size())) == 0) {
    DestroyConnection(&connection);
    return;
  }
  if (refuseMemory) {
    connection.toServer.reallocate = RefuseMemory;
  }
  int result = RewriteRequestHead(&connection, check.length, "/x", "h", "1.1 p:1");
  connection.toServer.reallocate = std::realloc;
  std::string_view after(connection.toServer.bytes,
                         static_cast<std::size_t>(connection.toServer.length));
  Check(connection.toServer.length <= connection.toServer.capacity);
  if (result == 0) {
    Check(refuseMemory && after == request);
  } else {
    Check(!refuseMemory);
    // Everything after the head is kept as it was.
    std::string_view rest = request.substr(static_cast<std::size_t>(check.length));
    Check(after.size() >= rest.size() && after.substr(after.size() - rest.size()) == rest);
    std::string_view head = after.substr(0, after.size() - rest.size());
    // The method and its blank stay at the front, the new Host line follows
    // the request line, the Via line ends the fields, and no other Host line
    // is left.
    std::size_t firstBlank = request.find(' ');
    Check(head.substr(0, firstBlank + 1) == request.substr(0, firstBlank + 1));
    std::size_t hostLine = head.find("\r\nHost: h\r\n");
    Check(hostLine != std::string_view::npos && hostLine == head.find("\r\n"));
    Check(head.size() >= 16 && head.substr(head.size() - 16) == "Via: 1.1 p:1\r\n\r\n");
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Check(lower.find("\r\nhost:", hostLine + 2) == std::string::npos);
  }
  DestroyConnection(&connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) {
    return 0;
  }
  std::uint8_t control = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  int n = static_cast<int>(bytes.size());

  // FindBytes against std::string_view::find, with a needle from the input.
  std::string needle(bytes.substr(0, control & 7u));
  needle = needle.c_str();
  Check(FindBytes(bytes.data(), needle.c_str(), n) ==
        (n == 0 ? -1 : ReferenceFind(bytes, needle.c_str())));
  for (const char* fixed : {"\r\n\r\n", "\r\r", "Connection: Keep-Alive\r\n"}) {
    Check(FindBytes(bytes.data(), fixed, n) == ReferenceFind(bytes, fixed));
  }
  Check(HasKeepAliveHeader(bytes.data(), n) ==
        (ReferenceFind(bytes, "Connection: Keep-Alive\r\n") >= 0));

  OwnedText value = HeaderValue(bytes.data(), n, "Host: ");
  std::size_t name = bytes.find("Host: ");
  std::size_t valueEnd = name == std::string_view::npos ? name : bytes.find('\r', name);
  if (valueEnd == std::string_view::npos) {
    Check(value == nullptr);
  } else {
    Check(value != nullptr);
    Check(std::memcmp(value.get(), bytes.data() + name + 6, valueEnd - name - 6) == 0);
  }

  OwnedText target;
  int keepAlive = -1;
  int parsed = ParseRequestLine(bytes.data(), n, &target, &keepAlive);
  Check(parsed == 0 || parsed == 1);
  Check(keepAlive == 0 || keepAlive == 1);
  if (bytes.find('\r') == std::string_view::npos) {
    Check(parsed == 1 && target == nullptr);
  }
  if (parsed == 0) {
    Check(target == nullptr && keepAlive == 0);
  }
  // The input itself as a target, for OPTIONS and for any other method, and
  // as a request head to screen and rewrite.
  std::string asText(bytes);
  CheckTarget(asText, (control & 16u) != 0);
  CheckRewrite(bytes, (control & 8u) != 0);
  return 0;
}
