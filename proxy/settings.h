// The proxy's settings: two ports, an optional upstream proxy, where to
// listen and whom to admit, the limits and time limits of a connection, the
// access log and the ports a CONNECT tunnel may reach; read once from the
// command-line tail. The listeners that use them are in proxy/listeners.h.
//
// Every option is one token: a letter and its value, case-sensitive; a later
// token overrides an earlier one of the same letter. A first token that
// names a mode (-n, -i, -u, -v in any case) is the mode's; every other
// token that is no option is reported once ("Unknown option : <token>.
// Parameter ignored"). A malformed value is reported (event 107, "...
// Parameter ignored") and leaves the setting as it was.
//   -p<port>                fetch port, 1 to 65534; replay is the next port
//   -P<host>:<port>         upstream proxy ("[v6]:port" for an IPv6 literal)
//   -b<address>             listening address of both ports, IPv4 or IPv6
//   -a<address/prefix>,...  networks whose clients are admitted, IPv4 or IPv6
//   -c<n>                   most connections served at once
//   -w<n>                   worker loops, 1 to MaximumWorkerCount
//   -t<seconds>             client time limit (0: none)
//   -o<seconds>             origin time limit (0: none)
//   -l<path>                access log ("-": standard output)
//   -L<format>              its format: squid (the default) or extended
//   -C<port>,...            ports a CONNECT tunnel may reach
//   -M<port>,...            ports whose CONNECTs the proxy intercepts: it
//                           answers TLS itself with a leaf of its own
//                           certificate authority
//                           (proxy/certificate_authority_store.h) and
//                           fetches (or replays) the requests inside; a
//                           port in -C as well is intercepted
//   -R<host>:<port>         the fleet's Redis server (fleet/fleet.h; "[v6]:port")
//   -s<bytes>               longest response shared through the fleet
//   -m[<address>:]<port>    the admin listener (proxy/admin.h); a bare port
//                           listens on 127.0.0.1 only; never the fetch or
//                           the replay port
//   -e<seconds>             recordings' lifetime after completion, 1 to
//                           MaximumRecordingLifetimeSeconds (the janitor's
//                           and the fleet's)
//   -T<file>                extra trust anchors (a PEM bundle) for https
//                           origins, beside the system's store; read at the
//                           start, which fails when it cannot be read
//
// Owns: proxySettings.
// Threads: ParseProxyOptions on the main thread before any worker
// exists (the settings are read-only afterwards); ReadProxyOptions on any
// thread, with settings of its caller's.
// Failures: none returned; malformed options are reported and ignored, but
// a malformed -b is also noted so that the start fails rather than listen
// on every address (bindAddressMalformed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "platform/net.h"
#include "proxy/access_log.h"
#include "proxy/url.h"
#include "recording/recording_table.h"

namespace inetproxy {

// A network of admitted clients: an address of the same family matches when
// its first prefixLength bits are the network's (whose other bits are 0).
struct ClientNetwork {
  platform::IpAddress network;
  int prefixLength = 0;
};

// Defaults of the time limits, in seconds. The client's is nginx's
// client_header_timeout and close to its keepalive_timeout (60 and 75 s);
// the origin's is nginx's proxy_connect_timeout and proxy_read_timeout (60 s),
// and squid's connect_timeout (60 s). Long enough for any client or origin
// that is merely slow; short enough that an abandoned connection gives its
// thread back within a minute or two.
inline constexpr int DefaultClientTimeoutSeconds = 60;
inline constexpr int DefaultOriginTimeoutSeconds = 60;
// The largest time limit an option accepts: one day.
inline constexpr int MaximumTimeoutSeconds = 24 * 60 * 60;
// The largest connection cap an option accepts.
inline constexpr int MaximumConnectionLimit = 1000000;
// The smallest and the largest store cap an option accepts: a segment of
// the smallest size the store makes, and 16 TiB.
inline constexpr std::int64_t MinimumStoreCapBytes = std::int64_t{64} << 10;
inline constexpr std::int64_t MaximumStoreCapBytes = std::int64_t{1} << 44;
// The most worker loops an option accepts, or the start derives: far more
// than any machine's processors this runs on, and few enough that a typo
// cannot make the start spend its memory on loops.
inline constexpr int MaximumWorkerCount = 256;

struct ProxySettings {
  std::uint16_t fetchPort = 80;
  std::uint16_t replayPort = 81;  // always fetchPort + 1
  // Empty: every connection goes straight to the origin. As connected to
  // (proxy/url.h): an IPv6 literal without its brackets.
  char upstreamHost[260] = {};
  HostKind upstreamHostKind = HostKind::Name;
  std::uint16_t upstreamPort = 0;
  // What the fetch port adds to every request it forwards as "Via: <via>",
  // "1.1 <pseudonym>", and the pseudonym by which it knows a request that
  // has passed it already: the machine's host name and the fetch port
  // ("host:8080"), never anything secret. Set from the options.
  std::string viaPseudonym;
  std::string via;

