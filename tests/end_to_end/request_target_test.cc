// Where the built proxy sends a request, and under which key it keeps the
// response: every target names one host, read strictly; a client's Host
// line never overrides an absolute target; replays meet fetches of the same
// resource only; malformed heads get their status at once; a head that
// trickles ends at the client time limit; a request that passed the proxy
// already is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

std::string StatusLineOf(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string BodyOf(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// An origin that answers every request with the Host lines it received, so
// that a test sees which host a request named on arrival.
OriginReply EchoHost(const OriginRequest& request) {
  std::string hosts;
  std::size_t at = 0;
  while ((at = request.bytes.find("\r\nHost: ", at)) != std::string::npos) {
    std::size_t end = request.bytes.find("\r\n", at + 2);
    hosts += request.bytes.substr(at + 2, end - at - 2) + ";";
    at = end;
  }
  return PlainResponse(hosts);
}

TEST(RequestTargetTest, EachTargetReachesTheHostItNamesOrNone) {
  OriginServer right;
  ASSERT_TRUE(right.Start(EchoHost));
  OriginServer wrong;  // no request may ever reach it
  ASSERT_TRUE(wrong.Start(EchoHost));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string w = std::to_string(wrong.port);
  const std::string r = std::to_string(right.port);

  struct Case {
    const char* name;
    std::string head;  // without its empty line
    const char* status;
    bool replayToo;  // refused the same way on the replay port
  };
  const Case cases[] = {
      {"userinfo", "GET http://127.0.0.1:" + w + "@other.test/x HTTP/1.1", "400 Bad Request", true},
      {"wrapped port", "GET http://127.0.0.1:" + std::to_string(wrong.port + 65536) + "/x HTTP/1.1",
       "400 Bad Request", true},
      {"signed port", "GET http://127.0.0.1:+" + w + "/x HTTP/1.1", "400 Bad Request", true},
      {"ftp", "GET ftp://127.0.0.1:" + w + "/x HTTP/1.1", "400 Bad Request", true},
      {"double Host", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + w + "\r\nHost: 127.0.0.1:" + w,
       "400 Bad Request", true},
      {"double Host behind an absolute target",
       "GET http://127.0.0.1:" + r + "/x HTTP/1.1\r\nHost: a\r\nHost: b", "400 Bad Request", true},
      {"a relative target without Host", "GET /x HTTP/1.1", "400 Bad Request", true},
      {"an address in the query",
       "GET /x?u=http://127.0.0.1:" + w + "/y HTTP/1.1\r\nHost: 127.0.0.1:" + r, "200 OK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange fetched = Fetch(proxy.fetchPort, c.head + "\r\nConnection: close\r\n\r\n", 10000);
    EXPECT_EQ(StatusLineOf(fetched.received), std::string("HTTP/1.0 ") + c.status);
    EXPECT_TRUE(fetched.closed);
    if (c.replayToo) {
      Exchange replayed = Fetch(proxy.replayPort, c.head + "\r\n\r\n", 10000);
      EXPECT_EQ(StatusLineOf(replayed.received), std::string("HTTP/1.0 ") + c.status);
    }
  }
  // The query's address was only text: the Host line named the server.
  std::vector<OriginRequest> requests = right.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bytes.rfind("GET /x?u=http://127.0.0.1:" + w + "/y HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(wrong.ConnectionCount(), 0);
}

// A client that names another host in its Host line gets, and leaves in the
// recording, the page of the host its target names: another client's
// replay of that URL plays the right page.
TEST(RequestTargetTest, AnAbsoluteTargetsHostReplacesTheClientsHostLine) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(EchoHost));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/vhost/page");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port);

  Exchange attack =
      Fetch(proxy.fetchPort,
            "GET " + url + " HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  const std::string page = "Host: " + authority + ";";
  EXPECT_EQ(BodyOf(attack.received), page);
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bytes, "GET /vhost/page HTTP/1.1\r\nHost: " + authority +
                                   "\r\nConnection: close\r\n" + proxy.ViaLine() + "\r\n");

  Exchange victim = Fetch(proxy.replayPort, GetRequest(url));
  EXPECT_EQ(victim.received, attack.received);
}

// The key is the method and the absolute URL: an absolute fetch and a
// relative replay of the same host meet, another host's does not.
TEST(RequestTargetTest, RelativeKeysIncludeTheirHost) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(EchoHost));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string port = std::to_string(origin.port);

  Exchange absolute = Fetch(proxy.fetchPort, GetRequest("HTTP://127.0.0.1:" + port + "/a"));
  ASSERT_EQ(StatusLineOf(absolute.received), "HTTP/1.0 200 OK");
  Exchange relative =
      Fetch(proxy.fetchPort, "GET /b HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  ASSERT_EQ(StatusLineOf(relative.received), "HTTP/1.0 200 OK");

  EXPECT_EQ(
      Fetch(proxy.replayPort, "GET /a HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n\r\n").received,
      absolute.received);
  EXPECT_EQ(Fetch(proxy.replayPort, GetRequest("http://127.0.0.1:" + port + "/b")).received,
            relative.received);
  // Another host, or another port, names another resource: nothing to
  // play (the replay would wait its minute for one; the client leaves
  // first).
  for (const std::string& host :
       {"localhost:" + port, "127.0.0.1:" + std::to_string(origin.port + 1)}) {
    SCOPED_TRACE(host);
    Exchange other = Fetch(proxy.replayPort, "GET /a HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 1500);
    EXPECT_EQ(other.received, "");
    EXPECT_FALSE(other.closed);
  }
  EXPECT_EQ(origin.Requests().size(), 2u);
}

// Every head that can never be read gets its status before the client
// time limit, on both ports, and the connection ends.
TEST(RequestTargetTest, EachMalformedHeadGetsItsStatusAtOnce) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(EchoHost));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-t30"})) << proxy.Output();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(origin.port) + "\r\n";
  std::string manyFields;
  for (int i = 0; i < 10000; ++i) manyFields += "X-Field: " + std::to_string(i) + "\r\n";

  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"LF-only line ends", "GET /x HTTP/1.1\nHost: a\n\n", "400 Bad Request"},
      {"LF-only, the first line alone", "GET /x HTTP/1.1\n", "400 Bad Request"},
      {"bare CR in the request line", "GET /x\rHTTP/1.1\r\n" + host + "\r\n", "400 Bad Request"},
      {"bare CR in a field", "GET /x HTTP/1.1\r\n" + host + "A: b\rc\r\n\r\n", "400 Bad Request"},
      {"doubled blanks", "GET  /x HTTP/1.1\r\n" + host + "\r\n", "400 Bad Request"},
      {"doubled blanks before the version", "GET /x  HTTP/1.1\r\n" + host + "\r\n",
       "400 Bad Request"},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /x HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"a target of 100 KB", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "414 URI Too Long"},
      {"10,000 header lines", "GET /x HTTP/1.1\r\n" + host + manyFields + "\r\n",
       "431 Request Header Fields Too Large"},
      {"a 1 MB header line",
       "GET /x HTTP/1.1\r\n" + host + "X: " + std::string(1 << 20, 'v') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"HTTP/9.9", "GET /x HTTP/9.9\r\n" + host + "\r\n", "505 HTTP Version Not Supported"},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\n" + host + "\r\n", "505 HTTP Version Not Supported"},
  };
  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (port == proxy.fetchPort ? " (fetch)" : " (replay)"));
      auto start = std::chrono::steady_clock::now();
      Exchange refused = Fetch(port, c.request, 10000);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(StatusLineOf(refused.received), std::string("HTTP/1.0 ") + c.status);
      EXPECT_TRUE(refused.closed);
    }
  }
  EXPECT_EQ(origin.ConnectionCount(), 0);
}

