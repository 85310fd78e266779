// The connection to whoever answers a fetch (the upstream proxy, else the
// request's host) and the error page when none can be had. A request started
// by hand, without a server connection, is served on a loop of its own, so
// that its lookup and its connects are the connection's phases; the clock is
// manual, and a time limit passes when the test moves it.
#include "proxy/upstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "proxy/request_start.h"
#include "proxy/response_intake.h"
#include "proxy/settings.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::ErrorPage;
using testing::Served;
using testing::ServedConnection;
using testing::ServeFrom;
using testing::Signed;
using testing::TestConnection;
using testing::TestSigningKey;

// A name the resolver refuses before any query leaves the machine: its first
// label is longer than 63 characters.
const std::string UnresolvableName = std::string(64, 'n') + ".invalid";

// "slow.test" answers once the test lets it (or after ten seconds).
std::atomic<bool> slowLookupMayEnd{false};

// The resolver of these tests: a few names of their own, answered without
// any query, and every other name unknown, so that no query ever leaves the
// machine.
bool ScriptedLookup(const char* name, std::vector<platform::IpAddress>* addresses) {
  std::string text(name);
  platform::IpAddress v6;
  platform::ParseIpv6("::1", &v6);
  if (text == "1proxy" || text == "3com.test") {
    addresses->assign(1, platform::IpAddress::Ipv4(0x7f000001));
  } else if (text == "v6only.test") {
    addresses->assign(1, v6);
  } else if (text == "fallback.test") {
    // Nothing listens on 127.0.0.2 at the port: refused, and the next one
    // is tried.
    *addresses = {platform::IpAddress::Ipv4(0x7f000002), platform::IpAddress::Ipv4(0x7f000001)};
  } else if (text == "silent-first.test") {
    // 127.0.0.1 at the port swallows SYNs (a full accept queue); 127.0.0.2
    // answers.
    *addresses = {platform::IpAddress::Ipv4(0x7f000001), platform::IpAddress::Ipv4(0x7f000002)};
  } else if (text == "slow.test") {
    for (int i = 0; i < 10000 && !slowLookupMayEnd.load(); ++i) platform::SleepMilliseconds(1);
    addresses->assign(1, platform::IpAddress::Ipv4(0x7f000001));
  } else {
    platform::SetLastError(ENOENT);
    return false;
  }
  return true;
}

// Puts the scripted resolver in place for one test.
struct ScriptedResolver {
  ScriptedResolver() { platform::SetLookupFunctionForTests(ScriptedLookup); }
  ~ScriptedResolver() { platform::SetLookupFunctionForTests(nullptr); }
  ScriptedResolver(const ScriptedResolver&) = delete;
  ScriptedResolver& operator=(const ScriptedResolver&) = delete;
};

std::string ReceivePage(platform::Socket client) {
  return testing::ReceiveUntil(client, "</HTML>", 5000);
}

std::string ClientQueue(const Connection& connection) {
  return std::string(connection.toClient.bytes,
                     static_cast<std::size_t>(connection.toClient.length));
}

// The current request of a fetch whose server is yet to be had.
void StartFetch(TestConnection* test, const char* url, const char* host, std::uint16_t port) {
  ASSERT_EQ(StartRequest(&test->connection, "GET", CopyText(url),
                         host != nullptr ? CopyText(host) : OwnedText(), port, 0),
            1);
}

TEST(SendErrorPageTest, QueuesTheSignedPageWithAllThreeTextsEscaped) {
  ConnectionEnvironment environment;
  for (ConnectionMode mode : {Fetch, Replay}) {
    TestConnection test(mode);
    test.connection.url = CopyText("http://h/a?b=<1>&c=\"2\"");
    EXPECT_EQ(SendErrorPage(&test.connection, StatusNotFound, "Message & <more>", "\"detail\""), 1);
    EXPECT_EQ(ClientQueue(test.connection),
              Signed(ErrorPage("404 Not Found", "http://h/a?b=&lt;1&gt;&amp;c=&quot;2&quot;",
                               "Message &amp; &lt;more&gt;", "&quot;detail&quot;"),
                     TestSigningKey))
        << "mode " << mode;
    EXPECT_EQ(testing::ReceiveFor(test.client, 50), "") << "the drain sends it, not the call";
  }
}

