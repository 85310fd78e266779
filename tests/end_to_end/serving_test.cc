// The built proxy under less friendly conditions: through a real upstream
// proxy, against bad input beside a good connection, with many clients at
// once, and stopped in the middle of transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;

OriginResponder Always(OriginReply reply) {
  return [reply](const OriginRequest&) { return reply; };
}

// The path of a request line "GET <path> HTTP/...".
std::string PathOf(const std::string& request) {
  std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

constexpr const char* Tinyproxy = "/usr/bin/tinyproxy";

TEST(ServingTest, ThroughARealUpstreamProxy) {
  if (!std::ifstream(Tinyproxy).good()) GTEST_SKIP() << "tinyproxy is not installed";
  const std::string body = "through the upstream\n";
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse(body))));

  RunningProxy proxy;  // its directory also holds tinyproxy's configuration
  const std::uint16_t upstreamPort = FreeLoopbackPort();
  ASSERT_NE(upstreamPort, 0);
  const std::string configuration = proxy.directory + "/tinyproxy.conf";
  {
    std::ofstream out(configuration);
    out << "Port " << upstreamPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
        << "MaxClients 20\nLogLevel Error\n";
  }
  ProxyProcess upstream;
  ASSERT_TRUE(upstream.StartProgram(Tinyproxy, {"-d", "-c", configuration}));
  ASSERT_TRUE(WaitForLoopbackPort(upstreamPort, 10000)) << upstream.Output();

  ASSERT_TRUE(proxy.Start({"-P127.0.0.1:" + std::to_string(upstreamPort)})) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/up");
  CurlResult fetched = Curl(proxy.fetchPort, url);
  EXPECT_EQ(fetched.exitCode, 0);

  // The request reached the origin through the upstream proxy.
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(PathOf(requests[0].bytes), "/up");
  EXPECT_NE(requests[0].bytes.find("tinyproxy"), std::string::npos) << requests[0].bytes;

  // The upstream's response, recorded as it came and signed for the client.
  std::string recorded = proxy.RecordedBytes();
  EXPECT_EQ(recorded.substr(recorded.size() - body.size()), body);
  EXPECT_EQ(fetched.bytes, Signed(recorded, TestSigningKey));
  EXPECT_EQ(Curl(proxy.replayPort, url).bytes, fetched.bytes);
}

TEST(ServingTest, BadInputLeavesAParallelConnectionAlone) {
  const std::string slowBody(6000, 'g');
  const std::string slowResponse =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(slowBody.size()) + "\r\n\r\n" +
      slowBody;
  const std::string bigBody(2000000, 'b');
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    std::string path = PathOf(request.bytes);
    if (path == "/slow") {
      OriginReply reply = {SendBytes(slowResponse.substr(0, 100))};
      for (OriginAction& action : Trickle(slowResponse.substr(100), 500, 100)) {
        reply.push_back(action);
      }
      reply.push_back(CloseConnection());
      return reply;
    }
    if (path == "/early") return OriginReply{SendBytes("HTTP/1.0 2"), CloseConnection()};
    return PlainResponse(bigBody);
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();

  Exchange good;
  std::thread goodClient(
      [&] { good = Fetch(proxy.fetchPort, GetRequest(OriginUrl(origin.port, "/slow")), 20000); });

  struct BadCase {
    const char* name;
    std::string request;
  };
  // Each gets the 400 page at once and the end of its connection. The
  // line without a blank is refused after its first 8 KiB, while the rest
  // still arrives: the close may reset the connection before the page is
  // read, so only the close is sure there.
  const BadCase refused[] = {
      {"version not HTTP", "GET /a FTP/1.0\r\n\r\n"},
      {"one word", "HELLO\r\n\r\n"},
      {"three blanks", "GET /a b HTTP/1.0\r\n\r\n"},
      {"no blank in the first 8 KiB", std::string(70000, 'x')},
  };
  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    for (const BadCase& c : refused) {
      SCOPED_TRACE(c.name);
      Exchange bad = Fetch(port, c.request, 10000);
      EXPECT_TRUE(bad.closed);
      if (c.request.size() < 1000 || !bad.received.empty()) {
        EXPECT_EQ(bad.received.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << bad.received;
      }
    }
  }

  // A server that closes before its header block is complete.
  Exchange early = Fetch(proxy.fetchPort, GetRequest(OriginUrl(origin.port, "/early")));
  EXPECT_TRUE(early.closed);
  EXPECT_EQ(early.received, "HTTP/1.0 2");

  // A client that resets while a large response is on its way.
  Socket resetting = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(resetting, NoSocket);
  ASSERT_TRUE(SendAll(resetting, GetRequest(OriginUrl(origin.port, "/big"))));
  EXPECT_FALSE(ReceiveUntil(resetting, "bbbb", 5000).empty());
  platform::AbortConnection(resetting);

  goodClient.join();
  EXPECT_TRUE(good.closed);
  EXPECT_EQ(good.received, Signed(slowResponse, TestSigningKey));
  // And the proxy still serves.
  EXPECT_EQ(
      Curl(proxy.fetchPort, OriginUrl(origin.port, "/big")).bytes,
      Signed("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2000000\r\n\r\n" +
                 bigBody,
             TestSigningKey));
}

