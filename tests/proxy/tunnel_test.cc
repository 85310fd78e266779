// The pieces of a CONNECT tunnel that the end-to-end suite cannot reach
// quickly: which targets name a host and port, a client that never reads,
// and a stop in the middle of a tunnel. (The tunnel's ordinary work runs end
// to end, through the built binary.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/stop.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "proxy/relay.h"
#include "proxy/request_start.h"
#include "proxy/settings.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::Served;
using testing::ServedConnection;
using testing::ServeFrom;
using testing::TestConnection;

TEST(ReadTunnelTargetTest, AcceptsHostColonPortAndNothingElse) {
  struct Case {
    const char* target;
    const char* host;  // nullptr: not a tunnel target
    std::uint16_t port;
  };
  const Case cases[] = {
      {"example.test:443", "example.test", 443},
      {"127.0.0.1:8443", "127.0.0.1", 8443},
      {"h:1", "h", 1},
      {"h:65535", "h", 65535},
      {"[::1]:443", "[::1]", 443},
      {"h:00443", "h", 443},
      // A port read modulo 65536 would pass a check for 443 and reach
      // another port; so would a sign, blanks or trailing bytes.
      {"h:66979", nullptr, 0},
      {"h:65536", nullptr, 0},
      {"h:000443", nullptr, 0},
      {"h:0", nullptr, 0},
      {"h:+443", nullptr, 0},
      {"h: 443", nullptr, 0},
      {"h:443 ", nullptr, 0},
      {"h:443x", nullptr, 0},
      // No port, or no host.
      {"h", nullptr, 0},
      {"h:", nullptr, 0},
      {":443", nullptr, 0},
      {"", nullptr, 0},
      // Host parts that another reader could end elsewhere.
      {"a:80:443", nullptr, 0},
      {"user@h:443", nullptr, 0},
      {"h/x:443", nullptr, 0},
      {"http://h:443", nullptr, 0},
      {"h h:443", nullptr, 0},
      {"[::1:443", nullptr, 0},
      {"[]:443", nullptr, 0},
      {"[a]b]:443", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    OwnedText host;
    std::uint16_t port = 0;
    bool read = ReadTunnelTarget(c.target, &host, &port);
    if (c.host == nullptr) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host.get(), c.host);
    EXPECT_EQ(port, c.port);
  }
}

// An accepted CONNECT to a loopback listener of the test's: served, the
// connection connects to it, and the test takes the accepted end as the
// server.
struct TestTunnel {
  TestTunnel() : test(Fetch) {
    listener = testing::ListenLoopback(&port);
    EXPECT_NE(listener, platform::NoSocket);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    test.connection.tunnel = true;
    test.connection.url = CopyText(target.c_str());
    test.connection.method = CopyText("CONNECT");
    test.connection.host = CopyText("127.0.0.1");
    test.connection.port = port;
  }
  ~TestTunnel() {
    // Joined before the record and the sockets go.
    served.reset();
    platform::CloseHandle(server);
    platform::CloseHandle(listener);
  }
  // Serves the tunnel until the server is connected and the client has its
  // 200; false (a test failure) when either did not come.
  bool Start() {
    served = std::make_unique<ServedConnection>(&test.connection, ServeFrom::Resume);
    server = testing::AcceptWithin(listener, 5000);
    established = testing::ReceiveUntil(test.client, "\r\n\r\n", 5000);
    return server != platform::NoSocket &&
           established.rfind("HTTP/1.1 200 Connection established\r\nX-Sign: ", 0) == 0;
  }

  ConnectionEnvironment environment;
  TestConnection test;
  platform::Socket listener = platform::NoSocket;
  std::uint16_t port = 0;
  platform::Socket server = platform::NoSocket;
  std::string established;
  std::unique_ptr<ServedConnection> served;
};

// Without an idle limit, a client that stops reading while the server keeps
// sending would hold the connection for ever: it is given up on after one
// writable wait, as a drain gives up on it.
TEST(TunnelRelayTest, AClientThatNeverReadsIsGivenUpOnAfterOneWritableWait) {
  TestTunnel tunnel;
  tunnel.test.context.writableWaitMilliseconds = 300;
  proxySettings.clientTimeoutSeconds = 0;
  platform::SetReceiveBufferSize(tunnel.test.client, 4096);
  ASSERT_TRUE(tunnel.Start()) << tunnel.established;

  // The server sends until the proxy takes no more; the client reads
  // nothing.
  const std::string block(64 * 1024, 'f');
  std::int64_t lastSent = SteadyMilliseconds();
  while (SteadyMilliseconds() - lastSent < 300) {
    if (platform::Send(tunnel.server, block.data(), static_cast<int>(block.size())) > 0) {
      lastSent = SteadyMilliseconds();
    } else {
      platform::SleepMilliseconds(10);
    }
  }
  tunnel.served->Settle();
  tunnel.served->Advance(299);
  EXPECT_FALSE(tunnel.served->Ended()) << "given up on before one writable wait";
  tunnel.served->Advance(2);
  // A tunnel that never gives up would be stopped here instead.
  running.store(0);
  EXPECT_EQ(tunnel.served->Join(), Served::Closed);
  EXPECT_EQ(tunnel.test.connection.toClient.length, 0) << "the client queue is left empty";
  ASSERT_NE(tunnel.test.connection.endReason, nullptr);
  EXPECT_STREQ(tunnel.test.connection.endReason, "client-timeout");
}

// At a stop the tunnel passes nothing more: a byte that arrives after it
// stays with the proxy.
TEST(TunnelRelayTest, AStopEndsTheTunnelAndPassesNothingMore) {
  TestTunnel tunnel;
  ASSERT_TRUE(tunnel.Start()) << tunnel.established;
  ASSERT_TRUE(testing::SendAll(tunnel.server, "before"));
  EXPECT_EQ(testing::ReceiveUntil(tunnel.test.client, "before", 5000), "before");

  running.store(0);
  EXPECT_EQ(tunnel.served->Join(), Served::Stopped);
  ASSERT_NE(tunnel.test.connection.endReason, nullptr);
  EXPECT_STREQ(tunnel.test.connection.endReason, "stopped");
  ASSERT_TRUE(testing::SendAll(tunnel.server, "after"));
  EXPECT_EQ(testing::ReceiveFor(tunnel.test.client, 200), "");
}

}  // namespace
}  // namespace inetproxy
