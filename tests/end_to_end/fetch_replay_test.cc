// Clients served end to end by the built proxy: a fetch through the fetch
// port gives the origin's bytes, signed, and keeps them in a recording; the
// replay port plays that recording back with the same signature, also while
// the fetch is still running; the proxy's own error pages; responses of odd
// shapes; keep-alive on both ports.
#include <gtest/gtest.h>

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

constexpr std::size_t SignatureLine = 42;  // "\r\nX-Sign: " and 32 digits

// Checks a received response's "X-Sign" against an independent MD5: the
// header block without its last line, joined with the key.
void ExpectValidSignature(const std::string& response) {
  std::string block = HeaderBlockOf(response);
  ASSERT_GT(block.size(), SignatureLine) << response;
  std::string line = block.substr(block.size() - SignatureLine);
  ASSERT_EQ(line.substr(0, 10), "\r\nX-Sign: ") << response;
  EXPECT_EQ(line.substr(10),
            SignatureFor(block.substr(0, block.size() - SignatureLine), TestSigningKey));
}

OriginResponder Always(OriginReply reply) {
  return [reply](const OriginRequest&) { return reply; };
}

TEST(FetchReplayTest, ReplayGivesTheFetchedBytesWithTheSameSignature) {
  const std::string body = "<html>hello from the origin</html>\n";
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always({SendBytes(response), CloseConnection()})));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/x?y=1");

  CurlResult fetched = Curl(proxy.fetchPort, url);
  EXPECT_EQ(fetched.exitCode, 0);
  EXPECT_EQ(fetched.bytes, Signed(response, TestSigningKey));
  ExpectValidSignature(fetched.bytes);

  // The origin saw an origin-form request with the Host line in front.
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].bytes.rfind(
          "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port) + "\r\n", 0),
      0u)
      << requests[0].bytes;

  CurlResult replayed = Curl(proxy.replayPort, url);
  EXPECT_EQ(replayed.exitCode, 0);
  EXPECT_EQ(replayed.bytes, fetched.bytes);
  EXPECT_EQ(origin.Requests().size(), 1u) << "a replay never reaches the origin";

  // The recording holds the origin's bytes exactly, without the signature.
  EXPECT_EQ(proxy.SegmentFiles().size(), 1u);
  EXPECT_EQ(proxy.RecordedBytes(), response);
}

// Each page says in its status what happened, so that `curl -f` fails on it;
// it is signed, recorded and replayed like any response, and ends its
// connection.
TEST(FetchReplayTest, ErrorPagesSayWhatHappenedAndAreSignedRecordedAndReplayed) {
  const std::string unresolvable = std::string(64, 'n') + ".invalid";
  const std::uint16_t closedPort = FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  struct Case {
    std::string url;
    std::string page;
  };
  const Case cases[] = {
      {"http://" + unresolvable + "/p?a=<b>",
       ErrorPage("502 Bad Gateway", "http://" + unresolvable + "/p?a=&lt;b&gt;",
                 "Unable to determine IP address from host name for ", unresolvable)},
      {OriginUrl(closedPort, "/r"), ErrorPage("502 Bad Gateway", OriginUrl(closedPort, "/r"),
                                              "Unable to connect to server ", "127.0.0.1")},
  };
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Exchange fetched = Fetch(proxy.fetchPort, GetRequest(c.url, "HTTP/1.1"));
    EXPECT_TRUE(fetched.closed) << "the page ends its connection";
    EXPECT_EQ(fetched.received, Signed(c.page, TestSigningKey));
    EXPECT_EQ(Curl(proxy.fetchPort, c.url, {"-g", "-f"}).exitCode, 22);
    Exchange replayed = Fetch(proxy.replayPort, GetRequest(c.url, "HTTP/1.1"));
    EXPECT_TRUE(replayed.closed);
    EXPECT_EQ(replayed.received, fetched.received);
    EXPECT_EQ(Curl(proxy.replayPort, c.url, {"-g", "-f"}).exitCode, 22);
  }
  // A relative request without any Host line has no host at all.
  Exchange noHost = Fetch(proxy.fetchPort, "GET /nohost HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(noHost.closed);
  EXPECT_EQ(noHost.received,
            Signed(ErrorPage("400 Bad Request", "/nohost", "Unable to determine IP address", ""),
                   TestSigningKey));

  // Without tunnel ports (-C): CONNECT gets a refusal, never a success that
  // would make the client start TLS, on either port.
  const std::string connectPage = Signed(ErrorPage("501 Not Implemented", "example.test:443",
                                                   "Tunnels are not offered by this proxy", ""),
                                         TestSigningKey);
  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    Exchange connect =
        Fetch(port, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n");
    EXPECT_TRUE(connect.closed);
    EXPECT_EQ(connect.received, connectPage);
  }
  // curl reports the refused tunnel itself: 56, or 22 with -f.
  EXPECT_EQ(Curl(proxy.fetchPort, "http://example.test/", {"-p"}).exitCode, 56);
  EXPECT_EQ(Curl(proxy.fetchPort, "http://example.test/", {"-p", "-f"}).exitCode, 22);
}

