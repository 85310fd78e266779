#include "proxy/upstream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "proxy/response_intake.h"
#include "proxy/settings.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::ErrorPage;
using testing::Signed;
using testing::TestConnection;
using testing::TestSigningKey;

// A name the resolver refuses before any query leaves the machine: its first
// label is longer than 63 characters.
const std::string UnresolvableName = std::string(64, 'n') + ".invalid";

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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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

TEST(SendErrorPageTest, SendsTheSignedPageWithAllThreeTextsEscaped) {
  ConnectionEnvironment environment;
  for (ConnectionMode mode : {Fetch, Replay}) {
    TestConnection test(mode);
    test.connection.url = CopyText("http://h/a?b=<1>&c=\"2\"");
    EXPECT_EQ(SendErrorPage(&test.connection, StatusNotFound, "Message & <more>", "\"detail\""), 1);
    EXPECT_EQ(test.connection.toClient.length, 0) << "the page was flushed";
    EXPECT_EQ(ReceivePage(test.client),
              Signed(ErrorPage("404 Not Found", "http://h/a?b=&lt;1&gt;&amp;c=&quot;2&quot;",
                               "Message &amp; &lt;more&gt;", "&quot;detail&quot;"),
                     TestSigningKey))
        << "mode " << mode;
  }
}

TEST(SendErrorPageTest, GoesOutBehindWhatWasQueuedAndLeavesOtherBytesAlone) {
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
      ReceivePage(test.client),
      Signed(earlier, TestSigningKey) +
          Signed(ErrorPage("502 Bad Gateway", "/x", "Unable to connect to server ", "1.2.3.4"),
                 TestSigningKey));
}

TEST(SendErrorPageTest, WithoutAClientTheResultIsThatOfTheEmptyFlush) {
  ConnectionEnvironment environment;
  Connection connection;
  InitConnection(&connection, Fetch);
  EXPECT_EQ(SendErrorPage(&connection, StatusNotFound, "m", "d"), 1);
  DestroyConnection(&connection);
}

// One situation of ConnectUpstream: the settings, the request's host and
// port, and what the client must see.
struct UpstreamCase {
  const char* name;
  std::string upstream;  // "-P" value without the port, empty for direct
  bool hasHost;
  std::string host;
  bool portListens;  // the port is a listening loopback port, else a closed one
  bool ownPort;      // the port is the proxy's own fetch port
  int expected;
  std::string status;
  std::string message;
  std::string detail;
};

TEST(ConnectUpstreamTest, ConnectsOrAnswersWithTheMatchingPage) {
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
    test.connection.url = CopyText("http://t/");
    if (c.hasHost) test.connection.host = CopyText(c.host.c_str());
    test.connection.port = c.upstream.empty() ? port : 9;

    EXPECT_EQ(ConnectUpstream(&test.connection), c.expected);
    if (c.expected == 1) {
      EXPECT_NE(test.connection.serverSocket, platform::NoSocket);
      platform::Socket accepted = platform::Accept(listener);
      EXPECT_NE(accepted, platform::NoSocket) << "the connect reached the listener";
      if (accepted != platform::NoSocket) platform::CloseHandle(accepted);
      EXPECT_EQ(test.connection.toClient.length, 0);
    } else {
      EXPECT_EQ(test.connection.serverSocket, platform::NoSocket);
      std::string detail = c.ownPort ? c.detail + std::to_string(port) : c.detail;
      // Nothing connected to the proxy's own port: no client waits there.
      platform::SocketWait wait;
      wait.socket = listener;
      wait.wantRead = true;
      EXPECT_EQ(platform::WaitSockets(&wait, 1, 0), 0);
      EXPECT_EQ(ReceivePage(test.client),
                Signed(ErrorPage(c.status, "http://t/", c.message, detail), TestSigningKey));
    }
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

TEST(ConnectUpstreamTest, ReachesIpv6OriginsByLiteralBareOrBracketedAndByName) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  proxySettings = ProxySettings{};
  std::uint16_t port = 0;
  platform::Socket listener = ListenIpv6Loopback(&port);
  ASSERT_NE(listener, platform::NoSocket);
  for (const char* host : {"[::1]", "::1", "v6only.test"}) {
    SCOPED_TRACE(host);
    TestConnection test(Fetch);
    test.connection.url = CopyText("http://t/");
    test.connection.host = CopyText(host);
    test.connection.port = port;
    ASSERT_EQ(ConnectUpstream(&test.connection), 1);
    EXPECT_TRUE(platform::HasNoDelay(test.connection.serverSocket));
    platform::SocketAddress peer;
    platform::Socket accepted = platform::Accept(listener, &peer);
    ASSERT_NE(accepted, platform::NoSocket);
    EXPECT_EQ(platform::FormatIpAddress(peer.address), "::1");
    platform::CloseHandle(accepted);
  }
  // A refused IPv6 origin's page gives its address in RFC 5952 text.
  TestConnection refused(Fetch);
  refused.connection.url = CopyText("http://t/");
  refused.connection.host = CopyText("[0:0::1]");
  refused.connection.port = testing::FreeLoopbackPort();
  EXPECT_EQ(ConnectUpstream(&refused.connection), 0);
  EXPECT_EQ(ReceivePage(refused.client),
            Signed(ErrorPage("502 Bad Gateway", "http://t/", "Unable to connect to server ", "::1"),
                   TestSigningKey));
  platform::CloseHandle(listener);
}