// The replay port reads a request's body before it looks for a recording:
// a body that breaks its framing gets the 400 page at once.
TEST(RequestTargetTest, TheReplayPortRefusesABrokenBodyAtOnce) {
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  auto start = std::chrono::steady_clock::now();
  Exchange refused = Fetch(proxy.replayPort,
                           "POST /x HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "zz\r\n",
                           10000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(StatusLineOf(refused.received), "HTTP/1.0 400 Bad Request");
  EXPECT_TRUE(refused.closed);
}

// A kept-alive client that trickles its next head, a byte at a time well
// within the gap a client may leave, is closed at the client limit from
// the head's first byte; a normal client is served meanwhile.
TEST(RequestTargetTest, ATricklingHeadEndsAtTheClientLimit) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start([](const OriginRequest&) {
    return OriginReply{SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-t1"})) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/t");

  for (std::uint16_t port : {proxy.fetchPort, proxy.replayPort}) {
    SCOPED_TRACE(port == proxy.fetchPort ? "fetch" : "replay");
    platform::Socket trickler = ConnectLoopback(port);
    ASSERT_NE(trickler, platform::NoSocket);
    ASSERT_TRUE(SendAll(trickler, GetRequest(url, "HTTP/1.1")));
    ASSERT_NE(ReceiveUntil(trickler, "ok", 5000).find("ok"), std::string::npos);
    auto start = std::chrono::steady_clock::now();
    const std::string next = GetRequest(url, "HTTP/1.1");
    bool closed = false;
    for (std::size_t i = 0; i < next.size() && !closed; ++i) {
      closed = !SendAll(trickler, next.substr(i, 1)) || WaitForClose(trickler, 200);
      if (i == 2) {
        // Meanwhile another client is served at once.
        Exchange normal = Fetch(proxy.fetchPort, GetRequest(url));
        EXPECT_EQ(StatusLineOf(normal.received), "HTTP/1.1 200 OK");
      }
    }
    auto lasted = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(lasted, std::chrono::milliseconds(900));
    EXPECT_LT(lasted, std::chrono::milliseconds(2500));
    platform::CloseHandle(trickler);
  }
}

// Each forwarded request names the proxy in a Via line. Through a chain of
// two proxies the request reaches the origin with both; a loop of two
// proxies ends at the first one's second visit with one 508 page.
TEST(RequestTargetTest, ViaLinesAllowChainsAndStopLoops) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(EchoHost));
  RunningProxy second;
  ASSERT_TRUE(second.Start()) << second.Output();
  RunningProxy first;
  ASSERT_TRUE(first.Start({"-P127.0.0.1:" + std::to_string(second.fetchPort)})) << first.Output();
  const std::string url = OriginUrl(origin.port, "/chain");

  Exchange chained = Fetch(first.fetchPort, GetRequest(url));
  EXPECT_EQ(StatusLineOf(chained.received), "HTTP/1.0 200 OK");
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].bytes.find(first.ViaLine() + second.ViaLine()), std::string::npos)
      << requests[0].bytes;

  // A and B each sending to the other: A's ports are chosen first, so
  // that B can name them. A parallel test may take them before A binds
  // them; then both start again on another pair.
  std::unique_ptr<RunningProxy> proxyA;
  std::unique_ptr<RunningProxy> proxyB;
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    proxyB.reset();
    proxyA = std::make_unique<RunningProxy>();
    proxyA->fetchPort = FreeLoopbackPortPair();
    ASSERT_NE(proxyA->fetchPort, 0);
    proxyB = std::make_unique<RunningProxy>();
    ASSERT_TRUE(proxyB->Start({"-P127.0.0.1:" + std::to_string(proxyA->fetchPort)}))
        << proxyB->Output();
    started = proxyA->Start({"-P127.0.0.1:" + std::to_string(proxyB->fetchPort)});
  }
  ASSERT_TRUE(started) << proxyA->Output();
  RunningProxy& a = *proxyA;
  Exchange loop = Fetch(a.fetchPort, GetRequest(url), 10000);
  EXPECT_EQ(StatusLineOf(loop.received), "HTTP/1.0 508 Loop Detected") << loop.received;
  EXPECT_TRUE(loop.closed);
  // One page, passed back through B and A, each signing its head.
  EXPECT_EQ(loop.received.find("HTTP/", 1), std::string::npos) << loop.received;
  EXPECT_EQ(loop.received.find("Loop detected"), loop.received.rfind("Loop detected"));
  EXPECT_EQ(origin.Requests().size(), 1u) << "the loop reached no origin";
}

}  // namespace
}  // namespace inetproxy