// The recording key is the method plus the target: each method's replay gets
// its own response, whichever was fetched last (a GET answered from a HEAD
// recording would get its Content-Length and no body).
TEST(FetchReplayTest, EachMethodReplaysItsOwnRecording) {
  const std::string body(100000, 'g');
  auto head = [](const std::string& length) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + length + "\r\n\r\n";
  };
  const std::string getResponse = head("100000") + body;
  const std::string headResponse = head("100000");
  const std::string postResponse = head("7") + "posted!";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    const std::string& bytes = request.bytes;
    std::string response = bytes.rfind("HEAD ", 0) == 0   ? headResponse
                           : bytes.rfind("POST ", 0) == 0 ? postResponse
                                                          : getResponse;
    return OriginReply{SendBytes(response), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/same");
  struct Case {
    const char* method;
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {"GET", GetRequest(url), getResponse},
      {"HEAD", "HEAD " + url + " HTTP/1.0\r\n\r\n", headResponse},
      {"POST", "POST " + url + " HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", postResponse},
  };
  // GET first, so that the others are newer recordings of the same target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Fetch(proxy.fetchPort, c.request).received, Signed(c.response, TestSigningKey));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Exchange replayed = Fetch(proxy.replayPort, c.request);
    EXPECT_TRUE(replayed.closed);
    EXPECT_EQ(replayed.received, Signed(c.response, TestSigningKey));
  }
  CurlResult curled = Curl(proxy.replayPort, url);
  EXPECT_EQ(curled.exitCode, 0);
  EXPECT_EQ(curled.bytes, Signed(getResponse, TestSigningKey));
  EXPECT_EQ(origin.Requests().size(), 3u) << "a replay never reaches the origin";
}

