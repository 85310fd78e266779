// CONNECT interception through the built proxy (-M), against real TLS
// origins on 127.0.0.1 and curl trusting the proxy's own certificate
// authority: the fetch port fetches and records the requests inside, the
// replay port replays them byte for byte with the same X-Sign, each host
// gets a certificate curl verifies for it, a port in -C alone still
// tunnels, and no key material reaches the events, the access log or the
// metrics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/tls_origin.h"

namespace inetproxy {
namespace {

using namespace testing;

// curl's exit code when the peer's certificate does not verify.
constexpr int CurlPeerFailedVerification = 60;

std::string BinaryBytes(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// The response inside the tunnel: what follows curl's copy of the proxy's
// own "200 Connection established" head.
std::string InnerResponse(const std::string& raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200 Connection established", 0) != 0 || end == std::string::npos) {
    return raw;
  }
  return raw.substr(end + 4);
}

std::string XSign(const std::string& response) {
  std::size_t at = response.find("\r\nX-Sign: ");
  return at == std::string::npos ? std::string() : response.substr(at + 10, 32);
}

unsigned Mode(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 0777;
}

class InterceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origins.AddFile("/small.txt", "hello over tls\n"));
    ASSERT_TRUE(origins.AddFile("/deep/binary", binary));
    ASSERT_TRUE(origins.Start(TlsOriginKind::Good)) << origins.Output();
    state = origins.directory + "/proxy-state";
    log = origins.directory + "/access.log";
  }

  // The proxy, intercepting the good origin's port and trusting the test
  // CA for the origins; `extra` adds options.
  bool StartProxy(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"-M" + std::to_string(origins.Port(TlsOriginKind::Good)),
                                          "-T" + origins.CaFile(), "-l" + log};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return proxy.Start(arguments, {"STATE_DIRECTORY=" + state});
  }
  std::string OurCa() const { return state + "/ca-certificate.pem"; }
  std::string OurKey() const { return state + "/ca-key.pem"; }

  CurlResult Through(std::uint16_t port, const std::string& url,
                     std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--cacert", OurCa(), "--http1.1"});
    return Curl(port, url, extra);
  }

  TlsOrigins origins;
  RunningProxy proxy;
  std::string state;
  std::string log;
  const std::string binary = BinaryBytes(200 * 1024 + 17);
};

TEST_F(InterceptTest, FetchedInsideTheTunnelRecordedAndReplayedByteForByteWithTheSameSign) {
  ASSERT_TRUE(StartProxy()) << proxy.Output();
  struct Case {
    std::string host;
    std::string path;
    std::string body;
  };
  // curl checks each leaf against the host it asked for: an address and a
  // name.
  const std::vector<Case> cases = {
      {"127.0.0.1", "/small.txt", "hello over tls\n"},
      {"localhost", "/deep/binary", binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    std::string url = origins.Url(TlsOriginKind::Good, c.path, c.host);
    CurlResult fetched = Through(proxy.fetchPort, url);
    ASSERT_EQ(fetched.exitCode, 0) << proxy.Output();
    std::string response = InnerResponse(fetched.bytes);
    ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.substr(0, 300);
    EXPECT_TRUE(response.size() >= c.body.size() &&
                response.compare(response.size() - c.body.size(), c.body.size(), c.body) == 0);
    EXPECT_EQ(XSign(response).size(), 32u);

    CurlResult replayed = Through(proxy.replayPort, url);
    ASSERT_EQ(replayed.exitCode, 0) << proxy.Output();
    EXPECT_TRUE(InnerResponse(replayed.bytes) == response);
    EXPECT_EQ(XSign(InnerResponse(replayed.bytes)), XSign(response));
  }
  // Recorded under the https URL, the port kept as it is not 443.
  std::string logged = ReadWholeFile(log);
  EXPECT_NE(logged.find("GET https://127.0.0.1:" +
                        std::to_string(origins.Port(TlsOriginKind::Good)) + "/small.txt"),
            std::string::npos)
      << logged;
}

TEST_F(InterceptTest, TheConnectHostDecidesWhereEveryRequestGoes) {
  ASSERT_TRUE(StartProxy()) << proxy.Output();
  std::string url = origins.Url(TlsOriginKind::Good, "/small.txt");
  // A Host line naming another host changes neither the origin nor the
  // key: the replay of the plain URL finds the response.
  CurlResult fetched = Through(proxy.fetchPort, url, {"-H", "Host: elsewhere.test"});
  ASSERT_EQ(fetched.exitCode, 0) << proxy.Output();
  EXPECT_NE(fetched.bytes.find("hello over tls\n"), std::string::npos) << fetched.bytes;
  CurlResult replayed = Through(proxy.replayPort, url);
  ASSERT_EQ(replayed.exitCode, 0) << proxy.Output();
  EXPECT_TRUE(InnerResponse(replayed.bytes) == InnerResponse(fetched.bytes));
}

// The admin listener's count of replays waiting for their recording.
int ReplaysWaiting(std::uint16_t admin) {
  std::string metrics = Fetch(admin, "GET /metrics HTTP/1.0\r\n\r\n").received;
  const std::string name = "\ninternet_proxy_replays_waiting ";
  std::size_t at = metrics.find(name);
  return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + name.size());
}

