// Addresses as the built binary meets them: listeners of both families by
// default, -b and -a with IPv6, an IPv6 origin by literal and by name, a
// name that begins with a digit looked up like any other, a malformed -b
// that fails the start, and a request for the proxy's own port answered
// with one 508 instead of a connection to itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "platform/testing/process_runner.h"
#include "platform/thread.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/proxy_process.h"

namespace inetproxy {
namespace {

using namespace testing;

constexpr int WaitMs = 10000;
const char* const Body = "served by the origin";

OriginResponder Always(OriginReply reply) {
  return [reply](const OriginRequest&) { return reply; };
}

// curl through the proxy's port on ::1 instead of 127.0.0.1 (curl takes the
// last -x it is given).
CurlResult CurlOverIpv6(std::uint16_t proxyPort, const std::string& url) {
  return Curl(proxyPort, url, {"-x", "[::1]:" + std::to_string(proxyPort)});
}

bool Served(const CurlResult& result) {
  return result.exitCode == 0 && result.bytes.find(" 200 ") != std::string::npos &&
         result.bytes.find(Body) != std::string::npos;
}

std::string StatusOf(const CurlResult& result) {
  std::size_t blank = result.bytes.find(' ');
  return blank == std::string::npos ? "none" : result.bytes.substr(blank + 1, 3);
}

// The access log's lines, each cut to its client address and kind/status.
std::vector<std::string> LogEntries(const std::string& path) {
  std::vector<std::string> entries;
  std::istringstream in(ReadWholeFile(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string end, duration, client, kind;
    fields >> end >> duration >> client >> kind;
    entries.push_back(client + " " + kind);
  }
  return entries;
}

// Waits until the access log holds `count` lines (the writer thread is
// behind the client's last byte).
std::vector<std::string> WaitLogEntries(const std::string& path, std::size_t count) {
  std::vector<std::string> entries;
  for (int i = 0; i < 200; ++i) {
    entries = LogEntries(path);
    if (entries.size() >= count) break;
    platform::SleepMilliseconds(25);
  }
  return entries;
}

// A proxy started with ProxyProcess directly: with -b on an address other
// than 127.0.0.1 the helpers that wait for 127.0.0.1 ports cannot tell it
// has started.
struct BoundProxy {
  ProxyProcess process;
  std::uint16_t fetchPort = 0;
  bool Start(const std::vector<std::string>& arguments) {
    fetchPort = FreeLoopbackPortPair();
    std::vector<std::string> all = {"-n", "-p" + std::to_string(fetchPort)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return fetchPort != 0 && process.Start(all) &&
           process.WaitForLine("information 105 EventStarted", WaitMs);
  }
};

TEST(Ipv6Test, FetchAndReplayThroughIpv6ListenersFromAnIpv6Origin) {
  OriginServer origin;
  ASSERT_TRUE(origin.StartIpv6(Always(PlainResponse(Body))));
  BoundProxy proxy;
  ASSERT_TRUE(proxy.Start({"-b::1"})) << proxy.process.Output();
  const std::string url = "http://[::1]:" + std::to_string(origin.port) + "/six";

  CurlResult fetched = CurlOverIpv6(proxy.fetchPort, url);
  EXPECT_TRUE(Served(fetched)) << fetched.bytes;
  CurlResult replayed = CurlOverIpv6(static_cast<std::uint16_t>(proxy.fetchPort + 1), url);
  EXPECT_TRUE(Served(replayed)) << replayed.bytes;
  EXPECT_EQ(replayed.bytes, fetched.bytes);
  EXPECT_EQ(origin.Requests().size(), 1u);
  // Listening on ::1 alone: 127.0.0.1 is nobody's.
  Socket v4 = ConnectLoopback(proxy.fetchPort);
  EXPECT_EQ(v4, NoSocket);
  if (v4 != NoSocket) platform::CloseHandle(v4);
}

TEST(Ipv6Test, ATunnelReachesAnIpv6Origin) {
  OriginServer origin;
  ASSERT_TRUE(origin.StartIpv6(Always(PlainResponse(Body))));
  const std::string port = std::to_string(origin.port);
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-C" + port})) << proxy.Output();
  // The tunnel's first bytes come with its CONNECT and pass once it stands.
  Exchange answer =
      Fetch(proxy.fetchPort, "CONNECT [::1]:" + port + " HTTP/1.1\r\nHost: [::1]:" + port +
                                 "\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.received.rfind("HTTP/1.1 200 ", 0), 0u) << answer.received;
  EXPECT_NE(answer.received.find(Body), std::string::npos) << answer.received;
  EXPECT_EQ(origin.Requests().size(), 1u);
}

TEST(Ipv6Test, TheDefaultListenersServeClientsOfBothFamilies) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(Body))));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({"-l" + log, "-Lextended"})) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/both");