// Responses of odd shapes, fetched with a raw client and compared byte for
// byte; the recording keeps each exactly as the origin sent it.
TEST(FetchReplayTest, OddResponsesArriveAsTheRulesSay) {
  struct Case {
    const char* name;
    OriginReply reply;
    std::string expected;  // what the client receives
  };
  const std::string crcr = "HTTP/1.0 200 OK\r\nA: b\r\rbody\r\n\r\nmore";
  const std::string bareLf = "HTTP/1.0 200 OK\nA: b\n\nbody";
  const std::string cutShort = "HTTP/1.0 200 OK\r\nContent-Le";
  const char zeroByteText[] = "HTTP/1.0 200 OK\r\nA: \0b\r\n\r\nz";
  const std::string zeroByte(zeroByteText, sizeof zeroByteText - 1);
  const std::string body(5000, 'q');
  const std::string trickled = "HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + body;
  OriginReply trickle = {SendBytes("HTTP/1.0 200 OK\r\n"),
                         PauseFor(100),
                         SendBytes("Content-Length: 5000\r"),
                         PauseFor(100),
                         SendBytes("\n\r"),
                         PauseFor(100),
                         SendBytes("\n")};
  for (OriginAction& action : Trickle(body, 700, 40)) trickle.push_back(action);
  trickle.push_back(CloseConnection());

  const Case cases[] = {
      {"CR CR separator", {SendBytes(crcr), CloseConnection()}, Signed(crcr, TestSigningKey)},
      {"bare LF, never signed, delivered at the flush",
       {SendBytes(bareLf), CloseConnection()},
       bareLf},
      {"closed before the header block was complete",
       {SendBytes(cutShort), CloseConnection()},
       cutShort},
      {"reset before the header block was complete",
       {SendBytes(cutShort), PauseFor(100), ResetConnection()},
       cutShort},
      {"zero byte in the header block",
       {SendBytes(zeroByte), CloseConnection()},
       Signed(zeroByte, TestSigningKey)},
      {"header block and body trickled", trickle, Signed(trickled, TestSigningKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer origin;
    ASSERT_TRUE(origin.Start(Always(c.reply)));
    RunningProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.Output();
    Exchange exchange = Fetch(proxy.fetchPort, GetRequest(OriginUrl(origin.port, "/odd")));
    EXPECT_TRUE(exchange.closed);
    EXPECT_EQ(exchange.received, c.expected);
    std::string sent;
    for (const OriginAction& action : c.reply) sent += action.bytes;
    EXPECT_EQ(proxy.RecordedBytes(), sent);
  }
}

// A response with no header separator in a full queue is never signed: it
// is delivered unsigned and the connection ends, while the origin still
// holds its side open.
TEST(FetchReplayTest, AResponseWithoutAHeaderBlockIsDeliveredUnsignedAndEnded) {
  const std::string endless(200000, 'z');
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always({SendBytes(endless), PauseFor(30000), CloseConnection()})));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/endless");
  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    SCOPED_TRACE(port == proxy.fetchPort ? "fetch" : "replay");
    Exchange exchange = Fetch(port, GetRequest(url), 15000);
    EXPECT_TRUE(exchange.closed);
    EXPECT_GE(exchange.received.size(), 64000u);
    EXPECT_EQ(exchange.received, endless.substr(0, exchange.received.size()));
  }
}

// A replay that starts while its fetch is still receiving follows the
// recording as it grows, to its end; two of them on one recording each get
// every byte.
TEST(FetchReplayTest, ReplaysFollowAFetchInProgressToItsEnd) {
  const std::string body(60 * 1000, 'r');
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 60000\r\n\r\n";
  OriginReply reply = {SendBytes(head)};
  for (OriginAction& action : Trickle(body, 2000, 50)) reply.push_back(action);
  reply.push_back(CloseConnection());
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(reply)));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/growing");
  const std::string expected = Signed(head + body, TestSigningKey);

  Socket fetchClient = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(fetchClient, NoSocket);
  ASSERT_TRUE(SendAll(fetchClient, GetRequest(url)));
  // The fetch is under way once its signed header block has arrived.
  std::string fetched = ReceiveUntil(fetchClient, "X-Sign: ", 5000);
  ASSERT_NE(fetched.find("X-Sign: "), std::string::npos);

  std::vector<CurlResult> replays(2);
  std::vector<std::thread> threads;
  for (CurlResult& replay : replays) {
    threads.emplace_back([&replay, &proxy, &url] { replay = Curl(proxy.replayPort, url); });
  }
  fetched += ReceiveFor(fetchClient, 15000);
  for (std::thread& thread : threads) thread.join();
  platform::CloseHandle(fetchClient);

  EXPECT_EQ(fetched, expected);
  for (const CurlResult& replay : replays) {
    EXPECT_EQ(replay.exitCode, 0);
    EXPECT_EQ(replay.bytes, expected);
  }
}

