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
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/signed_response.h"
#include "tests/support/tls_origin.h"

namespace inetproxy {
namespace {

using namespace testing;

// Runs two proxies, a and b, against a scripted origin and a real Redis server, and compares the
// bytes that clients receive. Most tests fetch through a's fetch port and then ask b's replay port
// for the same URL, so b's answer has to come by way of Redis. The fixture brings Redis up before
// a test body runs, because StartMember takes the fleet option and the password variable from it.
// The origin sends unsigned responses, so expectations wrap them in Signed with the test key. The
// two texts here are looked for in a member's output to follow an outage and its end.
constexpr char Unreachable[] = "unreachable: recordings stay local until it is back";
constexpr char Reachable[] = "reachable again: recordings are shared";

std::string Response(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Captures the reply by value, because the responder is called long after the argument of this
// function has gone. Every request gets the same reply, whatever its path.
OriginResponder Always(OriginReply reply) {
  return [reply](const OriginRequest&) { return reply; };
}

// A raw replay: connects and asks, leaving the answer to be read.
Socket AskReplay(std::uint16_t port, const std::string& url) {
  Socket socket = ConnectLoopback(port);
  // On success the caller owns the socket and must close it. If sending fails it is closed here,
  // so NoSocket stands for both failures and leaves nothing to release.
  if (socket != NoSocket && !SendAll(socket, GetRequest(url))) {
    platform::CloseHandle(socket);
    return NoSocket;
  }
  return socket;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no member is started without Redis
    // support.
    if (!PROXY_FLEET_BUILT) GTEST_SKIP() << "built without hiredis";
    ASSERT_TRUE(redis.Start()) << redis.Output();
  }

  // A member of the fleet, with the fleet's password and any more options.
  void StartMember(RunningProxy* proxy, std::vector<std::string> options = {}) {
    options.push_back(redis.Option());
    std::vector<std::string> environment = {redis.PasswordVariable()};
    if (leaseMilliseconds > 0) {
      environment.push_back("INTERNET_PROXY_FLEET_LEASE_MS=" + std::to_string(leaseMilliseconds));
    }
    ASSERT_TRUE(proxy->Start(options, environment)) << proxy->Output();
  }

  // How many of the fleet's keys in Redis match the pattern.
  std::string KeysMatching(const std::string& pattern) {
    return redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", pattern});
  }

  RunningRedis redis;
  OriginServer origin;
  RunningProxy a;
  RunningProxy b;
  RunningProxy c;
  // 0: the members' own lease.
  int leaseMilliseconds = 0;
};

// Milliseconds since `since`.
std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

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
  // A single origin request shows that b replayed a's recording and did not fetch the page itself.
  EXPECT_EQ(origin.Requests().size(), 1u);
  // Nothing about the fleet needed saying, and the password was never said.
  EXPECT_EQ(a.Output().find("Redis"), std::string::npos) << a.Output();
  EXPECT_EQ(a.Output().find(redis.password), std::string::npos);
  EXPECT_EQ(b.Output().find(redis.password), std::string::npos);
}

// HTTPS recordings go round the fleet as any other: a member intercepts a
// CONNECT and records what it fetched over TLS; another replays it, inside
// its own interception (its own authority) and to a plain absolute https
// request; nothing of either authority's key reaches Redis.
TEST_F(FleetTest, AnHttpsRecordingReplaysOnAnotherMember) {
  TlsOrigins origins;
  ASSERT_TRUE(origins.AddFile("/page.html", "<p>shared over tls</p>\n"));
  ASSERT_TRUE(origins.Start(TlsOriginKind::Good)) << origins.Output();
  const std::string port = std::to_string(origins.Port(TlsOriginKind::Good));
  auto start = [&](RunningProxy* member, const std::string& state) {
    ASSERT_TRUE(member->Start({redis.Option(), "-T" + origins.CaFile(), "-M" + port},
                              {redis.PasswordVariable(), "STATE_DIRECTORY=" + state}))
        << member->Output();
  };
  const std::string stateA = origins.directory + "/state-a";
  const std::string stateB = origins.directory + "/state-b";
  start(&a, stateA);
  start(&b, stateB);
  const std::string url = origins.Url(TlsOriginKind::Good, "/page.html");

  CurlResult fetched =
      Curl(a.fetchPort, url, {"--cacert", stateA + "/ca-certificate.pem", "--http1.1"});
  ASSERT_EQ(fetched.exitCode, 0) << a.Output();
  const std::size_t inner = fetched.bytes.find("\r\n\r\n") + 4;
  ASSERT_EQ(fetched.bytes.compare(inner, 17, "HTTP/1.1 200 OK\r\n"), 0) << fetched.bytes;
  const std::string response = fetched.bytes.substr(inner);
  CurlResult replayed =
      Curl(b.replayPort, url, {"--cacert", stateB + "/ca-certificate.pem", "--http1.1"});
  ASSERT_EQ(replayed.exitCode, 0) << b.Output();
  EXPECT_EQ(replayed.bytes.substr(replayed.bytes.find("\r\n\r\n") + 4), response);
  EXPECT_EQ(Fetch(b.replayPort, GetRequest(url)).received, response);

  const std::string privateKeys = redis.Command(
      {"EVAL",
       "local n = 0\n"
       "for _, k in ipairs(redis.call('KEYS', '*')) do\n"
       "  local t = redis.call('TYPE', k).ok\n"
       "  local v = k\n"
       "  if t == 'string' then v = v .. redis.call('GET', k)\n"
       "  elseif t == 'hash' then v = v .. table.concat(redis.call('HVALS', k), ' ')\n"
       "  elseif t == 'zset' then v = v .. table.concat(redis.call('ZRANGE', k, 0, -1), ' ')\n"
       "  elseif t == 'stream' then\n"
       "    for _, e in ipairs(redis.call('XRANGE', k, '-', '+')) do\n"
       "      v = v .. table.concat(e[2], ' ')\n"
       "    end\n"
       "  end\n"
       "  if string.find(v, 'PRIVATE KEY', 1, true) then n = n + 1 end\n"
       "end\n"
       "return n",
       "0"});
  EXPECT_EQ(privateKeys, ":0\r\n");
}

// A small response that ends soon after its start goes to Redis as one
// key that holds it whole, at most twice its size there, and replays the
// same elsewhere.
TEST_F(FleetTest, ASmallResponseTakesOneKeyOfAtMostTwiceItsSize) {
  const std::string response = Response(std::string(1000, 'k'));
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  StartMember(&a);
  StartMember(&b);
  const std::string url = OriginUrl(origin.port, "/small");
  CurlResult fetched = Curl(a.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  EXPECT_EQ(Curl(b.replayPort, url).bytes, fetched.bytes);

  EXPECT_EQ(KeysMatching("internet-proxy:{r*"), ":1\r\n");
  std::string used =
      redis.Command({"EVAL", "return redis.call('MEMORY', 'USAGE', redis.call('KEYS', ARGV[1])[1])",
                     "0", "internet-proxy:{r*"});
  ASSERT_EQ(used.substr(0, 1), ":") << used;
  EXPECT_LE(std::stoul(used.substr(1)), 2 * response.size()) << used;
}

TEST_F(FleetTest, AReplayFollowsAFetchOnAnotherMemberWhileItRuns) {
  std::string body;
  // Each line, such as "piece-0\n", is 8 bytes, the piece size given to Trickle below. A count
  // above 10 would bring two-digit numbers and break that match.
  for (int i = 0; i < 10; ++i) {
    body += "piece-";
    body += std::to_string(i);
    body += '\n';
  }
  const std::string response = Response(body);
  // The response is header block plus body, so the difference is the header length: 145 - 80 = 65
  // bytes here. The headers go out at once and only the body is trickled.
  const std::size_t head = response.size() - body.size();
  OriginReply reply = {SendBytes(response.substr(0, head))};
  for (const OriginAction& action : Trickle(body, 8, 250)) reply.push_back(action);
  reply.push_back(CloseConnection());
  ASSERT_TRUE(origin.Start(Always(reply)));
  StartMember(&a);
  StartMember(&b);
  const std::string url = OriginUrl(origin.port, "/trickled");

  // The fetch thread writes this flag while the test thread reads it, hence the atomic. The plain
  // Exchange beside it may be read only after join().
  std::atomic<bool> fetchEnded{false};
  Exchange fetched;
  std::thread fetch([&] {
    fetched = Fetch(a.fetchPort, GetRequest(url), 15000);
    fetchEnded = true;
  });
  // The replay must not be asked before the fetch has reached the origin, or this would test a
  // waiting replay instead of one that follows.
  ASSERT_TRUE(origin.WaitForRequests(1, 5000));
  Socket replay = AskReplay(b.replayPort, url);
  ASSERT_NE(replay, NoSocket);
  std::string early = ReceiveUntil(replay, "piece-1\n", 5000);
  // Has to be read before the rest of the replay is received, since by then the fetch may well
  // have ended.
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
  // Nothing has been fetched for this URL yet, so the pause makes sure b's replay is already
  // waiting when a's fetch starts.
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
  // What was published of it is gone: the keys of one recording (the small
  // one's, which may hold its bytes in its state alone), one index.
  EXPECT_EQ(redis.Command({"EVAL",
                           "local tags = {} local n = 0 "
                           "for _, k in ipairs(redis.call('KEYS', ARGV[1])) do "
                           "local tag = string.match(k, '{r%d+}') "
                           "if not tags[tag] then tags[tag] = true n = n + 1 end end return n",
                           "0", "internet-proxy:{r*"}),
            ":1\r\n");
  EXPECT_EQ(
      redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "internet-proxy:{k*"}),
      ":1\r\n");
}

