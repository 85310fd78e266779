// The accept side of the built proxy: where it listens, whom it admits, how
// many connections it serves at once, and how it answers once the process
// has run out of descriptors: at once, with a signed page, without spinning.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "platform/testing/process_runner.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr const char* Prlimit = "/usr/bin/prlimit";
constexpr std::uint32_t FirstLoopback = 0x7f000001;   // 127.0.0.1, host byte order
constexpr std::uint32_t SecondLoopback = 0x7f000002;  // 127.0.0.2

const std::string Body = "served\n";

// The refusal pages, as a client must receive them: no target, no detail.
std::string RefusalPage(const std::string& status, const std::string& message) {
  return Signed(ErrorPage(status, "", message, ""), TestSigningKey);
}
const std::string OutOfConnectionsPage =
    RefusalPage("503 Service Unavailable", "The proxy is out of connections, try again later");
const std::string DeniedPage = RefusalPage("403 Forbidden", "Access denied for your address");

// The client sockets of a test, closed whatever the test's outcome.
struct Clients {
  ~Clients() { CloseAll(); }
  void CloseAll() {
    for (Socket socket : sockets) platform::CloseHandle(socket);
    sockets.clear();
  }
  std::vector<Socket> sockets;
};

// A client bound to `source` (host byte order) connected to `destination`
// (dotted) at the port; NoSocket when the connect is refused.
Socket ConnectFrom(std::uint32_t source, const char* destination, std::uint16_t port) {
  Socket socket = platform::OpenStreamSocket();
  if (socket == NoSocket) return NoSocket;
  if ((source != 0 && !platform::BindIpv4(socket, source, 0)) ||
      !platform::ConnectIpv4(socket, platform::ParseDottedIpv4(destination), port)) {
    platform::CloseHandle(socket);
    return NoSocket;
  }
  return socket;
}

// Sends a request from `source` to 127.0.0.1:port and receives until the
// proxy closes or the time runs out.
std::string ExchangeFrom(std::uint32_t source, std::uint16_t port, const std::string& request,
                         int timeoutMs = 5000) {
  Socket socket = ConnectFrom(source, "127.0.0.1", port);
  if (socket == NoSocket) return "(connect refused)";
  std::string received;
  if (SendAll(socket, request)) received = ReceiveFor(socket, timeoutMs);
  platform::CloseHandle(socket);
  return received;
}

bool IsServed(const std::string& received) {
  return received.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
         received.find("\r\nX-Sign: ") != std::string::npos && received.ends_with(Body);
}

// Whether the request is served within the time: a connection the test has
// just closed may still count until its thread has seen the close.
bool ServedWithin(std::uint16_t port, const std::string& url, int timeoutMs, std::string* last) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    *last = Fetch(port, GetRequest(url), 5000).received;
    if (IsServed(*last)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A connection on the port that the proxy has taken on and holds idle: one
// that is not refused within a moment. A connection of the start's port
// probe may still count until its thread has seen the close, so a refused
// attempt is tried again, for up to 5 seconds.
Socket HoldConnection(std::uint16_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    Socket socket = ConnectLoopback(port);
    if (socket == NoSocket) return NoSocket;
    if (ReceiveFor(socket, 300).empty()) return socket;
    platform::CloseHandle(socket);
    if (Clock::now() >= deadline) return NoSocket;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

OriginResponder Always(OriginReply reply) {
  return [reply](const OriginRequest&) { return reply; };
}

// The sockets the process holds (Linux: its descriptor table).
int OpenSockets(int pid) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0) {
      ++count;
    }
  }
  return count;
}