TEST(SendErrorPageTest, GoesBehindWhatWasQueuedAndLeavesOtherBytesAlone) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  test.connection.url = CopyText("/x");
  // A response begun earlier is already signed: the page follows it, signed
  // on its own as every response is.
  const std::string earlier = "HTTP/1.0 200 OK\r\n\r\nbody";
  AppendResponse(&test.connection, earlier.data(), static_cast<int>(earlier.size()));
  EXPECT_EQ(
      SendErrorPage(&test.connection, StatusBadGateway, "Unable to connect to server ", "1.2.3.4"),
      1);
  EXPECT_EQ(
      ClientQueue(test.connection),
      Signed(earlier, TestSigningKey) +
          Signed(ErrorPage("502 Bad Gateway", "/x", "Unable to connect to server ", "1.2.3.4"),
                 TestSigningKey));
}

TEST(SendErrorPageTest, QueuesThePageWithoutAClientToo) {
  ConnectionEnvironment environment;
  Connection connection;
  InitConnection(&connection, Fetch, &testing::DefaultContext());
  EXPECT_EQ(SendErrorPage(&connection, StatusNotFound, "m", "d"), 1);
  EXPECT_NE(connection.toClient.length, 0);
  DestroyConnection(&connection);
}

// One situation of a fetch's connect: the settings, the request's host and
// port, and what the client must see.
struct UpstreamCase {
  const char* name;
  std::string upstream;  // "-P" value without the port, empty for direct
  bool hasHost;
  std::string host;
  bool portListens;  // the port is a listening loopback port, else a closed one
  bool ownPort;      // the port is the proxy's own fetch port
  int expected;      // 1: connected, 0: answered with the page
  std::string status;
  std::string message;
  std::string detail;
};

TEST(ServerConnectTest, ConnectsOrAnswersWithTheMatchingPage) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  std::uint16_t listeningPort = 0;
  platform::Socket listener = testing::ListenLoopback(&listeningPort);
  ASSERT_NE(listener, platform::NoSocket);
  std::uint16_t closedPort = testing::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);

  const UpstreamCase cases[] = {
      {"direct", "", true, "127.0.0.1", true, false, 1, "", "", ""},
      {"direct, refused", "", true, "127.0.0.1", false, false, 0, "502 Bad Gateway",
       "Unable to connect to server ", "127.0.0.1"},
      {"direct, no host", "", false, "", true, false, 0, "400 Bad Request",
       "Unable to determine IP address", ""},
      {"direct, unresolvable", "", true, UnresolvableName, true, false, 0, "502 Bad Gateway",
       "Unable to determine IP address from host name for ", UnresolvableName},
      // A name that begins with a digit is a name: looked up like any other.
      {"direct, digit name", "", true, "1proxy", true, false, 1, "", "", ""},
      {"direct, digit name with a dot", "", true, "3com.test", true, false, 1, "", "", ""},
      // Not an address, so a name; the page names it as it was written.
      {"direct, near-address", "", true, "127.0.0.l", true, false, 0, "502 Bad Gateway",
       "Unable to determine IP address from host name for ", "127.0.0.l"},
      {"upstream", "127.0.0.1", true, UnresolvableName, true, false, 1, "", "", ""},
      {"upstream without request host", "127.0.0.1", false, "", true, false, 1, "", "", ""},
      {"upstream, refused", "127.0.0.1", true, "127.0.0.1", false, false, 0, "502 Bad Gateway",
       "Unable to connect to server ", "127.0.0.1"},
      {"upstream, unresolvable", UnresolvableName, true, "127.0.0.1", true, false, 0,
       "502 Bad Gateway", "Unable to determine IP address of proxy ", UnresolvableName},
      {"upstream, digit name", "1proxy", true, "127.0.0.1", true, false, 1, "", "", ""},
      // The proxy's own port on one of its addresses would reach itself.
      {"direct, own port", "", true, "127.0.0.1", true, true, 0, "508 Loop Detected",
       "Loop detected", "127.0.0.1:"},
      {"direct, own port by name", "", true, "1proxy", true, true, 0, "508 Loop Detected",
       "Loop detected", "127.0.0.1:"},
      {"direct, own port, unspecified", "", true, "0.0.0.0", true, true, 0, "508 Loop Detected",
       "Loop detected", "0.0.0.0:"},
      {"upstream, own port", "127.0.0.1", true, "example.test", true, true, 0, "508 Loop Detected",
       "Loop detected", "127.0.0.1:"},
  };
  for (const UpstreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = c.portListens ? listeningPort : closedPort;
    proxySettings = ProxySettings{};
    if (c.ownPort) {
      proxySettings.fetchPort = port;
      proxySettings.replayPort = static_cast<std::uint16_t>(port + 1);
    }
    if (!c.upstream.empty()) {
      std::strcpy(proxySettings.upstreamHost, c.upstream.c_str());
      proxySettings.upstreamPort = port;
    }
    TestConnection test(Fetch);
    StartFetch(&test, "http://t/", c.hasHost ? c.host.c_str() : nullptr,
               c.upstream.empty() ? port : 9);
    ServedConnection served(&test.connection, ServeFrom::Resume);

    if (c.expected == 1) {
      platform::Socket accepted = testing::AcceptWithin(listener, 5000);
      EXPECT_NE(accepted, platform::NoSocket) << "the connect reached the listener";
      // The server leaves without an answer: the connection ends, no page.
      if (accepted != platform::NoSocket) platform::CloseHandle(accepted);
      EXPECT_EQ(testing::ReceiveFor(test.client, 5000), "");
    } else {
      std::string detail = c.ownPort ? c.detail + std::to_string(port) : c.detail;
      EXPECT_EQ(ReceivePage(test.client),
                Signed(ErrorPage(c.status, "http://t/", c.message, detail), TestSigningKey));
    }
    EXPECT_EQ(served.Join(), Served::Closed);
    // Nothing else connected: no client waits at the listener (the proxy's
    // own port among them).
    EXPECT_EQ(testing::AcceptWithin(listener, 0), platform::NoSocket);
  }
  platform::CloseHandle(listener);
  proxySettings = ProxySettings{};
}

