// The pieces of a CONNECT tunnel that the end-to-end suite cannot reach
// quickly: which targets name a host and port, a client that never reads,
// and a stop in the middle of a tunnel. (The tunnel's ordinary work runs end
// to end, through the built binary.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/stop.h"
#include "platform/testing/loopback.h"
#include "proxy/request_start.h"
#include "proxy/relay.h"
#include "proxy/settings.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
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

// A tunnel whose server end is a loopback peer of the test's: the relay's
// connect finds the server connection open already.
struct TestTunnel {
  explicit TestTunnel() : test(Fetch) {
    test.connection.tunnel = true;
    test.connection.url = CopyText("127.0.0.1:9");
    test.connection.method = CopyText("CONNECT");
    server = testing::AttachServer(&test.connection);
  }
  ~TestTunnel() {
    if (relay.joinable()) relay.join();
    platform::CloseHandle(server);
  }
  void Start() {
    relay = std::thread([this] {
      outcome = TunnelRelay(&test.connection, buffer);
      ended.store(true);
    });
  }

  ConnectionEnvironment environment;
  TestConnection test;
  platform::Socket server = platform::NoSocket;
  char buffer[RelayReceiveSize + 1];
  RelayOutcome outcome = RelayOutcome::Tunnel;
  std::atomic<bool> ended{false};
  std::thread relay;
};

// Without an idle limit, a client that stops reading while the server keeps
// sending would hold the thread for ever: it is given up on after one
// writable wait, as a flush gives up on it.
TEST(TunnelRelayTest, AClientThatNeverReadsIsGivenUpOnAfterOneWritableWait) {
  TestTunnel tunnel;
  proxySettings.clientTimeoutSeconds = 0;
  writableWaitMilliseconds = 300;
  platform::SetReceiveBufferSize(tunnel.test.client, 4096);
  tunnel.Start();
  const std::string established = testing::ReceiveUntil(tunnel.test.client, "\r\n\r\n", 5000);
  EXPECT_EQ(established.rfind("HTTP/1.1 200 Connection established\r\nX-Sign: ", 0), 0u)
      << established;

  // The server sends until the proxy takes no more; the client reads
  // nothing.
  auto start = std::chrono::steady_clock::now();
  std::thread flood([&] {
    const std::string block(64 * 1024, 'f');
    while (testing::SendAll(tunnel.server, block)) {
    }
  });
  while (!tunnel.ended.load() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(tunnel.ended.load()) << "still relaying after 3 s";
  // A relay that never gives up is ended by a stop, within one pass.
  running.store(0);
  tunnel.relay.join();
  EXPECT_EQ(tunnel.outcome, RelayOutcome::Finished);
  EXPECT_EQ(tunnel.test.connection.toClient.length, 0) << "the client queue is left empty";
  // A reset ends the flood's wait for room at once.
  platform::AbortConnection(tunnel.test.connection.serverSocket);
  tunnel.test.connection.serverSocket = platform::NoSocket;
  flood.join();
  writableWaitMilliseconds = WritableWaitSeconds * 1000;
}

// At a stop the tunnel passes nothing more: a byte that arrives after it
// stays with the proxy.
TEST(TunnelRelayTest, AStopEndsTheTunnelAndPassesNothingMore) {
  TestTunnel tunnel;
  tunnel.Start();
  testing::ReceiveUntil(tunnel.test.client, "\r\n\r\n", 5000);
  ASSERT_TRUE(testing::SendAll(tunnel.server, "before"));
  EXPECT_EQ(testing::ReceiveUntil(tunnel.test.client, "before", 5000), "before");

  running.store(0);
  ASSERT_TRUE(testing::SendAll(tunnel.server, "after"));
  tunnel.relay.join();
  EXPECT_EQ(tunnel.outcome, RelayOutcome::Stopped);
  EXPECT_EQ(testing::ReceiveFor(tunnel.test.client, 200), "");
}

}  // namespace
}  // namespace inetproxy