TEST(ConnectUpstreamTest, TriesTheAddressesOfANameInTheResolversOrder) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  proxySettings = ProxySettings{};
  std::uint16_t port = 0;
  platform::Socket listener = testing::ListenLoopback(&port);
  ASSERT_NE(listener, platform::NoSocket);
  TestConnection test(Fetch);
  test.connection.url = CopyText("http://t/");
  test.connection.host = CopyText("fallback.test");
  test.connection.port = port;
  ASSERT_EQ(ConnectUpstream(&test.connection), 1);
  platform::SocketAddress peer;
  platform::Socket accepted = platform::Accept(listener, &peer);
  ASSERT_NE(accepted, platform::NoSocket);
  EXPECT_EQ(platform::FormatSocketAddress(platform::LocalAddress(test.connection.serverSocket))
                .rfind("127.0.0.1:", 0),
            0u);
  platform::CloseHandle(accepted);
  platform::CloseHandle(listener);
}

TEST(ConnectUpstreamTest, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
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
  test.connection.url = CopyText("http://silent-first.test/");
  test.connection.host = CopyText("silent-first.test");
  test.connection.port = port;
  auto start = std::chrono::steady_clock::now();
  // The first address gets half of the two seconds, the second the rest.
  ASSERT_EQ(ConnectUpstream(&test.connection), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  platform::Socket accepted = platform::Accept(answering);
  EXPECT_NE(accepted, platform::NoSocket);
  if (accepted != platform::NoSocket) platform::CloseHandle(accepted);
  for (platform::Socket filler : fillers) platform::CloseHandle(filler);
  platform::CloseHandle(answering);
  platform::CloseHandle(silent);
  proxySettings = ProxySettings{};
}

TEST(ConnectUpstreamTest, TheOriginTimeLimitBoundsTheLookup) {
  ConnectionEnvironment environment;
  ScriptedResolver resolver;
  proxySettings = ProxySettings{};
  proxySettings.originTimeoutSeconds = 1;
  TestConnection test(Fetch);
  test.connection.url = CopyText("http://slow.test/");
  test.connection.host = CopyText("slow.test");
  test.connection.port = 80;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectUpstream(&test.connection), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_STREQ(test.connection.endReason, "origin-timeout");
  EXPECT_EQ(ReceivePage(test.client),
            Signed(ErrorPage("504 Gateway Timeout", "http://slow.test/",
                             "Timed out looking up the host name ", "slow.test"),
                   TestSigningKey));
  proxySettings = ProxySettings{};
  // The lookup given up ends on its own before the resolver is put back.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
}

TEST(ConnectUpstreamTest, KeepsAnOpenServerConnectionWhateverTheRequestNames) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  platform::Socket server = testing::AttachServer(&test.connection);
  platform::Socket kept = test.connection.serverSocket;
  test.connection.host = CopyText(UnresolvableName.c_str());
  EXPECT_EQ(ConnectUpstream(&test.connection), 1);
  EXPECT_EQ(test.connection.serverSocket, kept);
  EXPECT_EQ(test.connection.toClient.length, 0);
  platform::CloseHandle(server);
}

TEST(ConnectUpstreamTest, TriesAgainFromTheStartAfterARefusal) {
  ConnectionEnvironment environment;
  std::uint16_t port = 0;
  platform::Socket listener = testing::ListenLoopback(&port);
  ASSERT_NE(listener, platform::NoSocket);
  TestConnection test(Fetch);
  test.connection.url = CopyText("/");
  test.connection.host = CopyText("127.0.0.1");
  test.connection.port = testing::FreeLoopbackPort();
  EXPECT_EQ(ConnectUpstream(&test.connection), 0);
  test.connection.port = port;
  EXPECT_EQ(ConnectUpstream(&test.connection), 1);
  EXPECT_NE(test.connection.serverSocket, platform::NoSocket);
  platform::CloseHandle(listener);
}

}  // namespace
}  // namespace inetproxy
