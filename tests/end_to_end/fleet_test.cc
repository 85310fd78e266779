// Proxies of one fleet, sharing their recordings through a Redis server of
// the test's own: a replay on one member plays what another fetched, with
// the same signature, follows it while it is fetched, finds it when it
// comes during its wait; Redis going away keeps fetches local and comes
// back; a response over the share limit stays local; and a completed
// recording leaves the fleet a minute after its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;

constexpr char Unreachable[] = "unreachable: recordings stay local until it is back";
constexpr char Reachable[] = "reachable again: recordings are shared";

std::string Response(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

OriginResponder Always(OriginReply reply) {
  return [reply](const OriginRequest&) { return reply; };
}

// A raw replay: connects and asks, leaving the answer to be read.
Socket AskReplay(std::uint16_t port, const std::string& url) {
  Socket socket = ConnectLoopback(port);
  if (socket != NoSocket && !SendAll(socket, GetRequest(url))) {
    platform::CloseHandle(socket);
    return NoSocket;
  }
  return socket;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PROXY_FLEET_BUILT) GTEST_SKIP() << "built without hiredis";
    ASSERT_TRUE(redis.Start()) << redis.Output();
  }

  // A member of the fleet, with the fleet's password and any more options.
  void StartMember(RunningProxy* proxy, std::vector<std::string> options = {}) {
    options.push_back(redis.Option());
    ASSERT_TRUE(proxy->Start(options, {redis.PasswordVariable()})) << proxy->Output();
  }

  RunningRedis redis;
  OriginServer origin;
  RunningProxy a;
  RunningProxy b;
};