// A listener on ::1 at a port the system picks; NoSocket without IPv6.
platform::Socket ListenIpv6Loopback(std::uint16_t* port) {
  platform::IpAddress v6;
  platform::ParseIpv6("::1", &v6);
  platform::Socket listener = platform::OpenStreamSocket(platform::IpFamily::V6);
  if (listener == platform::NoSocket) return listener;
  if (!platform::Bind(listener, platform::SocketAddress{v6, 0}) ||
      !platform::Listen(listener, 16)) {
    platform::CloseHandle(listener);
    return platform::NoSocket;
  }
  *port = platform::LocalPort(listener);
  return listener;
}

TEST(ServerConnectTest, ReachesIpv6OriginsByLiteralBareOrBracketedAndByName) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  proxySettings = ProxySettings{};
  std::uint16_t port = 0;
  platform::Socket listener = ListenIpv6Loopback(&port);
  ASSERT_NE(listener, platform::NoSocket);
  for (const char* host : {"[::1]", "::1", "v6only.test"}) {
    SCOPED_TRACE(host);
    TestConnection test(Fetch);
    StartFetch(&test, "http://t/", host, port);
    ServedConnection served(&test.connection, ServeFrom::Resume);
    platform::SocketAddress peer;
    platform::Socket accepted = testing::AcceptWithin(listener, 5000, &peer);
    ASSERT_NE(accepted, platform::NoSocket);
    EXPECT_EQ(platform::FormatIpAddress(peer.address), "::1");
    platform::CloseHandle(accepted);
    EXPECT_EQ(served.Join(), Served::Closed);
  }
  // The server connection sends each request at once, without Nagle's wait.
  platform::IpAddress v6;
  ASSERT_TRUE(platform::ParseIpv6("::1", &v6));
  bool opened = false;
  platform::Socket direct = StartServerConnect(platform::SocketAddress{v6, port}, &opened);
  ASSERT_NE(direct, platform::NoSocket);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(platform::HasNoDelay(direct));
  platform::Socket accepted = testing::AcceptWithin(listener, 5000);
  EXPECT_NE(accepted, platform::NoSocket);
  platform::CloseHandle(accepted);
  platform::CloseHandle(direct);

  // A refused IPv6 origin's page gives its address in RFC 5952 text.
  TestConnection refused(Fetch);
  StartFetch(&refused, "http://t/", "[0:0::1]", testing::FreeLoopbackPort());
  ServedConnection served(&refused.connection, ServeFrom::Resume);
  EXPECT_EQ(ReceivePage(refused.client),
            Signed(ErrorPage("502 Bad Gateway", "http://t/", "Unable to connect to server ", "::1"),
                   TestSigningKey));
  EXPECT_EQ(served.Join(), Served::Closed);
  platform::CloseHandle(listener);
}

