// The request side of interception: which CONNECTs are intercepted and
// what an accepted one leaves on the record, and what the requests inside
// an intercepted connection name, on both ports. The TLS itself is met end
// to end (tests/end_to_end/intercept_test.cc).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tls.h"
#include "proxy/leaf_cache.h"
#include "proxy/request_start.h"
#include "proxy/settings.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::TestConnection;

std::string Queued(const ByteQueue& queue) {
  return std::string(queue.bytes != nullptr ? queue.bytes : "", queue.length);
}

std::string Text(const OwnedText& text) {
  return text ? std::string(text.get()) : std::string("(none)");
}

class InterceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::TlsAvailable()) GTEST_SKIP() << "no TLS in this build";
    authority = platform::CertificateAuthority::Generate("test CA", 1'800'000'000, nullptr);
    ASSERT_NE(authority, nullptr);
    leaves = std::make_unique<LeafCache>(authority.get());
    context.leaves = leaves.get();
    // The requests inside are https ones: without TLS towards origins they
    // would get the 501 page.
    std::string error;
    origins = platform::TlsClientConfig::Create("", &error);
    ASSERT_NE(origins, nullptr) << error;
    context.tlsClient = origins.get();
    saved = proxySettings;
  }
  void TearDown() override { proxySettings = saved; }

  // The client's bytes, framed as the port frames them.
  RequestStep Frame(TestConnection* test, const std::string& bytes) {
    Connection& connection = test->connection;
    EXPECT_EQ(AppendToServer(&connection, bytes.data(), static_cast<int>(bytes.size())), 1);
    connection.toServer.held = connection.toServer.length;
    return connection.mode == Fetch ? FrameRequests(&connection) : FrameReplayRequest(&connection);
  }

  ConnectionEnvironment environment;
  std::unique_ptr<platform::CertificateAuthority> authority;
  std::unique_ptr<LeafCache> leaves;
  std::unique_ptr<platform::TlsClientConfig> origins;
  ProxyContext context;
  ProxySettings saved;
};

TEST_F(InterceptionTest, AConnectToAListedPortIsInterceptedOnBothPorts) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> intercept;
    std::vector<std::uint16_t> tunnel;
    std::string bytes;
    RequestStep step;
    std::string authority;  // what the requests inside will name
    std::string leafHost;
    std::string page;  // the start of the page that refuses it
  };
  const std::string early = "\x16\x03\x01\x02\x00";
  const std::vector<Case> cases = {
      {"a name, lower-cased, 443 left out",
       {443},
       {},
       "CONNECT Example.TEST:443 HTTP/1.1\r\nHost: Example.TEST:443\r\n\r\n",
       RequestStep::Intercept,
       "example.test",
       "example.test",
       ""},
      {"an IPv6 literal on another port",
       {8443},
       {},
       "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n",
       RequestStep::Intercept,
       "[::1]:8443",
       "::1",
       ""},
      {"an IPv4 literal",
       {443},
       {},
       "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n",
       RequestStep::Intercept,
       "127.0.0.1",
       "127.0.0.1",
       ""},
      {"-M wins over -C",
       {443},
       {443},
       "CONNECT h.test:443 HTTP/1.1\r\n\r\n",
       RequestStep::Intercept,
       "h.test",
       "h.test",
       ""},
      {"early bytes cannot reach the session",
       {443},
       {},
       "CONNECT h.test:443 HTTP/1.1\r\n\r\n" + early,
       RequestStep::End,
       "(none)",
       "(none)",
       "HTTP/1.0 400 Bad Request"},
      {"no host a leaf can name",
       {443},
       {},
       "CONNECT a_b:443 HTTP/1.1\r\n\r\n",
       RequestStep::End,
       "(none)",
       "(none)",
       "HTTP/1.0 400 Bad Request"},
      {"a port of neither list",
       {443},
       {},
       "CONNECT h.test:8443 HTTP/1.1\r\n\r\n",
       RequestStep::End,
       "(none)",
       "(none)",
       "HTTP/1.0 501 Not Implemented"},
  };
  for (ConnectionMode mode : {Fetch, Replay}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == Fetch ? " (fetch)" : " (replay)"));
      proxySettings.interceptPorts = c.intercept;
      proxySettings.tunnelPorts = c.tunnel;
      TestConnection test(mode, context);
      EXPECT_EQ(Frame(&test, c.bytes), c.step);
      EXPECT_EQ(Text(test.connection.interceptAuthority), c.authority);
      EXPECT_EQ(Text(test.connection.interceptHost), c.leafHost);
      EXPECT_EQ(Queued(test.connection.toClient).substr(0, c.page.size()), c.page);
      if (c.step == RequestStep::Intercept) {
        EXPECT_EQ(test.connection.toServer.length, 0);
        EXPECT_FALSE(test.connection.tunnel);
      }
    }
  }

  // Without leaves (a start without -M) the lists are the tunnel's alone.
  proxySettings.interceptPorts = {443};
  proxySettings.tunnelPorts = {443};
  TestConnection plain(Fetch);
  EXPECT_EQ(Frame(&plain, "CONNECT h.test:443 HTTP/1.1\r\n\r\n"), RequestStep::Tunnel);
}