TEST_F(InterceptTest, AReplayInsideTheTunnelWaitsForTheFetchOfItsHttpsUrl) {
  std::uint16_t admin = FreeLoopbackPort();
  ASSERT_NE(admin, 0);
  ASSERT_TRUE(StartProxy({"-m" + std::to_string(admin)})) << proxy.Output();
  std::string url = origins.Url(TlsOriginKind::Good, "/deep/binary");
  CurlResult replayed;
  std::thread replay([&] { replayed = Through(proxy.replayPort, url); });
  // The fetch starts once the replay waits, inside its session.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReplaysWaiting(admin) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReplaysWaiting(admin), 1);
  CurlResult fetched = Through(proxy.fetchPort, url);
  replay.join();
  ASSERT_EQ(fetched.exitCode, 0) << proxy.Output();
  ASSERT_EQ(replayed.exitCode, 0) << proxy.Output();
  EXPECT_TRUE(InnerResponse(replayed.bytes) == InnerResponse(fetched.bytes));
}

// -M wins over -C for a port in both; a port in -C alone tunnels to the
// origin, whose own certificate then reaches curl; one in neither list is
// refused.
TEST_F(InterceptTest, OnlyTheListedPortsAreInterceptedAndTheOthersTunnelOrAreRefused) {
  ASSERT_TRUE(origins.Start(TlsOriginKind::Expired)) << origins.Output();
  ASSERT_TRUE(origins.Start(TlsOriginKind::WrongName)) << origins.Output();
  std::uint16_t good = origins.Port(TlsOriginKind::Good);
  std::uint16_t expired = origins.Port(TlsOriginKind::Expired);
  ASSERT_TRUE(StartProxy({"-C" + std::to_string(good) + "," + std::to_string(expired)}))
      << proxy.Output();

  CurlResult intercepted = Through(proxy.fetchPort, origins.Url(TlsOriginKind::Good, "/small.txt"));
  EXPECT_EQ(intercepted.exitCode, 0) << proxy.Output();
  // The certificate presented is the proxy's, which a client that trusts
  // only the origin's CA refuses.
  CurlResult distrusted = Curl(proxy.fetchPort, origins.Url(TlsOriginKind::Good, "/small.txt"),
                               {"--cacert", origins.CaFile()});
  EXPECT_EQ(distrusted.exitCode, CurlPeerFailedVerification);

  // Tunnelled: the origin's expired certificate, which the test CA issued,
  // is what curl sees.
  CurlResult tunnelled = Curl(proxy.fetchPort, origins.Url(TlsOriginKind::Expired, "/small.txt"),
                              {"--cacert", origins.CaFile()});
  EXPECT_EQ(tunnelled.exitCode, CurlPeerFailedVerification);
  CurlResult trusted = Curl(proxy.fetchPort, origins.Url(TlsOriginKind::Expired, "/small.txt"),
                            {"--cacert", origins.CaFile(), "-k"});
  EXPECT_EQ(trusted.exitCode, 0);
  EXPECT_NE(trusted.bytes.find("hello over tls\n"), std::string::npos);

  Exchange refused =
      Fetch(proxy.fetchPort,
            "CONNECT 127.0.0.1:" + std::to_string(origins.Port(TlsOriginKind::WrongName)) +
                " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.received.substr(0, 22), "HTTP/1.0 403 Forbidden") << refused.received;
  // The replay port tunnels nothing.
  Exchange notOffered =
      Fetch(proxy.replayPort, "CONNECT 127.0.0.1:" + std::to_string(expired) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notOffered.received.substr(0, 28), "HTTP/1.0 501 Not Implemented")
      << notOffered.received;
}

TEST_F(InterceptTest, TheKeyStaysOwnerOnlyAndOutOfEveryOutput) {
  std::uint16_t admin = FreeLoopbackPort();
  ASSERT_NE(admin, 0);
  ASSERT_TRUE(StartProxy({"-m" + std::to_string(admin)})) << proxy.Output();
  CurlResult fetched = Through(proxy.fetchPort, origins.Url(TlsOriginKind::Good, "/small.txt"));
  ASSERT_EQ(fetched.exitCode, 0) << proxy.Output();
  EXPECT_EQ(Mode(OurKey()), 0600u);
  std::string key = ReadWholeFile(OurKey());
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  // A line of the key's base64 body.
  std::string body = key.substr(key.find('\n') + 1, 40);
  Exchange metrics = Fetch(admin, "GET /metrics HTTP/1.0\r\n\r\n");
  ASSERT_NE(metrics.received.find("200"), std::string::npos);
  Exchange listing = Fetch(admin, "GET /recordings HTTP/1.0\r\n\r\n");
  for (const std::string& output :
       {proxy.Output(), ReadWholeFile(log), metrics.received, listing.received}) {
    EXPECT_EQ(output.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(output.find(body), std::string::npos);
  }
  // The event of the first start names the certificate, for the operator.
  EXPECT_NE(proxy.Output().find(OurCa()), std::string::npos) << proxy.Output();
}

}  // namespace
}  // namespace inetproxy