// Run alone (its suite's name holds "Alone"): it counts the proxy's events
// per episode of exhausted descriptors, and in parallel runs an episode has
// twice ended early, for a reason not yet found.
TEST(AcceptAloneTest, OutOfDescriptorsEveryClientIsAnsweredWithoutSpinning) {
  if (!std::ifstream(Prlimit).good()) GTEST_SKIP() << "prlimit is not installed";
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(Body))));
  const std::string url = OriginUrl(origin.port, "/a");

  RunningProxy proxy;
  // A soft limit below the hard one: the start raises it to 64. A cap far
  // above what 64 descriptors hold, so that they run out first. Two workers
  // whatever the machine: each loop holds descriptors of its own, and with
  // one per processor a large machine would leave few of the 64 to clients.
  proxy.launcher = {Prlimit, "--nofile=32:64"};
  ASSERT_TRUE(proxy.Start({"-c1000", "-w2"})) << proxy.Output();
  const int pid = proxy.process.ProcessId();
  // The start's own probes of the two ports (connected and closed at once)
  // are gone first: a probe the proxy closes only after the flood would
  // free a descriptor in the middle of the episode.
  for (int look = 0; look < 200 && OpenSockets(pid) > 2; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(OpenSockets(pid), 2);

  // More idle clients than the proxy has descriptors for.
  Clients flood;
  for (int i = 0; i < 100; ++i) {
    Socket socket = ConnectLoopback(proxy.fetchPort);
    ASSERT_NE(socket, NoSocket) << i;
    flood.sockets.push_back(socket);
  }
  ASSERT_TRUE(proxy.process.WaitForLine("Out of descriptors", 5000)) << proxy.Output();
  // Every client is either held, idle, or refused with the page and closed;
  // looked at until a look finds no new refusal.
  std::vector<bool> refused(flood.sockets.size(), false);
  int held = static_cast<int>(flood.sockets.size());
  for (int look = 0, before = -1; look < 15 && held != before; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    before = held;
    for (std::size_t i = 0; i < flood.sockets.size(); ++i) {
      if (refused[i]) continue;
      std::string received = ReceiveFor(flood.sockets[i], 0);
      if (received.empty()) continue;
      refused[i] = true;
      --held;
      EXPECT_EQ(received, OutOfConnectionsPage);
    }
  }
  // Without the raise, 32 descriptors would hold fewer than 30 clients.
  EXPECT_GT(held, 40);
  EXPECT_LT(held, 64);

  // Saturated, and knocked on: a new client every 250 ms gets the signed
  // page at once, and the proxy stays idle in between.
  const long long cpuBefore = ProcessCpuMilliseconds(pid);
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Exchange refused = Fetch(proxy.fetchPort, GetRequest(url), 2000);
    EXPECT_TRUE(refused.closed) << i;
    EXPECT_EQ(refused.received, OutOfConnectionsPage) << i;
  }
  const long long cpuAfter = ProcessCpuMilliseconds(pid);
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ASSERT_GE(cpuBefore, 0);
  ASSERT_GE(cpuAfter, 0);
  ::testing::Test::RecordProperty("proxyCpuMilliseconds", std::to_string(cpuAfter - cpuBefore));
  ::testing::Test::RecordProperty("elapsedMilliseconds", std::to_string(elapsed));
  EXPECT_LT((cpuAfter - cpuBefore) * 100, elapsed * 5)
      << cpuAfter - cpuBefore << " ms of processor time in " << elapsed << " ms";
  EXPECT_EQ(proxy.process.CountLines("Out of descriptors"), 1) << proxy.Output();

  // Once the idle clients go, requests are served again; the first accept
  // that succeeds ends the episode, so the next exhaustion is reported anew.
  flood.CloseAll();
  std::string last;
  EXPECT_TRUE(ServedWithin(proxy.fetchPort, url, 5000, &last)) << last;
  EXPECT_EQ(proxy.process.CountLines("Out of descriptors"), 1) << proxy.Output();
  for (int i = 0; i < 100; ++i) {
    Socket socket = ConnectLoopback(proxy.fetchPort);
    ASSERT_NE(socket, NoSocket) << i;
    flood.sockets.push_back(socket);
  }
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (proxy.process.CountLines("Out of descriptors") < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(proxy.process.CountLines("Out of descriptors"), 2) << proxy.Output();
  EXPECT_TRUE(proxy.process.WaitForLine(
      "error 107 EventMessage: Out of descriptors (errno = 24): new connections are refused "
      "until some close",
      1000))
      << proxy.Output();
}

TEST(AcceptTest, BeyondTheConnectionCapTheClientGetsThe503Page) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(Body))));
  const std::string url = OriginUrl(origin.port, "/capped");
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-c2"})) << proxy.Output();

  // The cap counts the connections of both ports.
  Clients idle;
  idle.sockets.push_back(HoldConnection(proxy.fetchPort));
  idle.sockets.push_back(HoldConnection(proxy.replayPort));
  ASSERT_NE(idle.sockets[0], NoSocket);
  ASSERT_NE(idle.sockets[1], NoSocket);
  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    Exchange refused = Fetch(port, GetRequest(url), 5000);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.received, OutOfConnectionsPage) << "port " << port;
  }
  EXPECT_TRUE(origin.Requests().empty());

  // One goes: its place is free for the next client.
  platform::CloseHandle(idle.sockets[0]);
  idle.sockets.erase(idle.sockets.begin());
  std::string last;
  EXPECT_TRUE(ServedWithin(proxy.fetchPort, url, 5000, &last)) << last;
}

TEST(AcceptTest, TheListeningAddressIsTheOnlyOneThatAnswers) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(Body))));
  const std::string url = OriginUrl(origin.port, "/bound");
  struct Case {
    std::vector<std::string> arguments;
    bool secondAddressAnswers;
  };
  const Case cases[] = {
      {{}, true},                // every local address
      {{"-b127.0.0.1"}, false},  // 127.0.0.1 alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no -b" : c.arguments[0]);
    RunningProxy proxy;
    ASSERT_TRUE(proxy.Start(c.arguments)) << proxy.Output();
    for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
      Socket second = ConnectFrom(0, "127.0.0.2", port);
      EXPECT_EQ(second != NoSocket, c.secondAddressAnswers) << "port " << port;
      if (second != NoSocket) platform::CloseHandle(second);
    }
    EXPECT_TRUE(IsServed(Fetch(proxy.fetchPort, GetRequest(url)).received));
  }
}

TEST(AcceptTest, AClientOutsideTheAdmittedNetworksGetsThe403Page) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(Body))));
  const std::string url = OriginUrl(origin.port, "/admitted");
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-a127.0.0.1/32"})) << proxy.Output();

  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    EXPECT_EQ(ExchangeFrom(SecondLoopback, port, GetRequest(url)), DeniedPage) << "port " << port;
  }
  EXPECT_TRUE(origin.Requests().empty());
  EXPECT_TRUE(IsServed(ExchangeFrom(FirstLoopback, proxy.fetchPort, GetRequest(url))));
  EXPECT_EQ(origin.Requests().size(), 1u);
}

}  // namespace
}  // namespace inetproxy
