// Server connections kept alive across client connections: a connection whose
// exchange ended cleanly, with both sides saying it persists, serves the next
// client connection's request for the same server; one that misbehaved or was
// announced as closing never does; a reused connection that the server closes
// before answering sends an idempotent request again on a new connection and
// answers any other with the 502 page, never sending it twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;

constexpr int WaitMs = 10000;

std::string Response11(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One client connection with one request: the client ends its sending after
// the request, so the proxy closes its side once the response has gone, and
// by the time the client sees that close the server connection has been
// given back (or closed).
std::string OneRequest(std::uint16_t port, const std::string& request) {
  Socket client = ConnectLoopback(port);
  if (client == NoSocket) return "";
  std::string received;
  if (SendAll(client, request) && ShutdownSending(client)) received = ReceiveFor(client, WaitMs);
  platform::CloseHandle(client);
  return received;
}

// One worker, so that both client connections meet the same pool.
bool StartProxy(RunningProxy* proxy) {
  return proxy->Start({"-w1"});
}

TEST(OriginPoolTest, ACleanPersistentExchangeServesTheNextClientConnection) {
  struct Case {
    const char* name;
    std::string request;   // the first client's, with "URL" for its target
    std::string response;  // the origin's answer to it
    bool reused;
  };
  const std::string keepAlive10 =
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nfirst";
  const Case cases[] = {
      {"HTTP/1.1 both ways", "GET URL HTTP/1.1\r\n\r\n", Response11("first"), true},
      {"HTTP/1.0 with keep-alive both ways", "GET URL HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       keepAlive10, true},
      {"the response says close", "GET URL HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nfirst", false},
      {"the request says close", "GET URL HTTP/1.1\r\nConnection: close\r\n\r\n",
       Response11("first"), false},
      {"an HTTP/1.0 request without keep-alive", "GET URL HTTP/1.0\r\n\r\n", keepAlive10, false},
      {"bytes past the response's end", "GET URL HTTP/1.1\r\n\r\n", Response11("first") + "JUNK",
       false},
      {"a body that only the close ends", "GET URL HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\nfirst", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer origin;
    ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
      if (request.bytes.find("/first") != std::string::npos) {
        // A body ended by the close needs the close.
        if (c.response.find("Content-Length") == std::string::npos) {
          return OriginReply{SendBytes(c.response), CloseConnection()};
        }
        return OriginReply{SendBytes(c.response)};
      }
      return OriginReply{SendBytes(Response11("second"))};
    }));
    RunningProxy proxy;
    ASSERT_TRUE(StartProxy(&proxy)) << proxy.Output();
    std::string first = c.request;
    first.replace(first.find("URL"), 3, OriginUrl(origin.port, "/first"));
    EXPECT_NE(OneRequest(proxy.fetchPort, first).find("first"), std::string::npos);
    std::string second = OneRequest(
        proxy.fetchPort, "GET " + OriginUrl(origin.port, "/second") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(second, Signed(Response11("second"), TestSigningKey));
    std::vector<OriginRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection == requests[0].connection, c.reused);
    EXPECT_EQ(origin.ConnectionCount(), c.reused ? 1 : 2);
  }
}

// The origin answers the first request and leaves the connection open, then
// closes it, unanswered, as the next request on it arrives: the close of an
// idle connection crossing a request. What came on a new connection is
// answered normally.
OriginReply CloseOnSecondRequest(const OriginRequest& request) {
  if (request.connection == 0 && request.sequence == 1) return OriginReply{CloseConnection()};
  return OriginReply{SendBytes(Response11(request.connection == 0 ? "first" : "again"))};
}

TEST(OriginPoolTest, AnIdempotentRequestGoesAgainOnceOnANewConnection) {
  struct Case {
    const char* method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""}, {"PUT", "the body"}, {"DELETE", ""}, {"OPTIONS", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    OriginServer origin;
    ASSERT_TRUE(origin.Start(CloseOnSecondRequest));
    RunningProxy proxy;
    ASSERT_TRUE(StartProxy(&proxy)) << proxy.Output();
    EXPECT_NE(
        OneRequest(proxy.fetchPort, "GET " + OriginUrl(origin.port, "/first") + " HTTP/1.1\r\n\r\n")
            .find("first"),
        std::string::npos);
    std::string request = std::string(c.method) + " " + OriginUrl(origin.port, "/second") +
                          " HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) +
                          "\r\n\r\n" + c.body;
    EXPECT_EQ(OneRequest(proxy.fetchPort, request), Signed(Response11("again"), TestSigningKey));
    std::vector<OriginRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, 0);
    EXPECT_EQ(requests[2].connection, 1);
    EXPECT_EQ(requests[2].bytes, requests[1].bytes) << "the same request, whole";
    EXPECT_NE(requests[2].bytes.find(c.body), std::string::npos);
  }
}

TEST(OriginPoolTest, ANonIdempotentRequestGetsTheGatewayPageAndIsNeverSentTwice) {
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    OriginServer origin;
    ASSERT_TRUE(origin.Start(CloseOnSecondRequest));
    RunningProxy proxy;
    ASSERT_TRUE(StartProxy(&proxy)) << proxy.Output();
    EXPECT_NE(
        OneRequest(proxy.fetchPort, "GET " + OriginUrl(origin.port, "/first") + " HTTP/1.1\r\n\r\n")
            .find("first"),
        std::string::npos);
    std::string answer =
        OneRequest(proxy.fetchPort, std::string(method) + " " + OriginUrl(origin.port, "/order") +
                                        " HTTP/1.1\r\nContent-Length: 5\r\n\r\norder");
    EXPECT_EQ(answer.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("X-Sign: "), std::string::npos) << answer;
    EXPECT_FALSE(origin.WaitForRequests(3, 500)) << "sent twice";
    std::vector<OriginRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(origin.ConnectionCount(), 1);
  }
}

// A server that closes its idle connection while nobody uses it: the pool
// sees the close, and the next client connection's request goes on a new
// connection at once, sent once.
TEST(OriginPoolTest, AConnectionTheServerClosedWhileIdleIsNeverUsed) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start([](const OriginRequest& request) {
    if (request.connection == 0) {
      return OriginReply{SendBytes(Response11("first")), PauseFor(50), CloseConnection()};
    }
    return OriginReply{SendBytes(Response11("second"))};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(StartProxy(&proxy)) << proxy.Output();
  EXPECT_NE(
      OneRequest(proxy.fetchPort, "GET " + OriginUrl(origin.port, "/first") + " HTTP/1.1\r\n\r\n")
          .find("first"),
      std::string::npos);
  // Give the origin's close time to arrive while the connection is idle.
  EXPECT_FALSE(origin.WaitForRequests(2, 300));
  EXPECT_EQ(OneRequest(proxy.fetchPort, "POST " + OriginUrl(origin.port, "/second") +
                                            " HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"),
            Signed(Response11("second"), TestSigningKey));
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);
}

}  // namespace
}  // namespace inetproxy
