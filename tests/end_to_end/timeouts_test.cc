// The built proxy's time limits with short settings: clients that send no
// whole request or sit idle between requests are closed after -t, a server
// that cannot be reached or falls silent is given up on after -o, and a
// replay waiting for a recording ends as soon as its client leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A raw client's view of a connection's end: what arrived before it and
// when it came, measured from `start`.
struct Ending {
  std::string received;
  bool closed = false;
  long long atMs = 0;
};

Ending ReceiveUntilClosed(Socket socket, Clock::time_point start, int timeoutMs) {
  Ending ending;
  auto call = Clock::now();
  ending.received = ReceiveFor(socket, timeoutMs);
  ending.closed = MillisecondsSince(call) < timeoutMs;
  ending.atMs = MillisecondsSince(start);
  return ending;
}

// The proxy's open descriptors, counted in /proc.
int DescriptorCount(int processId) {
  std::error_code error;
  int count = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(processId) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Waits until the proxy has `count` descriptors open; the milliseconds that
// took, or -1 when it did not happen within timeoutMs.
long long WaitForDescriptors(int processId, int count, int timeoutMs) {
  auto start = Clock::now();
  while (MillisecondsSince(start) < timeoutMs) {
    if (DescriptorCount(processId) == count) return MillisecondsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// On both ports, a client that sends nothing and one that stops in the
// middle of its request line are closed, without a response, once the
// client limit has passed since the accept. All four at once.
TEST(TimeoutsTest, AClientWithoutAWholeRequestIsClosedAfterTheClientLimit) {
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-t1"})) << proxy.Output();
  struct Case {
    const char* name;
    bool replayPort;
    std::string sent;
  };
  const Case cases[] = {
      {"fetch port, nothing", false, ""},
      {"fetch port, half a request line", false, "GET http://127.0.0.1:9/ HT"},
      {"replay port, nothing", true, ""},
      {"replay port, half a request line", true, "GET http://127.0.0.1:9/ HT"},
  };
  constexpr int Count = sizeof cases / sizeof cases[0];
  Ending endings[Count];
  std::vector<std::thread> clients;
  for (int i = 0; i < Count; ++i) {
    clients.emplace_back([&, i] {
      auto start = Clock::now();
      Socket socket = ConnectLoopback(cases[i].replayPort ? proxy.replayPort : proxy.fetchPort);
      if (socket == NoSocket) return;
      SendAll(socket, cases[i].sent);
      endings[i] = ReceiveUntilClosed(socket, start, 4000);
      platform::CloseHandle(socket);
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < Count; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(endings[i].closed);
    EXPECT_EQ(endings[i].received, "");
    EXPECT_GE(endings[i].atMs, 950);
    EXPECT_LT(endings[i].atMs, 2000);
  }
}

// A kept-alive connection on either port ends once it has been idle for the
// client limit after its response.
TEST(TimeoutsTest, AnIdleKeptAliveConnectionEndsAfterTheClientLimitOnBothPorts) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest&) { return OriginReply{SendBytes(response)}; }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-t1"})) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/kept");
  const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    SCOPED_TRACE(port == proxy.fetchPort ? "fetch port" : "replay port");
    Socket socket = ConnectLoopback(port);
    ASSERT_NE(socket, NoSocket);
    ASSERT_TRUE(SendAll(socket, request));
    EXPECT_EQ(ReceiveUntil(socket, "hello", 5000), Signed(response, TestSigningKey));
    Ending ending = ReceiveUntilClosed(socket, Clock::now(), 4000);
    platform::CloseHandle(socket);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.received, "");
    EXPECT_GE(ending.atMs, 900);
    EXPECT_LT(ending.atMs, 2000);
  }
}