  EXPECT_TRUE(Served(Curl(proxy.fetchPort, url)));
  EXPECT_TRUE(Served(CurlOverIpv6(proxy.fetchPort, url)));
  EXPECT_TRUE(Served(CurlOverIpv6(proxy.replayPort, url)));
  // An IPv4 client of the dual-stack listener is logged as IPv4, an IPv6
  // one in its RFC 5952 form.
  EXPECT_EQ(WaitLogEntries(log, 3),
            (std::vector<std::string>{"127.0.0.1 fetch/200", "::1 fetch/200", "::1 replay/200"}));
}

TEST(Ipv6Test, AdmissionRulesOfEitherFamilyMatchTheirClients) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(Body))));
  const std::string url = OriginUrl(origin.port, "/admitted");
  struct Case {
    const char* rule;
    const char* ipv4Status;  // a client on 127.0.0.1, IPv4-mapped on the listener
    const char* ipv6Status;  // a client on ::1
  };
  const Case cases[] = {
      {"-a::1/128", "403", "200"},
      {"-a127.0.0.1/32", "200", "403"},
      {"-a::1/128,127.0.0.0/8", "200", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    RunningProxy proxy;
    // The start waits for 127.0.0.1, which a refusal still accepts.
    ASSERT_TRUE(proxy.Start({c.rule})) << proxy.Output();
    EXPECT_EQ(StatusOf(Curl(proxy.fetchPort, url)), c.ipv4Status);
    EXPECT_EQ(StatusOf(CurlOverIpv6(proxy.fetchPort, url)), c.ipv6Status);
  }
}

TEST(StartupTest, AMalformedListeningAddressFailsTheStart) {
  for (const char* value : {"127.0.0.l", "::1::", "localhost", "127.1"}) {
    SCOPED_TRACE(value);
    std::uint16_t port = FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({"-n", "-p" + std::to_string(port), std::string("-b") + value}));
    int code = proxy.WaitExit(WaitMs);
    std::string output = proxy.Output();
    EXPECT_NE(code, 0) << output;
    EXPECT_NE(code, -1) << output;
    std::string invalid =
        std::string("Invalid listening address : ") + value + ". Parameter ignored";
    std::size_t reported = output.find(invalid);
    std::size_t failed = output.find("error 104 EventInitFailed");
    EXPECT_NE(reported, std::string::npos) << output;
    EXPECT_NE(failed, std::string::npos) << output;
    EXPECT_LT(reported, failed) << output;
    EXPECT_EQ(output.find("EventStarted"), std::string::npos) << output;
    Socket client = ConnectLoopback(port);
    EXPECT_EQ(client, NoSocket) << "nothing listens";
    if (client != NoSocket) platform::CloseHandle(client);
  }
}

