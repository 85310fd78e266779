// The listeners and the accept loop in-process: a taken port, and a stop
// that closes the listeners while the loop waits on them.
#include "proxy/listeners.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/stop.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "proxy/engine.h"
#include "proxy/proxy_context.h"
#include "proxy/settings.h"
#include "tests/support/event_capture.h"
#include "tests/support/proxy_process.h"

namespace inetproxy {
namespace {

// Whether the count of live connections reaches the value within 5 seconds.
bool LiveConnectionsReach(const Listeners& listeners, int value) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listeners.LiveConnections() != value) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::SleepMilliseconds(10);
  }
  return true;
}

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxySettings = ProxySettings{};
    running = 0;
    // An admitted client goes to a worker; without one it would be closed
    // at once.
    settings.workerCount = 2;
    context.settings = &settings;
    ASSERT_EQ(engine.Start(), 1);
  }
  void TearDown() override {
    running = 0;
    listeners.Close();
    // A client that probed a port has closed, but its connection ends on its
    // worker a moment later: the engine stops with none left.
    EXPECT_TRUE(LiveConnectionsReach(listeners, 0)) << "a connection outlived its test";
  }

  // Whether a client can connect to the port right now.
  static bool Accepts(std::uint16_t port) {
    testing::Socket client = testing::ConnectLoopback(port);
    if (client == testing::NoSocket) return false;
    platform::CloseHandle(client);
    return true;
  }

  void UsePorts(std::uint16_t port) {
    settings.fetchPort = port;
    settings.replayPort = static_cast<std::uint16_t>(port + 1);
  }
  // Starts on a free port pair: one that a parallel test took between the
  // pick and the bind is given up for another. The fetch port, or 0.
  std::uint16_t StartOnFreePorts() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::uint16_t port = testing::FreeLoopbackPortPair();
      if (port == 0) return 0;
      UsePorts(port);
      if (listeners.Start() == 1) return port;
      if (platform::LastError() != EADDRINUSE) return 0;
    }
    return 0;
  }
  // The accept loop of a running proxy, until `running` is cleared.
  void AcceptWhileRunning() {
    while (running != 0) listeners.AcceptStep();
  }

  testing::ScopedEventCapture events;
  ProxySettings settings;
  ProxyContext context;
  Engine engine{&context};
  Listeners listeners{&context, &engine};
};

TEST_F(ListenersTest, TakenPortFailsWithTheBindErrorKept) {
  // Either listener's port taken: the message names errno 98, which is still
  // the last error when StartListeners returns (it becomes the exit code).
  for (int taken = 0; taken < 2; ++taken) {
    SCOPED_TRACE(taken == 0 ? "fetch port" : "replay port");
    std::uint16_t port = testing::FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    testing::Socket holder = platform::OpenStreamSocket();
    ASSERT_TRUE(platform::BindLoopback(holder, static_cast<std::uint16_t>(port + taken)));
    ASSERT_TRUE(platform::Listen(holder, 4));
    { events.Clear(); }
    UsePorts(port);
    EXPECT_EQ(listeners.Start(), 0);
    EXPECT_EQ(platform::LastError(), 98);
    { EXPECT_EQ(events.Messages(), std::vector<std::string>{"Error on bind : errno = 98"}); }
    platform::CloseHandle(holder);
    // Nothing of the failed start stays open: the same ports start now.
    EXPECT_EQ(listeners.Start(), 1);
    EXPECT_EQ(listeners.Close(), 1);
  }
}

TEST_F(ListenersTest, StopClosesTheListenersUnderAWaitingLoop) {
  // Clear `running`, then close, as the stop does; the loop's wait is woken,
  // the loop ends, and the ports are closed. Repeated, so that a close that
  // races the wait has its chances.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::uint16_t port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    running = 1;
    std::thread loop([this] { AcceptWhileRunning(); });
    ASSERT_TRUE(testing::WaitForLoopbackPort(port, 10000));
    running = 0;
    EXPECT_EQ(listeners.Close(), 1);
    loop.join();
    EXPECT_FALSE(Accepts(port));
    EXPECT_FALSE(Accepts(static_cast<std::uint16_t>(port + 1)));
    // Without listeners and with `running` clear, a step reopens nothing.
    EXPECT_EQ(listeners.AcceptStep(), 0);
    EXPECT_FALSE(Accepts(port));
  }
}