// A server that stops in the middle of a body is cut off after the origin
// limit: the client sees the close after what came, and the cut recording
// is never replayed as whole; a replay takes the older complete one.
TEST(TimeoutsTest, AnOriginThatStopsMidBodyIsCutAfterTheOriginLimit) {
  const std::string whole = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nwhole";
  const std::string cut = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (request.connection == 0) return OriginReply{SendBytes(whole), CloseConnection()};
    return OriginReply{SendBytes(cut), PauseFor(10000), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-o1"})) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/stops");

  EXPECT_EQ(Curl(proxy.fetchPort, url).bytes, Signed(whole, TestSigningKey));
  auto start = Clock::now();
  Exchange exchange = Fetch(proxy.fetchPort, GetRequest(url), 4000);
  long long took = MillisecondsSince(start);
  EXPECT_TRUE(exchange.closed);
  EXPECT_EQ(exchange.received, Signed(cut, TestSigningKey));
  EXPECT_GE(took, 950);
  EXPECT_LT(took, 2000);

  EXPECT_EQ(Curl(proxy.replayPort, url).bytes, Signed(whole, TestSigningKey));
  // The whole recording, then the one cut short.
  EXPECT_EQ(proxy.RecordedBytes(), whole + cut);
}

// A server that never answers (it accepts and stays silent, or its accept
// queue is full so that the connect itself never completes) gets the client
// the signed 504 page after the origin limit.
TEST(TimeoutsTest, AServerThatNeverAnswersGivesThe504PageAfterTheOriginLimit) {
  OriginServer silent;
  ASSERT_TRUE(silent.Start([](const OriginRequest&) { return OriginReply{PauseFor(10000)}; }));
  std::uint16_t stalledPort = 0;
  std::vector<Socket> fillers;
  Socket stalled = ListenWithFullQueue(&stalledPort, &fillers);
  ASSERT_NE(stalled, NoSocket);
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-o1"})) << proxy.Output();

  struct Case {
    const char* name;
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"accepted, never answered", OriginUrl(silent.port, "/silent"),
       "Timed out waiting for server "},
      {"connect never completes", OriginUrl(stalledPort, "/stalled"),
       "Timed out connecting to server "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    Exchange exchange = Fetch(proxy.fetchPort, GetRequest(c.url), 5000);
    long long took = MillisecondsSince(start);
    EXPECT_TRUE(exchange.closed);
    EXPECT_EQ(
        exchange.received,
        Signed(ErrorPage("504 Gateway Timeout", c.url, c.message, "127.0.0.1"), TestSigningKey));
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 2000);
  }
  for (Socket filler : fillers) platform::CloseHandle(filler);
  platform::CloseHandle(stalled);
}

// A replay that waits for a recording gives its descriptor back as soon as
// its client leaves, by a close or by shutting down its sending side (which
// then still reads the 404 page), not at the end of the minute.
TEST(TimeoutsTest, AReplayWaiterThatLeavesIsGoneAtOnce) {
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const int processId = proxy.process.ProcessId();
  // The connections that saw the ports open may still be closing: the
  // count is taken once it has stayed the same for a while.
  int baseline = DescriptorCount(processId);
  for (auto steadySince = Clock::now(); MillisecondsSince(steadySince) < 300;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = DescriptorCount(processId);
    if (now != baseline) {
      baseline = now;
      steadySince = Clock::now();
    }
  }
  ASSERT_GT(baseline, 0);
  const std::string url = "http://never.test/waited-for";

  for (bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "shuts down its sending side" : "closes");
    Socket socket = ConnectLoopback(proxy.replayPort);
    ASSERT_NE(socket, NoSocket);
    ASSERT_TRUE(SendAll(socket, GetRequest(url)));
    ASSERT_GE(WaitForDescriptors(processId, baseline + 1, 2000), 0) << "the waiter's descriptor";
    // Well inside a pause between two lookups.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (halfClose) {
      ASSERT_TRUE(ShutdownSending(socket));
    } else {
      platform::CloseHandle(socket);
    }
    long long gone = WaitForDescriptors(processId, baseline, 3000);
    EXPECT_GE(gone, 0);
    EXPECT_LT(gone, 500);
    if (halfClose) {
      EXPECT_EQ(
          ReceiveFor(socket, 2000),
          Signed(ErrorPage("404 Not Found", url, "Content not available :", url), TestSigningKey));
      platform::CloseHandle(socket);
    }
  }
}

}  // namespace
}  // namespace inetproxy
