// The proxy's settings, read from the command-line tail.
#include "proxy/settings.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/events.h"
#include "platform/process.h"
#include "platform/tls.h"
#include "proxy/listeners.h"
#include "proxy/url.h"

namespace inetproxy {

ProxySettings proxySettings;

namespace {

// "host:port" for -P and -R, read as a URL's authority is (proxy/url.h),
// the port required. False when the value is anything else, or its host
// does not fit `limit` bytes.
bool ReadServerOption(const char* value, std::size_t limit, std::string* host, HostKind* kind,
                      std::uint16_t* port) {
  UrlAuthority authority;
  if (ReadAuthority(value, static_cast<int>(std::strlen(value)), true, &authority) !=
      UrlVerdict::Valid) {
    return false;
  }
  OwnedText text = ConnectHostText(value, authority);
  if (!text || std::strlen(text.get()) > limit) return false;
  *host = text.get();
  *kind = authority.kind;
  *port = authority.port;
  return true;
}

void ReadUpstreamOption(const char* value, ProxySettings* settings) {
  std::string host;
  HostKind kind = HostKind::Name;
  std::uint16_t port = 0;
  if (!ReadServerOption(value, sizeof settings->upstreamHost - 1, &host, &kind, &port)) {
    LogMessage("Invalid proxy address : %s. Parameter ignored", value);
    return;
  }
  std::memcpy(settings->upstreamHost, host.c_str(), host.size() + 1);
  settings->upstreamHostKind = kind;
  settings->upstreamPort = port;
}

// A decimal number of at most `maximum` and `digits` digits (at most 15, so
// that no reading overflows), digits only and at least one.
bool ReadDecimal(std::string_view text, std::size_t digits, std::uint64_t maximum,
                 std::uint64_t* value) {
  if (text.empty() || text.size() > std::min<std::size_t>(digits, 15)) return false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > maximum) return false;
  *value = number;
  return true;
}

bool ReadNumber(std::string_view text, std::uint32_t maximum, std::uint32_t* value) {
  std::uint64_t number = 0;
  if (!ReadDecimal(text, 10, maximum, &number)) return false;
  *value = static_cast<std::uint32_t>(number);
  return true;
}

// The first `bits` bits of the address kept, the others 0.
platform::IpAddress Masked(platform::IpAddress address, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    address.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return address;
}

// "address/prefix", or an address alone for one host; IPv4 or IPv6 (bare,
// as in "::1/128").
bool ReadNetwork(std::string_view text, ClientNetwork* network) {
  std::size_t slash = text.find('/');
  std::string_view addressText = text.substr(0, slash);
  platform::IpAddress address;
  if (!platform::ParseIpv4(addressText, &address) && !platform::ParseIpv6(addressText, &address)) {
    return false;
  }
  std::uint32_t bits = address.family == platform::IpFamily::V4 ? 32 : 128;
  if (slash != std::string_view::npos && !ReadNumber(text.substr(slash + 1), bits, &bits)) {
    return false;
  }
  // Bits beyond the prefix are dropped, as "10.1.2.3/8" means 10.0.0.0/8.
  network->prefixLength = static_cast<int>(bits);
  network->network = Masked(address, network->prefixLength);
  return true;
}

bool InNetwork(const platform::IpAddress& address, const ClientNetwork& network) {
  return address.family == network.network.family &&
         Masked(address, network.prefixLength) == network.network;
}

// Calls `read` on every comma-separated entry; false when one is malformed
// or the list is empty.
template <typename ReadEntry>
bool ReadList(std::string_view text, ReadEntry read) {
  if (text.empty()) return false;
  for (;;) {
    std::size_t comma = text.find(',');
    if (!read(text.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

void ReadFetchPort(const char* value, ProxySettings* settings) {
  std::uint32_t port = 0;
  // The replay port is the next one, so 65535 cannot be a fetch port.
  if (!ReadNumber(value, 65534, &port) || port == 0) {
    LogMessage("Invalid port : %s. Parameter ignored", value);
    return;
  }
  settings->fetchPort = static_cast<std::uint16_t>(port);
  settings->replayPort = static_cast<std::uint16_t>(port + 1);
}

// An IPv4 or IPv6 address, the latter bare or in brackets ("-b::1",
// "-b[::1]"). A malformed one is reported as every ignored option is, and
// also noted: the start then fails, since a typo must not open the proxy
// on every address.
void ReadBindAddress(const char* value, ProxySettings* settings) {
  platform::IpAddress address;
  if (!platform::ParseIpLiteral(value, &address)) {
    LogMessage("Invalid listening address : %s. Parameter ignored", value);
    settings->bindAddressMalformed = true;
    return;
  }
  settings->bindAddress = address;
  settings->bindAddressMalformed = false;
}

void ReadAllowedClients(const char* value, ProxySettings* settings) {
  std::vector<ClientNetwork> networks;
  bool wellFormed = ReadList(value, [&networks](std::string_view entry) {
    ClientNetwork network;
    if (!ReadNetwork(entry, &network)) return false;
    networks.push_back(network);
    return true;
  });
  settings->clientsRestricted = true;
  if (!wellFormed) {
    // An access rule the operator got wrong admits nobody: a typo must not
    // open the proxy to everyone.
    LogMessage("Invalid client networks : %s. Parameter ignored", value);
    LogMessage("No client is admitted until the client networks are given correctly");
    settings->allowedClients.clear();
    return;
  }
  settings->allowedClients = std::move(networks);
}

void ReadConnectionLimit(const char* value, ProxySettings* settings) {
  std::uint32_t limit = 0;
  if (!ReadNumber(value, MaximumConnectionLimit, &limit) || limit == 0) {
    LogMessage("Invalid connection limit : %s. Parameter ignored", value);
    return;
  }
  settings->connectionLimit = static_cast<int>(limit);
}

void ReadWorkerCount(const char* value, ProxySettings* settings) {
  std::uint32_t count = 0;
  if (!ReadNumber(value, MaximumWorkerCount, &count) || count == 0) {
    LogMessage("Invalid worker count : %s. Parameter ignored", value);
    return;
  }
  settings->workerCount = static_cast<int>(count);
}

void ReadTimeout(const char* value, const char* what, int* seconds) {
  std::uint32_t number = 0;
  if (!ReadNumber(value, MaximumTimeoutSeconds, &number)) {
    LogMessage("Invalid %s timeout : %s. Parameter ignored", what, value);
    return;
  }
  *seconds = static_cast<int>(number);
}

void ReadAccessLogPath(const char* value, ProxySettings* settings) {
  if (value[0] == '\0') {
    LogMessage("Invalid access log path : %s. Parameter ignored", value);
    return;
  }
  settings->accessLogPath = value;
}

void ReadOriginTrustFile(const char* value, ProxySettings* settings) {
  if (value[0] == '\0') {
    LogMessage("Invalid trust anchors file : %s. Parameter ignored", value);
    return;
  }
  settings->originTrustFile = value;
}

// "host:port": a host of at most 255 characters, a port of 1 to 65535.
void ReadRedisServer(const char* value, ProxySettings* settings) {
  std::string host;
  HostKind kind = HostKind::Name;
  std::uint16_t port = 0;
  if (!ReadServerOption(value, 255, &host, &kind, &port)) {
    LogMessage("Invalid Redis address : %s. Parameter ignored", value);
    return;
  }
  settings->fleet.redisHost = std::move(host);
  settings->fleet.redisPort = port;
}

// A decimal count of bytes, at least 1, at most a TiB.
void ReadShareLimit(const char* value, ProxySettings* settings) {
  std::uint64_t bytes = 0;
  if (!ReadDecimal(value, 13, std::uint64_t{1} << 40, &bytes) || bytes == 0) {
    LogMessage("Invalid fleet share limit : %s. Parameter ignored", value);
    return;
  }
  settings->fleet.shareLimit = static_cast<std::int64_t>(bytes);
}

void ReadAccessLogFormat(const char* value, ProxySettings* settings) {
  std::string_view name(value);
  if (name == "squid") {
    settings->accessLogFormat = AccessLogFormat::Squid;
  } else if (name == "extended") {
    settings->accessLogFormat = AccessLogFormat::Extended;
  } else {
    LogMessage("Invalid access log format : %s. Parameter ignored", value);
  }
}

// "<port>" (on 127.0.0.1 alone: an operator's own machine, unless the
// address is named), "<IPv4 address>:<port>" or "[<IPv6 address>]:<port>".
void ReadAdminListener(const char* value, ProxySettings* settings) {
  std::string_view text(value);
  platform::IpAddress address = platform::IpAddress::Ipv4(0x7f000001);
  std::string_view portText = text;
  std::size_t colon = text.rfind(':');
  bool wellFormed = true;
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      wellFormed = platform::ParseIpv6(host.substr(1, host.size() - 2), &address);
    } else {
      wellFormed = platform::ParseIpv4(host, &address);
    }
  }
  std::uint32_t port = 0;
  if (!wellFormed || !ReadNumber(portText, 65535, &port) || port == 0) {
    LogMessage("Invalid admin listener : %s. Parameter ignored", value);
    return;
  }
  settings->adminEnabled = true;
  settings->adminAddress = platform::SocketAddress{address, static_cast<std::uint16_t>(port)};
}

// Whether a token names a mode, as the entry reads the tail's first two
// characters (host/entry.cc).
bool NamesMode(const char* token) {
  if (token[0] != '-') return false;
  switch (token[1]) {
    case 'n':
    case 'N':
    case 'i':
    case 'I':
    case 'u':
    case 'U':
    case 'v':
    case 'V':
      return true;
    default:
      return false;
  }
}

void ReadRecordingLifetime(const char* value, ProxySettings* settings) {
  std::uint32_t seconds = 0;
  if (!ReadNumber(value, MaximumRecordingLifetimeSeconds, &seconds) || seconds == 0) {
    LogMessage("Invalid recording lifetime : %s. Parameter ignored", value);
    return;
  }
  settings->recordingLifetimeSeconds = static_cast<int>(seconds);
  settings->fleet.recordingLifetimeSeconds = static_cast<int>(seconds);
}

// A decimal count of bytes within [MinimumStoreCapBytes,
// MaximumStoreCapBytes].
void ReadStoreCap(const char* value, ProxySettings* settings) {
  std::uint64_t bytes = 0;
  if (!ReadDecimal(value, 15, static_cast<std::uint64_t>(MaximumStoreCapBytes), &bytes) ||
      bytes < static_cast<std::uint64_t>(MinimumStoreCapBytes)) {
    LogMessage("Invalid recording store size : %s. Parameter ignored", value);
    return;
  }
  settings->storeCapBytes = static_cast<std::int64_t>(bytes);
}

// A comma-separated list of ports, 1 to 65535 each; false when an entry is
// anything else or the list is empty.
bool ReadPortList(const char* value, std::vector<std::uint16_t>* ports) {
  return ReadList(value, [ports](std::string_view entry) {
    std::uint32_t port = 0;
    if (!ReadNumber(entry, 65535, &port) || port == 0) return false;
    ports->push_back(static_cast<std::uint16_t>(port));
    return true;
  });
}

void ReadTunnelPorts(const char* value, ProxySettings* settings) {
  std::vector<std::uint16_t> ports;
  if (!ReadPortList(value, &ports)) {
    LogMessage("Invalid tunnel ports : %s. Parameter ignored", value);
    return;
  }
  settings->tunnelPorts = std::move(ports);
}

void ReadInterceptPorts(const char* value, ProxySettings* settings) {
  if (!platform::TlsAvailable()) {
    // As -T: said, then ignored; the ports' CONNECTs tunnel (with -C) or
    // are refused as without -M.
    LogMessage(
        "Interception ports %s : this build has no TLS, CONNECT is not intercepted. "
        "Parameter ignored",
        value);
    return;
  }
  std::vector<std::uint16_t> ports;
  if (!ReadPortList(value, &ports)) {
    LogMessage("Invalid interception ports : %s. Parameter ignored", value);
    return;
  }
  settings->interceptPorts = std::move(ports);
}

// The host name, cut to the bytes a Via pseudonym may hold (a token), and
// the fetch port; a machine without a name it can tell is
// "internet-proxy".
void SetViaPseudonym(ProxySettings* settings) {
  std::string name;
  for (char c : platform::HostName()) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_';
    if (token) name.push_back(c);
  }
  if (name.empty()) name = "internet-proxy";
  settings->viaPseudonym = name + ":" + std::to_string(settings->fetchPort);
  settings->via = "1.1 " + settings->viaPseudonym;
}

}  // namespace

bool ReadDottedAddress(const char* text, std::size_t length, std::uint32_t* address) {
  std::string_view rest(text, length);
  std::uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return false;
    std::uint32_t number = 0;
    // Three digits at most: "0010" is no part of an address anyone writes.
    if (dot > 3 || !ReadNumber(rest.substr(0, dot), 255, &number)) return false;
    result = (result << 8) | number;
    rest.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  *address = result;
  return true;
}

bool ClientAdmitted(const ProxySettings& settings, const platform::IpAddress& address) {
  if (!settings.clientsRestricted) return true;
  platform::IpAddress unmapped = address.Unmapped();
  return std::any_of(settings.allowedClients.begin(), settings.allowedClients.end(),
                     [&](const ClientNetwork& network) {
                       return InNetwork(unmapped, network) || InNetwork(address, network);
                     });
}

bool TunnelPortAllowed(const ProxySettings& settings, std::uint16_t port) {
  return std::find(settings.tunnelPorts.begin(), settings.tunnelPorts.end(), port) !=
         settings.tunnelPorts.end();
}

bool InterceptPort(const ProxySettings& settings, std::uint16_t port) {
  return std::find(settings.interceptPorts.begin(), settings.interceptPorts.end(), port) !=
         settings.interceptPorts.end();
}

int DerivedWorkerCount(unsigned processors) {
  return static_cast<int>(std::clamp<unsigned>(processors, 1, MaximumWorkerCount));
}

void ReadProxyOptions(char* tail, ProxySettings* settings) {
  if (tail == nullptr) {
    SetViaPseudonym(settings);
    return;
  }
  // Tokens are cut out of a copy, so that a token's value ends at its own
  // end.
  std::string text(tail);
  std::size_t position = 0;
  bool first = true;
  for (;;) {
    position = text.find_first_not_of(" \t", position);
    if (position == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t", position);
    if (end == std::string::npos) end = text.size();
    if (end < text.size()) text[end] = '\0';
    const char* token = text.c_str() + position;
    const char* value = token[0] == '-' && token[1] != '\0' ? token + 2 : nullptr;
    switch (value != nullptr ? token[1] : '\0') {
      case 'p':
        ReadFetchPort(value, settings);
        break;
      case 'P':
        ReadUpstreamOption(value, settings);
        break;
      case 'b':
        ReadBindAddress(value, settings);
        break;
      case 'a':
        ReadAllowedClients(value, settings);
        break;
      case 'c':
        ReadConnectionLimit(value, settings);
        break;
      case 'w':
        ReadWorkerCount(value, settings);
        break;
      case 't':
        ReadTimeout(value, "client", &settings->clientTimeoutSeconds);
        break;
      case 'o':
        ReadTimeout(value, "origin", &settings->originTimeoutSeconds);
        break;
      case 'l':
        ReadAccessLogPath(value, settings);
        break;
      case 'C':
        ReadTunnelPorts(value, settings);
        break;
      case 'M':
        ReadInterceptPorts(value, settings);
        break;
      case 'R':
        ReadRedisServer(value, settings);
        break;
      case 's':
        ReadShareLimit(value, settings);
        break;
      case 'e':
        ReadRecordingLifetime(value, settings);
        break;
      case 'L':
        ReadAccessLogFormat(value, settings);
        break;
      case 'm':
        ReadAdminListener(value, settings);
        break;
      case 'd':
        ReadStoreCap(value, settings);
        break;
      case 'T':
        ReadOriginTrustFile(value, settings);
        break;
      default:
        if (!first || !NamesMode(token)) {
          LogMessage("Unknown option : %s. Parameter ignored", token);
        }
        break;
    }
    first = false;
    if (end >= text.size()) break;
    position = end + 1;
  }
  // Known only once every token is read, as -p may come after -m.
  if (settings->adminEnabled && (settings->adminAddress.port == settings->fetchPort ||
                                 settings->adminAddress.port == settings->replayPort)) {
    LogMessage(
        "Invalid admin listener : port %u is the fetch or the replay port. Parameter ignored",
        static_cast<unsigned>(settings->adminAddress.port));
    settings->adminEnabled = false;
  }
  SetViaPseudonym(settings);
}

int ParseProxyOptions(char* tail) {
  // The listeners start as none and the recording table empty in a new
  // process; this runs once per process, before either is used.
  proxySettings = ProxySettings{};
  StartJanitor();
  ReadProxyOptions(tail, &proxySettings);
  return 1;
}

}  // namespace inetproxy