// Reads one response of known length from a kept-alive connection.
std::string ReceiveResponse(Socket socket, const std::string& expected) {
  return ReceiveUntil(socket, expected.substr(expected.size() - 10), 5000);
}

TEST(FetchReplayTest, KeepAliveRequestsShareTheServerConnectionForTheSameTarget) {
  auto keepAliveResponse = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    std::string path = request.bytes.substr(4, request.bytes.find(' ', 4) - 4);
    return OriginReply{SendBytes(keepAliveResponse("body of " + path + " .........."))};
  }));
  OriginServer other;
  ASSERT_TRUE(
      other.Start(Always({SendBytes(keepAliveResponse("other ..........")), CloseConnection()})));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();

  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  const std::string first = Signed(keepAliveResponse("body of /k1 .........."), TestSigningKey);
  const std::string second = Signed(keepAliveResponse("body of /k2 .........."), TestSigningKey);
  const std::string third = Signed(keepAliveResponse("other .........."), TestSigningKey);
  ASSERT_TRUE(SendAll(client, GetRequest(OriginUrl(origin.port, "/k1"), "HTTP/1.1")));
  EXPECT_EQ(ReceiveResponse(client, first), first);
  ASSERT_TRUE(SendAll(client, GetRequest(OriginUrl(origin.port, "/k2"), "HTTP/1.1")));
  EXPECT_EQ(ReceiveResponse(client, second), second);
  // Another port: a new server connection.
  ASSERT_TRUE(SendAll(client, GetRequest(OriginUrl(other.port, "/k3"), "HTTP/1.1")));
  EXPECT_EQ(ReceiveResponse(client, third), third);
  platform::CloseHandle(client);

  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection) << "one server connection";
  EXPECT_EQ(requests[1].sequence, 1);
  EXPECT_EQ(requests[1].bytes.rfind("GET /k2 HTTP/1.1\r\nHost: ", 0), 0u) << requests[1].bytes;
  EXPECT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(proxy.RecordedBytes(), keepAliveResponse("body of /k1 ..........") +
                                       keepAliveResponse("body of /k2 ..........") +
                                       keepAliveResponse("other .........."))
      << "one recording per request";

  // The replay port: a next request sent while a recording still plays is
  // answered once that response has ended, whole, on the same connection.
  OriginServer slow;
  const std::string slowBody(20000, 's');
  const std::string slowHead = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
  OriginReply slowReply = {SendBytes(slowHead)};
  for (OriginAction& action : Trickle(slowBody, 1000, 100)) slowReply.push_back(action);
  slowReply.push_back(CloseConnection());
  ASSERT_TRUE(slow.Start(Always(slowReply)));
  Socket fetchClient = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(fetchClient, NoSocket);
  ASSERT_TRUE(SendAll(fetchClient, GetRequest(OriginUrl(slow.port, "/slow"))));
  ASSERT_NE(ReceiveUntil(fetchClient, "X-Sign: ", 5000).find("X-Sign: "), std::string::npos);

  Socket replayClient = ConnectLoopback(proxy.replayPort);
  ASSERT_NE(replayClient, NoSocket);
  ASSERT_TRUE(SendAll(replayClient, GetRequest(OriginUrl(slow.port, "/slow"), "HTTP/1.1")));
  std::string replayed = ReceiveUntil(replayClient, "X-Sign: ", 5000);
  ASSERT_TRUE(SendAll(replayClient, GetRequest(OriginUrl(origin.port, "/k2"), "HTTP/1.1")));
  replayed += ReceiveUntil(replayClient, second.substr(second.size() - 10), 10000);
  platform::CloseHandle(replayClient);
  platform::CloseHandle(fetchClient);
  EXPECT_EQ(replayed, Signed(slowHead + slowBody, TestSigningKey) + second)
      << "the whole first response, then the second";
}

}  // namespace
}  // namespace inetproxy
