#include "proxy/upstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
  int expected;
  std::string status;
  std::string message;
  std::string detail;
};

TEST(ConnectUpstreamTest, ConnectsOrAnswersWithTheMatchingPage) {
  ConnectionEnvironment environment;
  std::uint16_t listeningPort = 0;
  platform::Socket listener = testing::ListenLoopback(&listeningPort);
  ASSERT_NE(listener, platform::NoSocket);
  std::uint16_t closedPort = testing::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);

  const UpstreamCase cases[] = {
      {"direct", "", true, "127.0.0.1", true, 1, "", "", ""},
      {"direct, refused", "", true, "127.0.0.1", false, 0, "502 Bad Gateway",
       "Unable to connect to server ", "127.0.0.1"},
      {"direct, no host", "", false, "", true, 0, "400 Bad Request",
       "Unable to determine IP address", ""},
      {"direct, unresolvable", "", true, UnresolvableName, true, 0, "502 Bad Gateway",
       "Unable to determine IP address from host name for ", UnresolvableName},
      // A name that begins with a digit is never looked up; an invalid one
      // becomes 255.255.255.255, which the system refuses at once.
      {"direct, digit name", "", true, "1proxy", true, 0, "502 Bad Gateway",
       "Unable to connect to server ", "255.255.255.255"},
      {"upstream", "127.0.0.1", true, UnresolvableName, true, 1, "", "", ""},
      {"upstream without request host", "127.0.0.1", false, "", true, 1, "", "", ""},
      {"upstream, refused", "127.0.0.1", true, "127.0.0.1", false, 0, "502 Bad Gateway",
       "Unable to connect to server ", "127.0.0.1"},
      {"upstream, unresolvable", UnresolvableName, true, "127.0.0.1", true, 0, "502 Bad Gateway",
       "Unable to determine IP address of proxy ", UnresolvableName},
      {"upstream, digit name", "1proxy", true, "127.0.0.1", true, 0, "502 Bad Gateway",
       "Unable to connect to server ", "255.255.255.255"},
  };
  for (const UpstreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = c.portListens ? listeningPort : closedPort;
    proxySettings = ProxySettings{};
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
      EXPECT_EQ(ReceivePage(test.client),
                Signed(ErrorPage(c.status, "http://t/", c.message, c.detail), TestSigningKey));
    }
  }
  platform::CloseHandle(listener);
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