TEST(ServerConnectTest, TriesTheAddressesOfANameInTheResolversOrder) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  proxySettings = ProxySettings{};
  std::uint16_t port = 0;
  platform::Socket listener = testing::ListenLoopback(&port);
  ASSERT_NE(listener, platform::NoSocket);
  TestConnection test(Fetch);
  StartFetch(&test, "http://t/", "fallback.test", port);
  ServedConnection served(&test.connection, ServeFrom::Resume);
  platform::SocketAddress peer;
  platform::Socket accepted = testing::AcceptWithin(listener, 5000, &peer);
  ASSERT_NE(accepted, platform::NoSocket);
  EXPECT_EQ(platform::FormatIpAddress(peer.address), "127.0.0.1");
  platform::CloseHandle(accepted);
  EXPECT_EQ(testing::ReceiveFor(test.client, 5000), "") << "no page";
  EXPECT_EQ(served.Join(), Served::Closed);
  platform::CloseHandle(listener);
}

TEST(ServerConnectTest, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  proxySettings = ProxySettings{};
  proxySettings.originTimeoutSeconds = 2;
  std::uint16_t port = 0;
  std::vector<platform::Socket> fillers;
  platform::Socket silent = testing::ListenWithFullQueue(&port, &fillers);
  ASSERT_NE(silent, platform::NoSocket);
  platform::Socket answering = platform::OpenStreamSocket();
  ASSERT_TRUE(platform::BindIpv4(answering, 0x7f000002, port));
  ASSERT_TRUE(platform::Listen(answering, 16));

  TestConnection test(Fetch);
  StartFetch(&test, "http://silent-first.test/", "silent-first.test", port);
  ServedConnection served(&test.connection, ServeFrom::Resume);
  // The first address gets half of the two seconds, the second the rest:
  // the clock moves in steps until the second is reached.
  std::int64_t passed = 0;
  platform::Socket accepted = platform::NoSocket;
  while (accepted == platform::NoSocket && passed < 3000) {
    served.Advance(100);
    passed += 100;
    accepted = testing::AcceptWithin(answering, 20);
  }
  ASSERT_NE(accepted, platform::NoSocket);
  EXPECT_GE(passed, 1000) << "the first address had less than its share";
  EXPECT_LT(passed, 2000) << "the first address took the whole limit";
  platform::CloseHandle(accepted);
  EXPECT_EQ(testing::ReceiveFor(test.client, 5000), "") << "no page";
  EXPECT_EQ(served.Join(), Served::Closed);
  for (platform::Socket filler : fillers) platform::CloseHandle(filler);
  platform::CloseHandle(answering);
  platform::CloseHandle(silent);
  proxySettings = ProxySettings{};
}

TEST(ServerConnectTest, TheOriginTimeLimitBoundsTheLookup) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  proxySettings = ProxySettings{};
  proxySettings.originTimeoutSeconds = 1;
  slowLookupMayEnd = false;
  TestConnection test(Fetch);
  StartFetch(&test, "http://slow.test/", "slow.test", 80);
  ServedConnection served(&test.connection, ServeFrom::Resume);
  served.Settle();
  served.Advance(999);
  EXPECT_EQ(testing::ReceiveFor(test.client, 50), "") << "no page before the limit";
  served.Advance(2);
  EXPECT_EQ(ReceivePage(test.client),
            Signed(ErrorPage("504 Gateway Timeout", "http://slow.test/",
                             "Timed out looking up the host name ", "slow.test"),
                   TestSigningKey));
  // The lookup given up ends on its own; its answer finds nobody waiting.
  slowLookupMayEnd = true;
  EXPECT_EQ(served.Join(), Served::Closed);
  ASSERT_NE(test.connection.endReason, nullptr);
  EXPECT_STREQ(test.connection.endReason, "origin-timeout");
  proxySettings = ProxySettings{};
}

TEST(ServerConnectTest, KeepsAnOpenServerConnectionWhateverTheRequestNames) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  StartFetch(&test, "/", UnresolvableName.c_str(), 80);
  platform::Socket server = testing::AttachServer(&test.connection);
  ServedConnection served(&test.connection, ServeFrom::Resume);
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_TRUE(testing::SendAll(server, response));
  EXPECT_EQ(testing::ReceiveFor(test.client, 5000), Signed(response, TestSigningKey));
  EXPECT_EQ(served.Join(), Served::Closed);
  platform::CloseHandle(server);
}

}  // namespace
}  // namespace inetproxy