// Inside, the CONNECT's authority decides: the path (and query) of the
// target is taken whatever its form, and the Host line is replaced.
TEST_F(InterceptionTest, TheRequestsInsideNameResourcesOfTheConnectsAuthorityAlone) {
  struct Case {
    const char* authority;
    std::string request;
    std::string resource;
    std::string forwarded;  // the head's start as it goes to the origin
  };
  const std::vector<Case> cases = {
      {"h.test", "GET /a?b HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", "https://h.test/a?b",
       "GET /a?b HTTP/1.1\r\nHost: h.test\r\n"},
      {"h.test:8443", "GET /a HTTP/1.1\r\nHost: h.test:8443\r\n\r\n", "https://h.test:8443/a",
       "GET /a HTTP/1.1\r\nHost: h.test:8443\r\n"},
      {"h.test", "GET http://elsewhere.test/x HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n",
       "https://h.test/x", "GET /x HTTP/1.1\r\nHost: h.test\r\n"},
      {"[::1]", "GET / HTTP/1.1\r\n\r\n", "https://[::1]/", "GET / HTTP/1.1\r\n"},
      {"h.test", "OPTIONS * HTTP/1.1\r\nHost: h.test\r\n\r\n", "https://h.test",
       "OPTIONS * HTTP/1.1\r\nHost: h.test\r\n"},
  };
  for (ConnectionMode mode : {Fetch, Replay}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request + (mode == Fetch ? " (fetch)" : " (replay)"));
      TestConnection test(mode, context);
      test.connection.interceptAuthority = CopyText(c.authority);
      EXPECT_EQ(Frame(&test, c.request), RequestStep::Waiting);
      EXPECT_EQ(Text(test.connection.resourceUrl), c.resource);
      if (mode == Fetch) {
        EXPECT_EQ(test.connection.scheme, UrlScheme::Https);
        std::string forwarded = Queued(test.connection.toServer);
        EXPECT_EQ(forwarded.substr(0, c.forwarded.size()), c.forwarded) << forwarded;
        EXPECT_EQ(forwarded.find("elsewhere"), std::string::npos) << forwarded;
      }
    }
  }

  // No tunnel inside: the proxy reads the session's bytes itself.
  proxySettings.interceptPorts = {443};
  TestConnection test(Fetch, context);
  test.connection.interceptAuthority = CopyText("h.test");
  EXPECT_EQ(Frame(&test, "CONNECT other.test:443 HTTP/1.1\r\n\r\n"), RequestStep::End);
  EXPECT_EQ(Queued(test.connection.toClient).substr(0, 28), "HTTP/1.0 501 Not Implemented");
}

}  // namespace
}  // namespace inetproxy