TEST_F(ListenersTest, TheLoopReopensListenersWhileRunning) {
  std::uint16_t port = testing::FreeLoopbackPortPair();
  ASSERT_NE(port, 0);
  UsePorts(port);
  running = 1;
  std::thread loop([this] { AcceptWhileRunning(); });
  EXPECT_TRUE(testing::WaitForLoopbackPort(port, 10000));
  EXPECT_TRUE(testing::WaitForLoopbackPort(static_cast<std::uint16_t>(port + 1), 10000));
  running = 0;
  listeners.Close();
  loop.join();
}

TEST(ConnectionLimit, DerivedFromTheDescriptorLimit) {
  struct Case {
    std::int64_t descriptorLimit;
    int limit;
  };
  const Case cases[] = {
      {-1, 320},  // unknown: taken as 1024
      {0, 1},     // never below one connection
      {64, 1},
      {66, 1},
      {67, 1},
      {70, 2},
      {1024, 320},
      {1048576, 349504},
      {std::numeric_limits<std::int64_t>::max(), MaximumConnectionLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DerivedConnectionLimit(c.descriptorLimit), c.limit)
        << "descriptor limit " << c.descriptorLimit;
  }
}

TEST_F(ListenersTest, AStartDerivesTheCapOnlyWhenNoneIsGiven) {
  settings.connectionLimit = 7;
  const std::uint16_t port = StartOnFreePorts();
  ASSERT_NE(port, 0);
  EXPECT_EQ(listeners.ConnectionLimit(), 7);
  listeners.Close();
  settings.connectionLimit = 0;
  Listeners derived(&context, &engine);
  ASSERT_EQ(derived.Start(), 1);
  EXPECT_EQ(derived.ConnectionLimit(), DerivedConnectionLimit(platform::RaiseDescriptorLimit()));
  EXPECT_GE(derived.ConnectionLimit(), 1);
}

TEST_F(ListenersTest, EachConnectionCountsUntilItClosesEvenAfterTheAcceptLoopStops) {
  settings.connectionLimit = 100;
  const std::uint16_t port = StartOnFreePorts();
  ASSERT_NE(port, 0);
  const int before = listeners.LiveConnections();
  running = 1;
  std::thread loop([this] { AcceptWhileRunning(); });
  std::vector<testing::Socket> clients;
  for (std::uint16_t each : {port, port, static_cast<std::uint16_t>(port + 1)}) {
    clients.push_back(testing::ConnectLoopback(each));
    ASSERT_NE(clients.back(), testing::NoSocket);
  }
  EXPECT_TRUE(LiveConnectionsReach(listeners, before + 3));
  platform::CloseHandle(clients[0]);
  platform::CloseHandle(clients[1]);
  EXPECT_TRUE(LiveConnectionsReach(listeners, before + 1));

  // A connection that ends after the accept loop has stopped still stops
  // counting.
  running = 0;
  listeners.Close();
  loop.join();
  platform::CloseHandle(clients[2]);
  EXPECT_TRUE(LiveConnectionsReach(listeners, before));
}