TEST_F(FleetTest, AFetchOnOneMemberReplaysOnAnotherWithTheSameSignature) {
  const std::string response = Response("<html>shared across the fleet</html>\n");
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  StartMember(&a);
  StartMember(&b);
  const std::string url = OriginUrl(origin.port, "/shared?x=1");

  CurlResult fetched = Curl(a.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  EXPECT_EQ(fetched.bytes, Signed(response, TestSigningKey));
  CurlResult replayed = Curl(b.replayPort, url);
  EXPECT_EQ(replayed.exitCode, 0);
  EXPECT_EQ(replayed.bytes, fetched.bytes);
  EXPECT_EQ(origin.Requests().size(), 1u);
  // Nothing about the fleet needed saying, and the password was never said.
  EXPECT_EQ(a.Output().find("Redis"), std::string::npos) << a.Output();
  EXPECT_EQ(a.Output().find(redis.password), std::string::npos);
  EXPECT_EQ(b.Output().find(redis.password), std::string::npos);
}

TEST_F(FleetTest, AReplayFollowsAFetchOnAnotherMemberWhileItRuns) {
  std::string body;
  for (int i = 0; i < 10; ++i) {
    body += "piece-";
    body += std::to_string(i);
    body += '\n';
  }
  const std::string response = Response(body);
  const std::size_t head = response.size() - body.size();
  OriginReply reply = {SendBytes(response.substr(0, head))};
  for (const OriginAction& action : Trickle(body, 8, 250)) reply.push_back(action);
  reply.push_back(CloseConnection());
  ASSERT_TRUE(origin.Start(Always(reply)));
  StartMember(&a);
  StartMember(&b);
  const std::string url = OriginUrl(origin.port, "/trickled");

  std::atomic<bool> fetchEnded{false};
  Exchange fetched;
  std::thread fetch([&] {
    fetched = Fetch(a.fetchPort, GetRequest(url), 15000);
    fetchEnded = true;
  });
  ASSERT_TRUE(origin.WaitForRequests(1, 5000));
  Socket replay = AskReplay(b.replayPort, url);
  ASSERT_NE(replay, NoSocket);
  std::string early = ReceiveUntil(replay, "piece-1\n", 5000);
  EXPECT_FALSE(fetchEnded.load()) << "the first pieces arrive while the fetch still runs";
  std::string replayed = early + ReceiveFor(replay, 15000);
  platform::CloseHandle(replay);
  fetch.join();
  EXPECT_NE(early.find("piece-1\n"), std::string::npos) << early;
  EXPECT_EQ(fetched.received, Signed(response, TestSigningKey));
  EXPECT_EQ(replayed, fetched.received);
}

TEST_F(FleetTest, AWaitingReplayReceivesWhatAnotherMemberFetchesLater) {
  const std::string response = Response("arrived during the wait\n");
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  StartMember(&a);
  StartMember(&b);
  const std::string url = OriginUrl(origin.port, "/later");

  Socket replay = AskReplay(b.replayPort, url);
  ASSERT_NE(replay, NoSocket);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  CurlResult fetched = Curl(a.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  // Found at the next look, a second at most after the fetch began.
  std::string replayed = ReceiveFor(replay, 5000);
  platform::CloseHandle(replay);
  EXPECT_EQ(replayed, fetched.bytes);
}

TEST_F(FleetTest, WithRedisGoneFetchesStayLocalAndSharingResumesWhenItIsBack) {
  ASSERT_TRUE(origin.Start([](const OriginRequest& request) {
    std::string path = request.bytes.substr(4, request.bytes.find(' ', 4) - 4);
    return OriginReply{SendBytes(Response("body of " + path + "\n")), CloseConnection()};
  }));
  // The admin listener counts the outage too.
  const std::uint16_t adminPort = FreeLoopbackPort();
  ASSERT_NE(adminPort, 0);
  StartMember(&a, {"-m" + std::to_string(adminPort)});
  StartMember(&b);
  auto metrics = [&] {
    std::string answer = Fetch(adminPort, "GET /metrics HTTP/1.1\r\n\r\n").received;
    return answer.substr(std::min(answer.find("\r\n\r\n"), answer.size()));
  };
  EXPECT_NE(metrics().find("\ninternet_proxy_fleet_outages_total 0\n"), std::string::npos)
      << metrics();

  ASSERT_TRUE(redis.Stop());
  for (const char* path : {"/during-1", "/during-2"}) {
    SCOPED_TRACE(path);
    const std::string url = OriginUrl(origin.port, path);
    CurlResult fetched = Curl(a.fetchPort, url);
    ASSERT_EQ(fetched.exitCode, 0);
    EXPECT_EQ(fetched.bytes,
              Signed(Response(std::string("body of ") + path + "\n"), TestSigningKey));
    CurlResult replayed = Curl(a.replayPort, url);
    EXPECT_EQ(replayed.bytes, fetched.bytes) << "kept locally";
  }
  ASSERT_TRUE(a.process.WaitForLine(Unreachable, 5000)) << a.Output();
  EXPECT_EQ(a.process.CountLines(Unreachable), 1) << a.Output();
  EXPECT_NE(a.Output().find("107 EventMessage"), std::string::npos) << a.Output();
  std::string during = metrics();
  EXPECT_NE(during.find("\ninternet_proxy_fleet_outages_total 1\n"), std::string::npos) << during;
  EXPECT_NE(during.find("\ninternet_proxy_fleet_queue_pieces "), std::string::npos) << during;
  EXPECT_NE(during.find("\ninternet_proxy_fleet_pieces_dropped_total "), std::string::npos)
      << during;

  ASSERT_TRUE(redis.Start()) << redis.Output();
  ASSERT_TRUE(a.process.WaitForLine(Reachable, 5000)) << a.Output();
  const std::string url = OriginUrl(origin.port, "/after");
  CurlResult fetched = Curl(a.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  CurlResult replayed = Curl(b.replayPort, url);
  EXPECT_EQ(replayed.bytes, fetched.bytes);
  EXPECT_EQ(a.process.CountLines(Unreachable), 1) << a.Output();
  EXPECT_EQ(a.process.CountLines(Reachable), 1) << a.Output();
}

TEST_F(FleetTest, AResponseOverTheShareLimitStaysLocal) {
  const std::string small = Response(std::string(100, 's'));
  // One declares its length up front, the other is known only at its end.
  const std::string large = Response(std::string(5000, 'l'));
  std::string unframed = "HTTP/1.0 200 OK\r\n\r\n";
  unframed.append(5000, 'u');
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    const std::string& bytes = request.bytes;
    OriginReply reply = {SendBytes(small)};
    if (bytes.find("/large") != std::string::npos) reply = {SendBytes(large)};
    if (bytes.find("/unframed") != std::string::npos) reply = Trickle(unframed, 700, 20);
    reply.push_back(CloseConnection());
    return reply;
  }));
  StartMember(&a, {"-s1000"});
  StartMember(&b, {"-s1000"});
  const std::string smallUrl = OriginUrl(origin.port, "/small");
  const std::string largeUrl = OriginUrl(origin.port, "/large");

  CurlResult fetchedSmall = Curl(a.fetchPort, smallUrl);
  EXPECT_EQ(Curl(b.replayPort, smallUrl).bytes, fetchedSmall.bytes);
  std::vector<Socket> replays;
  for (const std::string& url : {largeUrl, OriginUrl(origin.port, "/unframed")}) {
    SCOPED_TRACE(url);
    CurlResult fetched = Curl(a.fetchPort, url);
    ASSERT_EQ(fetched.exitCode, 0);
    EXPECT_EQ(fetched.bytes.size(),
              (url == largeUrl ? Signed(large, TestSigningKey) : Signed(unframed, TestSigningKey))
                  .size());
    EXPECT_EQ(Curl(a.replayPort, url).bytes, fetched.bytes) << "kept locally";
    // Elsewhere it is as if it had never been: its replay waits.
    replays.push_back(AskReplay(b.replayPort, url));
    ASSERT_NE(replays.back(), NoSocket);
  }
  for (Socket replay : replays) {
    EXPECT_EQ(ReceiveFor(replay, 1500), "");
    platform::CloseHandle(replay);
  }
  // What was published of it is gone: one recording's two keys, one index.
  EXPECT_EQ(
      redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "internet-proxy:{r*"}),
      ":2\r\n");
  EXPECT_EQ(
      redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "internet-proxy:{k*"}),
      ":1\r\n");
}