  // Listening address of both ports; family None: every IPv4 and IPv6
  // address (proxy/listeners.h).
  platform::IpAddress bindAddress;
  // A -b value could not be read: the start fails instead of listening on
  // an address nobody asked for.
  bool bindAddressMalformed = false;
  // Only clients of these networks are admitted; others get the 403 page.
  // Unrestricted: everyone is admitted. An -a option whose every entry was
  // malformed admits nobody (and says so), rather than everybody.
  bool clientsRestricted = false;
  std::vector<ClientNetwork> allowedClients;
  // Most connections served at once; 0 until the start derives it from the
  // descriptor limit (proxy/listeners.h).
  int connectionLimit = 0;
  // Worker loops that serve the connections; 0 until the start makes it one
  // per processor (DerivedWorkerCount).
  int workerCount = 0;
  // 0: no time limit.
  int clientTimeoutSeconds = DefaultClientTimeoutSeconds;
  int originTimeoutSeconds = DefaultOriginTimeoutSeconds;
  // Empty: no access log; "-": standard output.
  std::string accessLogPath;
  AccessLogFormat accessLogFormat = AccessLogFormat::Squid;
  // The admin listener's address and port; none unless -m named one.
  bool adminEnabled = false;
  platform::SocketAddress adminAddress;
  // Seconds a completed recording is kept (RecordingContext::lifetimeSeconds;
  // the fleet's copy, fleet.recordingLifetimeSeconds, follows it).
  int recordingLifetimeSeconds = RecordingLifetimeSeconds;
  // Bytes the recording store's segments may hold at most (-d); 0: a
  // quarter of the temporary file system's free space at the start
  // (DefaultStoreCap in recording/segment_store.h).
  std::int64_t storeCapBytes = 0;
  // Extra trust anchors for https origins (-T); empty: the system's store
  // alone.
  std::string originTrustFile;
  // Ports a CONNECT tunnel may reach; empty: CONNECT is refused (501).
  std::vector<std::uint16_t> tunnelPorts;
  // Ports whose CONNECTs are intercepted rather than tunnelled; empty: none,
  // and no certificate authority is loaded or made.
  std::vector<std::uint16_t> interceptPorts;
  // The fleet's Redis server (empty host: recordings stay local) and the
  // longest response it shares.
  FleetSettings fleet;
};

extern ProxySettings proxySettings;

// Resets the settings, starts the janitor and reads the options from the
// tail (which it may cut in place). Returns 1.
int ParseProxyOptions(char* tail);
// Reads the options alone, without starting anything (tests).
void ReadProxyOptions(char* tail, ProxySettings* settings);

// Whether a client address is admitted by the settings. An IPv4-mapped IPv6
// address (an IPv4 client of a dual-stack listener) matches the IPv4
// networks as its IPv4 address, and the IPv6 networks as it is.
bool ClientAdmitted(const ProxySettings& settings, const platform::IpAddress& address);
// Whether a CONNECT tunnel may reach the port.
bool TunnelPortAllowed(const ProxySettings& settings, std::uint16_t port);
// Whether a CONNECT to the port is intercepted (which wins over a tunnel).
bool InterceptPort(const ProxySettings& settings, std::uint16_t port);
// The worker loops of a start without -w: one per processor (`processors`
// as std::thread::hardware_concurrency gives it, 0 when unknown), at least
// 1 and at most MaximumWorkerCount.
int DerivedWorkerCount(unsigned processors);

// A strict dotted IPv4 address: four decimal numbers of 0 to 255, nothing
// around them. False when the text is anything else. Host byte order.
bool ReadDottedAddress(const char* text, std::size_t length, std::uint32_t* address);

}  // namespace inetproxy