TEST(OwnListeningAddress, TheListeningPortsOnTheListeningAddresses) {
  struct Case {
    const char* bind;  // -b value, empty: the default listeners
    const char* address;
    int portOffset;  // from the fetch port
    bool own;
  };
  const Case cases[] = {
      {"", "127.0.0.1", 0, true},
      {"", "127.0.0.2", 0, true},
      {"", "127.0.0.1", 1, true},  // the replay port
      {"", "127.0.0.1", 2, false},
      {"", "127.0.0.1", -1, false},
      {"", "::1", 0, true},
      {"", "::ffff:127.0.0.1", 0, true},
      {"", "0.0.0.0", 0, true},  // a connect there reaches this machine
      {"", "::", 1, true},
      {"", "192.0.2.7", 0, false},  // documentation addresses: nobody's here
      {"", "2001:db8::7", 0, false},
      {"127.0.0.1", "127.0.0.1", 0, true},
      {"127.0.0.1", "::ffff:127.0.0.1", 1, true},
      {"127.0.0.1", "127.0.0.2", 0, false},
      {"127.0.0.1", "::1", 0, false},
      {"0.0.0.0", "127.0.0.5", 0, true},
      {"0.0.0.0", "::1", 0, false},  // IPv4 alone was asked for
      {"::1", "::1", 1, true},
      {"::1", "127.0.0.1", 0, false},
      {"::", "127.0.0.1", 0, true},
  };
  const std::uint16_t fetchPort = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " " + c.address + " +" + std::to_string(c.portOffset));
    proxySettings = ProxySettings{};
    proxySettings.fetchPort = fetchPort;
    proxySettings.replayPort = fetchPort + 1;
    if (c.bind[0] != '\0') {
      ASSERT_TRUE(platform::ParseIpLiteral(c.bind, &proxySettings.bindAddress));
    }
    platform::SocketAddress target;
    ASSERT_TRUE(platform::ParseIpLiteral(c.address, &target.address));
    target.port = static_cast<std::uint16_t>(fetchPort + c.portOffset);
    EXPECT_EQ(IsOwnListeningAddress(target), c.own);
  }
  proxySettings = ProxySettings{};
}

// The accepted side of each client's connection in this process: the
// descriptors bound to a listening port that are not its listener.
std::vector<testing::Socket> AcceptedSockets(std::uint16_t port, testing::Socket* listenerFound) {
  std::vector<testing::Socket> accepted;
  for (testing::Socket socket : testing::OpenDescriptors()) {
    if (platform::LocalPort(socket) != port) continue;
    if (platform::HasNoDelay(socket)) {
      accepted.push_back(socket);
    } else {
      *listenerFound = socket;
    }
  }
  return accepted;
}

TEST_F(ListenersTest, ClientsOfBothFamiliesOnBothPortsGetSocketsWithoutNagle) {
  settings.connectionLimit = 100;
  const std::uint16_t port = StartOnFreePorts();
  ASSERT_NE(port, 0);
  const int before = listeners.LiveConnections();
  running = 1;
  std::thread loop([this] { AcceptWhileRunning(); });
  platform::IpAddress v6;
  ASSERT_TRUE(platform::ParseIpv6("::1", &v6));
  std::vector<testing::Socket> clients;
  for (std::uint16_t each : {port, static_cast<std::uint16_t>(port + 1)}) {
    clients.push_back(testing::ConnectLoopback(each));
    testing::Socket client6 = platform::OpenStreamSocket(platform::IpFamily::V6);
    EXPECT_TRUE(platform::ConnectWithin(client6, platform::SocketAddress{v6, each}, 5000));
    clients.push_back(client6);
  }
  EXPECT_TRUE(LiveConnectionsReach(listeners, before + 4));
  // Each listener and, beside it, the two connections it accepted, all
  // with TCP_NODELAY (which the listener itself has not).
  for (std::uint16_t each : {port, static_cast<std::uint16_t>(port + 1)}) {
    testing::Socket listener = testing::NoSocket;
    EXPECT_EQ(AcceptedSockets(each, &listener).size(), 2u) << "port " << each;
    EXPECT_NE(listener, testing::NoSocket);
  }
  running = 0;
  listeners.Close();
  loop.join();
  for (testing::Socket client : clients) platform::CloseHandle(client);
  EXPECT_TRUE(LiveConnectionsReach(listeners, before));
}

}  // namespace
}  // namespace inetproxy