// -e gives a completed recording its lifetime in Redis as in the local
// store: its keys expire that long after its end, its index a minute after
// the longer of that and a running recording's ten minutes. Read from
// Redis's own time to live, so nobody waits for it.
TEST_F(FleetTest, TheRecordingLifetimeOptionSetsTheLifetimeInRedis) {
  const std::string response = Response("for a while\n");
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  StartMember(&a, {"-e1200"});
  CurlResult fetched = Curl(a.fetchPort, OriginUrl(origin.port, "/while"));
  ASSERT_EQ(fetched.exitCode, 0);
  // The end is published by the publisher's thread, a moment later.
  auto ttl = [&](const std::string& pattern) {
    std::string keys =
        redis.Command({"EVAL",
                       "local k = redis.call('KEYS', ARGV[1]) if #k == 0 then return -3 end "
                       "return redis.call('PTTL', k[1])",
                       "0", pattern});
    return keys.size() > 3 ? std::stoll(keys.substr(1)) : -4;
  };
  long long state = -1;
  for (int look = 0; look < 100 && !(state > 600 * 1000); ++look) {
    state = ttl("internet-proxy:{r*}:state");
    if (!(state > 600 * 1000)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(state, 1190 * 1000);
  EXPECT_LE(state, 1200 * 1000);
  long long bytes = ttl("internet-proxy:{r*}:bytes");
  EXPECT_GT(bytes, 1190 * 1000);
  EXPECT_LE(bytes, 1200 * 1000);
  long long index = ttl("internet-proxy:{k*}:index");
  EXPECT_GT(index, 1250 * 1000);
  EXPECT_LE(index, 1260 * 1000);
}

class FleetSlowTest : public FleetTest {};

TEST_F(FleetSlowTest, ACompletedRecordingLeavesTheFleetAMinuteAfterItsEnd) {
  const std::string response = Response("for a minute\n");
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  StartMember(&a);
  StartMember(&b);
  const std::string url = OriginUrl(origin.port, "/minute");
  CurlResult fetched = Curl(a.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  auto completed = std::chrono::steady_clock::now();

  std::this_thread::sleep_until(completed + std::chrono::seconds(59));
  EXPECT_EQ(Curl(b.replayPort, url).bytes, fetched.bytes) << "still there before the minute";
  std::this_thread::sleep_until(completed + std::chrono::seconds(62));
  Socket replay = AskReplay(b.replayPort, url);
  ASSERT_NE(replay, NoSocket);
  EXPECT_EQ(ReceiveFor(replay, 1500), "") << "gone two seconds after the minute";
  platform::CloseHandle(replay);
  EXPECT_EQ(
      redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "internet-proxy:{r*"}),
      ":0\r\n");
}

}  // namespace
}  // namespace inetproxy