// The proxy under a private mount namespace whose /etc/hosts is the test's
// own: names resolve on this machine alone, and the machine's file is never
// touched. Empty when such a namespace cannot be had here.
std::vector<std::string> PrivateHostsLauncher(const std::string& hostsPath) {
  const std::vector<std::string> launcher = {"/usr/bin/unshare",
                                             "--mount",
                                             "--propagation",
                                             "private",
                                             "/bin/sh",
                                             "-c",
                                             "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                             hostsPath};
  std::vector<std::string> probe(launcher.begin() + 1, launcher.end());
  probe.push_back("/bin/true");
  ChildProcess* child = StartChild(launcher[0], probe, {});
  if (child == nullptr) return {};
  int code = WaitChild(child, WaitMs);
  DestroyChild(child);
  return code == 0 ? launcher : std::vector<std::string>{};
}

TEST(NamesTest, ADigitFirstNameAndAnIpv6OnlyNameAreLookedUp) {
  OriginServer v4Origin;
  ASSERT_TRUE(v4Origin.Start(Always(PlainResponse(Body))));
  OriginServer v6Origin;
  ASSERT_TRUE(v6Origin.StartIpv6(Always(PlainResponse(Body))));
  RunningProxy proxy;
  const std::string hosts = proxy.directory + "/hosts";
  {
    std::ofstream out(hosts);
    out << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 1e100.test 3com.test\n::1 v6only.test\n";
  }
  proxy.launcher = PrivateHostsLauncher(hosts);
  if (proxy.launcher.empty()) GTEST_SKIP() << "no private mount namespace can be had here";
  ASSERT_TRUE(proxy.Start()) << proxy.Output();

  for (const char* name : {"1e100.test", "3com.test"}) {
    CurlResult result = Curl(
        proxy.fetchPort, std::string("http://") + name + ":" + std::to_string(v4Origin.port) + "/");
    EXPECT_TRUE(Served(result)) << name << ": " << result.bytes;
  }
  CurlResult v6 =
      Curl(proxy.fetchPort, "http://v6only.test:" + std::to_string(v6Origin.port) + "/");
  EXPECT_TRUE(Served(v6)) << v6.bytes;
  EXPECT_EQ(v4Origin.Requests().size(), 2u);
  EXPECT_EQ(v6Origin.Requests().size(), 1u);
}

TEST(LoopTest, ARequestForTheProxysOwnPortGetsOne508AndNoSecondConnection) {
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({"-l" + log, "-Lextended"})) << proxy.Output();
  const std::string fetch = std::to_string(proxy.fetchPort);
  const std::string replay = std::to_string(proxy.replayPort);
  // Origin form with a Host naming the proxy (curl without -x), and
  // absolute targets naming either port by address or by name.
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + fetch + "\r\n\r\n",
      "GET http://127.0.0.1:" + replay + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://localhost:" + fetch + "/ HTTP/1.0\r\n\r\n",
      "GET http://[::1]:" + fetch + "/ HTTP/1.0\r\n\r\n",
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    Exchange answer = Fetch(proxy.fetchPort, requests[i]);
    EXPECT_EQ(answer.received.rfind("HTTP/1.0 508 Loop Detected\r\nX-Sign: ", 0), 0u)
        << answer.received;
    EXPECT_NE(answer.received.find("Loop detected"), std::string::npos);
    EXPECT_TRUE(answer.closed);
    // One line per request, its own: no second accept ever logged one.
    std::vector<std::string> entries = WaitLogEntries(log, i + 1);
    EXPECT_EQ(entries.size(), i + 1);
    if (!entries.empty()) {
      EXPECT_EQ(entries.back(), "127.0.0.1 fetch/508");
    }
  }
  platform::SleepMilliseconds(200);
  EXPECT_EQ(LogEntries(log).size(), requests.size());
}

TEST(LoopTest, TwoChainedProxiesStillServe) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(Body))));
  RunningProxy second;
  ASSERT_TRUE(second.Start()) << second.Output();
  RunningProxy first;
  ASSERT_TRUE(first.Start({"-P127.0.0.1:" + std::to_string(second.fetchPort)})) << first.Output();
  EXPECT_TRUE(Served(Curl(first.fetchPort, OriginUrl(origin.port, "/chained"))));
  EXPECT_EQ(origin.Requests().size(), 1u);
}

}  // namespace
}  // namespace inetproxy