TEST(ServingTest, ManyClientsAtOnceEachGetTheirOwnResponse) {
  constexpr int Clients = 50;
  auto bodyFor = [](const std::string& path) {
    return "response for " + path + "\n" + std::string(3000, path.back());
  };
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    OriginReply reply = PlainResponse(bodyFor(PathOf(request.bytes)));
    reply.insert(reply.begin(), PauseFor(50));
    return reply;
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();

  auto responseFor = [&](int i) {
    std::string body = bodyFor("/c" + std::to_string(i));
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto expectedFor = [&](int i) { return Signed(responseFor(i), TestSigningKey); };
  std::vector<Exchange> fetched(Clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&, i] {
      fetched[i] = Fetch(proxy.fetchPort,
                         GetRequest(OriginUrl(origin.port, "/c" + std::to_string(i))), 30000);
    });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  std::vector<Exchange> replayed(Clients);
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&, i] {
      replayed[i] = Fetch(proxy.replayPort,
                          GetRequest(OriginUrl(origin.port, "/c" + std::to_string(i))), 30000);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < Clients; ++i) {
    EXPECT_EQ(fetched[i].received, expectedFor(i)) << i;
    EXPECT_EQ(replayed[i].received, expectedFor(i)) << i;
  }
  // Every response recorded once, none twice.
  std::size_t recordedSize = 0;
  for (int i = 0; i < Clients; ++i) recordedSize += responseFor(i).size();
  EXPECT_EQ(proxy.RecordedBytes().size(), recordedSize);
}

void StopDuringTransfers(ChildSignal signal) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
  OriginReply reply = {SendBytes(head)};
  for (OriginAction& action : Trickle(std::string(100000, 's'), 1000, 100)) {
    reply.push_back(action);
  }
  reply.push_back(CloseConnection());
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(reply)));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/long");

  Socket fetchClient = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(fetchClient, NoSocket);
  ASSERT_TRUE(SendAll(fetchClient, GetRequest(url)));
  ASSERT_NE(ReceiveUntil(fetchClient, "sss", 5000).find("sss"), std::string::npos);
  Socket replayClient = ConnectLoopback(proxy.replayPort);
  ASSERT_NE(replayClient, NoSocket);
  ASSERT_TRUE(SendAll(replayClient, GetRequest(url)));
  ASSERT_NE(ReceiveUntil(replayClient, "sss", 5000).find("sss"), std::string::npos);
  EXPECT_EQ(proxy.RecordedBytes().rfind(head + "sss", 0), 0u);

  ASSERT_TRUE(proxy.process.SendSignal(signal));
  EXPECT_EQ(proxy.process.WaitExit(20000), 0) << proxy.Output();
  EXPECT_EQ(proxy.process.CountLines("information 108 EventStopped"), 1) << proxy.Output();
  EXPECT_TRUE(proxy.SegmentFiles().empty());
  EXPECT_TRUE(WaitForClose(fetchClient, 5000));
  EXPECT_TRUE(WaitForClose(replayClient, 5000));
  platform::CloseHandle(fetchClient);
  platform::CloseHandle(replayClient);
}

// A stop while a fetch and a replay are both in the middle of their
// transfers: the process ends cleanly and takes its recordings with it. A
// hang-up of a foreground run is such a stop too: its terminal has gone.
TEST(ServingTest, AStopDuringTransfersEndsCleanly) {
  for (ChildSignal signal : {ChildSignal::Terminate, ChildSignal::Hangup}) {
    SCOPED_TRACE(signal == ChildSignal::Terminate ? "SIGTERM" : "SIGHUP");
    StopDuringTransfers(signal);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// When no recording can be made, a fetch still serves its client, signed and
// without any page; the operator is told.
TEST(ServingTest, AFetchWithoutARecordingStillServesItsClient) {
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  // Nobody, root included, can create a file in a directory that is not
  // there: the proxy's own recording directory is taken away.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(proxy.directory, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  const std::string url = OriginUrl(origin.port, "/unrecorded");
  CurlResult fetched = Curl(proxy.fetchPort, url);
  EXPECT_EQ(fetched.exitCode, 0);
  EXPECT_EQ(fetched.bytes, Signed(response, TestSigningKey));
  // Its segment cannot be made: its first write fails, once.
  EXPECT_EQ(proxy.process.CountLines("Fail to write temp file "), 1) << proxy.Output();
}

// A replay of a target that is never recorded waits about a minute for a
// recording to appear, then answers with the page.
TEST(SlowServingTest, ANeverRecordedTargetGetsThePageAfterAboutAMinute) {
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = "http://127.0.0.1:9/never";
  auto start = std::chrono::steady_clock::now();
  Exchange replayed = Fetch(proxy.replayPort, GetRequest(url), 90000);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(replayed.closed);
  EXPECT_EQ(
      replayed.received,
      Signed(ErrorPage("404 Not Found", url, "Content not available :", url), TestSigningKey));
  EXPECT_GE(waited, std::chrono::seconds(55));
}

}  // namespace
}  // namespace inetproxy