// -e gives a completed recording its lifetime in Redis as in the local
// store: its keys expire that long after its end, its index two minutes
// after that. Read from
// Redis's own time to live, so nobody waits for it.
TEST_F(FleetTest, TheRecordingLifetimeOptionSetsTheLifetimeInRedis) {
  // Longer than a response published whole in its state: it has a stream.
  const std::string response = Response(std::string(70 * 1024, 'w'));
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
  EXPECT_GT(index, 1310 * 1000);
  EXPECT_LE(index, 1320 * 1000);
}

// A recording whose keys expired while its fetch still runs (its lease
// lapsed: a publisher that fell behind it) stays gone: what the fetch sends
// after that makes none of its keys again, to the end.
TEST_F(FleetTest, ARecordingWhoseKeysExpiredStaysGoneWhileItsFetchGoesOn) {
  // Renewed every 20 s: nothing of the member's own renews it meanwhile.
  leaseMilliseconds = 60000;
  const std::string body(200 * 1024, 'g');
  const std::string response = Response(body);
  const std::size_t head = response.size() - body.size();
  OriginReply reply = {SendBytes(response.substr(0, head))};
  for (const OriginAction& action : Trickle(body, 4096, 40)) reply.push_back(action);
  reply.push_back(CloseConnection());
  ASSERT_TRUE(origin.Start(Always(reply)));
  StartMember(&a);
  const std::string url = OriginUrl(origin.port, "/lapsing");
  Exchange fetched;
  std::thread fetch([&] { fetched = Fetch(a.fetchPort, GetRequest(url), 20000); });
  bool streamed = false;
  for (int look = 0; look < 250 && !streamed; ++look) {
    streamed = KeysMatching("internet-proxy:{r*}:bytes") == ":1\r\n";
    if (!streamed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(streamed);
  // As their expiry would.
  redis.Command({"EVAL",
                 "for _, k in ipairs(redis.call('KEYS', ARGV[1])) do redis.call('DEL', k) end "
                 "return 1",
                 "0", "internet-proxy:{r*"});
  std::string seen = ":0\r\n";
  for (int look = 0; look < 100 && seen == ":0\r\n"; ++look) {
    seen = KeysMatching("internet-proxy:{r*");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fetch.join();
  EXPECT_EQ(fetched.received, Signed(response, TestSigningKey)) << "the fetch is served whole";
  EXPECT_EQ(seen, ":0\r\n") << "while the fetch went on";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(KeysMatching("internet-proxy:{r*"), ":0\r\n") << "after its end";
}

// A response cut short that begins and ends before the publisher looks
// (held back for its end, as every start is for a moment) leaves nothing in
// Redis: nobody saw it run and nobody may replay it, so none of its keys,
// listed or not, would serve anyone. A response fetched after it is
// published as usual.
TEST_F(FleetTest, AResponseCutBeforeItWasPublishedLeavesNoKey) {
  const std::string whole = Response("whole\n");
  const std::string cut = Response(std::string(1000, 'c')).substr(0, 600);
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (request.bytes.find("/cut") != std::string::npos) {
      return OriginReply{SendBytes(cut), CloseConnection()};
    }
    return OriginReply{SendBytes(whole), CloseConnection()};
  }));
  StartMember(&a);
  StartMember(&b);
  const std::string cutUrl = OriginUrl(origin.port, "/cut");
  Curl(a.fetchPort, cutUrl);
  CurlResult fetched = Curl(a.fetchPort, OriginUrl(origin.port, "/whole"));
  ASSERT_EQ(fetched.exitCode, 0);
  // Published in order: once the later one is in Redis, so is all of the
  // cut one's that ever will be.
  std::string keys = ":0\r\n";
  for (int look = 0; look < 250 && keys == ":0\r\n"; ++look) {
    keys = KeysMatching("internet-proxy:{r*");
    if (keys == ":0\r\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(keys, ":1\r\n") << "the whole one's state alone";
  EXPECT_EQ(Curl(b.replayPort, OriginUrl(origin.port, "/whole")).bytes, fetched.bytes);
  Socket replay = AskReplay(b.replayPort, cutUrl);
  ASSERT_NE(replay, NoSocket);
  EXPECT_EQ(ReceiveFor(replay, 1500), "") << "the cut one is not found elsewhere";
  platform::CloseHandle(replay);
}

// A member killed while it publishes a trickled response: its lease lapses,
// so that what follows its recording on another member ends as cut, a new
// replay there too, and a member with an older complete recording of its own
// replays that one; the next lookup cleans the dead recording out of Redis.
TEST_F(FleetTest, AMemberKilledWhilePublishingLeavesNoReplayWaitingBeyondItsLease) {
  leaseMilliseconds = 1000;
  const std::string old = Response("the older, complete copy\n");
  const std::string body(2 * 1024 * 1024, 't');
  const std::string trickled = Response(body);
  const std::size_t head = trickled.size() - body.size();
  std::atomic<int> requests{0};
  ASSERT_TRUE(origin.Start([&](const OriginRequest&) {
    if (requests++ == 0) return OriginReply{SendBytes(old), CloseConnection()};
    // 4 KiB every 50 ms: the whole would take 25 s.
    OriginReply reply = {SendBytes(trickled.substr(0, head))};
    for (const OriginAction& action : Trickle(body, 4096, 50)) reply.push_back(action);
    reply.push_back(CloseConnection());
    return reply;
  }));
  StartMember(&a);
  StartMember(&b);
  // C shares nothing of its own (-s10): its older copy stays its alone.
  StartMember(&c, {"-s10"});
  const std::string url = OriginUrl(origin.port, "/dying");

  CurlResult older = Curl(c.fetchPort, url);
  ASSERT_EQ(older.exitCode, 0);
  ASSERT_EQ(older.bytes, Signed(old, TestSigningKey));
  std::thread fetch([&] { Fetch(a.fetchPort, GetRequest(url), 30000); });
  ASSERT_TRUE(origin.WaitForRequests(2, 5000));
  Socket following = AskReplay(b.replayPort, url);
  ASSERT_NE(following, NoSocket);
  std::string followed = ReceiveUntil(following, std::string(8192, 't'), 10000);
  ASSERT_NE(followed.find(std::string(8192, 't')), std::string::npos) << followed.size();

  ASSERT_TRUE(a.process.SendSignal(ChildSignal::Kill));
  auto killed = std::chrono::steady_clock::now();
  Socket fresh = AskReplay(b.replayPort, url);
  ASSERT_NE(fresh, NoSocket);
  const int limit = leaseMilliseconds + 1000;
  followed += ReceiveFor(following, limit + 5000);
  std::int64_t followEnded = MillisecondsSince(killed);
  std::string freshBytes = ReceiveFor(fresh, limit + 5000);
  std::int64_t freshEnded = MillisecondsSince(killed);
  platform::CloseHandle(following);
  platform::CloseHandle(fresh);
  fetch.join();
  EXPECT_LE(followEnded, limit) << "the following replay ended " << followEnded << " ms after";
  EXPECT_LE(freshEnded, limit) << "the new replay ended " << freshEnded << " ms after";
  for (const std::string* replayed : {&followed, &freshBytes}) {
    EXPECT_GT(replayed->size(), head) << "it had begun";
    EXPECT_LT(replayed->size(), Signed(trickled, TestSigningKey).size()) << "never as complete";
  }

  // C's own older copy, not the dead newer one; and with that lookup the
  // dead one's keys and its index entry are gone.
  EXPECT_EQ(Curl(c.replayPort, url).bytes, older.bytes);
  EXPECT_EQ(KeysMatching("internet-proxy:{r*"), ":0\r\n");
  EXPECT_EQ(redis.Command({"EVAL",
                           "local n = 0 for _, k in ipairs(redis.call('KEYS', ARGV[1])) do "
                           "n = n + redis.call('ZCARD', k) end return n",
                           "0", "internet-proxy:{k*"}),
            ":0\r\n");
}

// Redis frozen (SIGSTOP: connections stay open, nothing answers): a replay
// of a local recording waits for the fleet's answer only its deadline, a
// replay of what only Redis holds waits, and gets it once Redis goes on.
TEST_F(FleetTest, AFrozenRedisDelaysNoLocalReplayAndRemoteOnesResumeAfterIt) {
  ASSERT_TRUE(origin.Start([](const OriginRequest& request) {
    std::string path = request.bytes.substr(4, request.bytes.find(' ', 4) - 4);
    return OriginReply{SendBytes(Response("body of " + path + "\n")), CloseConnection()};
  }));
  StartMember(&a);
  StartMember(&b);
  const std::string local = OriginUrl(origin.port, "/local");
  const std::string remote = OriginUrl(origin.port, "/remote");
  CurlResult fetchedLocal = Curl(a.fetchPort, local);
  CurlResult fetchedRemote = Curl(a.fetchPort, remote);
  ASSERT_EQ(fetchedLocal.exitCode, 0);
  ASSERT_EQ(fetchedRemote.exitCode, 0);
  ASSERT_EQ(Curl(a.replayPort, local).bytes, fetchedLocal.bytes);

  ASSERT_TRUE(redis.Pause());
  auto paused = std::chrono::steady_clock::now();
  Socket waiting = AskReplay(b.replayPort, remote);
  ASSERT_NE(waiting, NoSocket);
  // The lookup waits 50 ms for Redis; what the replay itself takes comes on
  // top (more under a sanitizer), never a command's time limit of Redis.
  constexpr int Bound = 50 + 250;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto asked = std::chrono::steady_clock::now();
    Socket replay = AskReplay(a.replayPort, local);
    ASSERT_NE(replay, NoSocket);
    std::string replayed = ReceiveFor(replay, 5000);
    std::int64_t took = MillisecondsSince(asked);
    platform::CloseHandle(replay);
    EXPECT_EQ(replayed, fetchedLocal.bytes);
    EXPECT_LE(took, Bound) << "served " << took << " ms after it was asked";
  }
  EXPECT_EQ(ReceiveFor(waiting, 500), "") << "nothing can serve it while Redis is frozen";

  std::this_thread::sleep_until(paused + std::chrono::seconds(3));
  ASSERT_TRUE(redis.Resume());
  // The waiting replay looks again once a second.
  std::string resumed = ReceiveFor(waiting, 5000);
  platform::CloseHandle(waiting);
  EXPECT_EQ(resumed, fetchedRemote.bytes);
  EXPECT_EQ(Curl(b.replayPort, remote).bytes, fetchedRemote.bytes);
}

// Redis restarted without its data: the first fetch after it on a member
// that had not used Redis since is shared all the same, and the places go on
// growing, so that every member takes the same recording for the newest.
TEST_F(FleetTest, AfterARedisRestartedEmptyEveryMemberAgreesOnTheNewestRecording) {
  std::atomic<int> served{0};
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    std::string path = request.bytes.substr(4, request.bytes.find(' ', 4) - 4);
    std::string body = "copy " + std::to_string(++served) + " of " + path + "\n";
    return OriginReply{SendBytes(Response(body)), CloseConnection()};
  }));
  StartMember(&a);
  StartMember(&b);
  StartMember(&c);
  const std::string key = OriginUrl(origin.port, "/key");
  const std::string first = OriginUrl(origin.port, "/first-after");
  // Places enough that a counter started again would fall far behind them.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Curl(a.fetchPort, OriginUrl(origin.port, "/other-" + std::to_string(i))).exitCode, 0);
  }
  CurlResult older = Curl(a.fetchPort, key);
  ASSERT_EQ(older.exitCode, 0);
  ASSERT_EQ(Curl(c.replayPort, key).bytes, older.bytes);
  const std::string placed = redis.Command({"GET", "internet-proxy:sequence"});
  ASSERT_EQ(placed.substr(0, 4), "$2\r\n") << placed;
  const int olderPlace = std::stoi(placed.substr(4));

  ASSERT_TRUE(redis.Stop());
  ASSERT_TRUE(redis.Start()) << redis.Output();
  ASSERT_EQ(KeysMatching("internet-proxy:{*"), ":0\r\n") << "no recording survived";
  CurlResult fetchedFirst = Curl(b.fetchPort, first);
  ASSERT_EQ(fetchedFirst.exitCode, 0);
  EXPECT_EQ(Curl(c.replayPort, first).bytes, fetchedFirst.bytes)
      << "the first fetch after the restart is shared";

  // A raises the counter past what it holds once it finds its connection
  // closed, without a fetch of its own.
  bool raised = false;
  for (int i = 0; i < 50 && !raised; ++i) {
    std::string counter = redis.Command({"GET", "internet-proxy:sequence"});
    std::size_t digits = counter.find("\r\n");
    raised = counter.size() > 4 && counter[0] == '$' && digits != std::string::npos &&
             std::stoi(counter.substr(digits + 2)) >= olderPlace;
    if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(raised) << redis.Command({"GET", "internet-proxy:sequence"});
  CurlResult newer = Curl(b.fetchPort, key);
  ASSERT_EQ(newer.exitCode, 0);
  ASSERT_NE(newer.bytes, older.bytes);
  for (RunningProxy* member : {&a, &b, &c}) {
    EXPECT_EQ(Curl(member->replayPort, key).bytes, newer.bytes) << member->fetchPort;
  }
}

