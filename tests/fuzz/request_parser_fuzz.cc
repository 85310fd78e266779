// Feeds arbitrary bytes to every request parser and to the rewrite of a
// server queue holding them, and checks each result against a plain
// reference built from std::string_view. Any disagreement aborts.
//
// Input: one control byte, then the request bytes. The control byte picks
// the needle length for FindBytes (low 3 bits) and whether the rewrite's
// allocation fails (bit 3).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "proxy/connection.h"
#include "proxy/request_parser.h"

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

void CheckUrl(const char* url) {
  OwnedText host;
  OwnedText path;
  std::uint16_t port = 0;
  int split = SplitUrl(url, &host, &port, &path);
  Check(split == IsAbsoluteUrl(url));
  std::uint16_t hostPort = 0;
  OwnedText hostOnly = HostFromUrl(url, &hostPort);
  Check(hostPort == (split ? port : 80));
  if (split) {
    Check(hostOnly != nullptr && std::strcmp(host.get(), hostOnly.get()) == 0);
    Check(path.get()[0] == '/');
    Check(std::strchr(host.get(), '/') == nullptr);
  } else {
    Check(host == nullptr && path == nullptr && hostOnly == nullptr);
  }
}

void CheckRewrite(std::string_view request, const char* target, bool refuseMemory) {
  Connection connection;
  InitConnection(&connection, Fetch);
  if (AppendToServer(&connection, request.data(), static_cast<int>(request.size())) == 0) {
    DestroyConnection(&connection);
    return;
  }
  if (refuseMemory) {
    queueReallocate = RefuseMemory;
  }
  int result = RewriteAbsoluteRequest(&connection, target);
  queueReallocate = std::realloc;
  std::string_view after(connection.toServer.bytes,
                         static_cast<std::size_t>(connection.toServer.length));
  Check(connection.toServer.length <= connection.toServer.capacity);
  if (result == 0 || after == request) {
    Check(after == request);
  } else {
    Check(!refuseMemory);
    // Everything from the first CR on is kept as it was.
    std::size_t lineEnd = request.find('\r');
    Check(lineEnd != std::string_view::npos);
    std::string_view rest = request.substr(lineEnd);
    Check(after.size() >= rest.size() && after.substr(after.size() - rest.size()) == rest);
    // The method and its blank stay at the front.
    std::size_t firstBlank = request.find(' ');
    Check(after.substr(0, firstBlank + 1) == request.substr(0, firstBlank + 1));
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
  if (target != nullptr) {
    CheckUrl(target.get());
    CheckRewrite(bytes, target.get(), (control & 8u) != 0);
  }
  // The input itself, up to its first zero byte, as a target as well.
  std::string asText(bytes);
  CheckUrl(asText.c_str());
  CheckRewrite(bytes, asText.c_str(), (control & 8u) != 0);
  return 0;
}