// Adds nothing to the fixture but a suite name of its own, so a test filter can select or leave
// out the test that takes over a minute.
class FleetSlowTest : public FleetTest {};

TEST_F(FleetSlowTest, ACompletedRecordingLeavesTheFleetAMinuteAfterItsEnd) {
  const std::string response = Response("for a minute\n");
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  StartMember(&a);
  StartMember(&b);
  const std::string url = OriginUrl(origin.port, "/minute");
  CurlResult fetched = Curl(a.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  // Taken once the client has the whole response, so slightly after the recording ended. Both
  // waits count from this one point, so the time spent on the first replay does not push back the
  // second.
  auto completed = std::chrono::steady_clock::now();

  std::this_thread::sleep_until(completed + std::chrono::seconds(59));
  EXPECT_EQ(Curl(b.replayPort, url).bytes, fetched.bytes) << "still there before the minute";
  std::this_thread::sleep_until(completed + std::chrono::seconds(62));
  Socket replay = AskReplay(b.replayPort, url);
  ASSERT_NE(replay, NoSocket);
  EXPECT_EQ(ReceiveFor(replay, 1500), "") << "gone two seconds after the minute";
  platform::CloseHandle(replay);
  // No recording keys remain in Redis itself, which b's silence alone would not prove.
  EXPECT_EQ(
      redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "internet-proxy:{r*"}),
      ":0\r\n");
}

}  // namespace
}  // namespace inetproxy
