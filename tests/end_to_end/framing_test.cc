// The fetch port follows HTTP/1.1 framing end to end: each response ends
// where its framing says, is signed (every header block of it) and recorded
// under its own request, whatever the client sends meanwhile; requests that
// could be read two ways are refused; half-closing clients are answered.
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

// The path of a request line "GET <path> HTTP/...".
std::string PathOf(const std::string& request) {
  std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

std::string Response11(const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// What a raw client gets for its requests on one fetch connection, the
// pieces sent with pauses in between, then the whole exchange read until
// the expected bytes arrived or the proxy closed.
struct Step {
  std::string bytes;
  int pauseAfterMs = 0;
};

std::string Converse(std::uint16_t port, const std::vector<Step>& steps, std::size_t expected,
                     bool halfClose = false) {
  Socket client = ConnectLoopback(port);
  if (client == NoSocket) return "";
  for (const Step& step : steps) {
    SendAll(client, step.bytes);
    if (step.pauseAfterMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseAfterMs));
  }
  if (halfClose) ShutdownSending(client);
  std::string received = ReceiveFor(client, 10000, expected);
  platform::CloseHandle(client);
  return received;
}

// Two requests on one kept-alive connection, the second sent early: while
// the first response is still arriving (its body holds a blank line), or at
// once behind the first (pipelined). Each response reaches the client whole
// and signed once, is recorded under its own request, and replays as such.
TEST(FramingTest, EachResponseOfAKeptAliveConnectionIsItsOwn) {
  const std::string firstBody = "part one\r\n\r\nHTTP/1.1 200 OK\r\nEvil: yes\r\n\r\nrest of one";
  const std::string first = Response11(firstBody);
  const std::string second = Response11("second body");
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (PathOf(request.bytes) == "/first") {
      return OriginReply{SendBytes(first.substr(0, 60)), PauseFor(500),
                         SendBytes(first.substr(60))};
    }
    return OriginReply{SendBytes(second)};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url1 = OriginUrl(origin.port, "/first");
  const std::string url2 = OriginUrl(origin.port, "/second");
  const std::string expected = Signed(first, TestSigningKey) + Signed(second, TestSigningKey);

  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"next request mid-response",
       {{GetRequest(url1, "HTTP/1.1"), 250}, {GetRequest(url2, "HTTP/1.1")}}},
      {"pipelined", {{GetRequest(url1, "HTTP/1.1") + GetRequest(url2, "HTTP/1.1")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string received = Converse(proxy.fetchPort, c.steps, expected.size());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(CountOf(received, "X-Sign: "), 2);
    Exchange replay1 = Fetch(proxy.replayPort, GetRequest(url1));
    EXPECT_EQ(replay1.received, Signed(first, TestSigningKey));
    Exchange replay2 = Fetch(proxy.replayPort, GetRequest(url2));
    EXPECT_EQ(replay2.received, Signed(second, TestSigningKey));
  }
  // Each case recorded both responses, one after the other.
  EXPECT_EQ(proxy.RecordedBytes(), first + second + first + second);
}

// A recording is complete when its response ends, not when the fetch
// client's kept-alive connection does: a replay meanwhile ends at once.
TEST(FramingTest, ARecordingIsCompleteWhenItsResponseEnds) {
  const std::string response = Response11("kept");
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest&) { return OriginReply{SendBytes(response)}; }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/kept");
  const std::string expected = Signed(response, TestSigningKey);
  Socket fetchClient = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(fetchClient, NoSocket);
  ASSERT_TRUE(SendAll(fetchClient, GetRequest(url, "HTTP/1.1")));
  EXPECT_EQ(ReceiveUntil(fetchClient, "kept", 5000), expected);
  Exchange replayed = Fetch(proxy.replayPort, GetRequest(url), 5000);
  EXPECT_TRUE(replayed.closed) << "ended with its response, the fetch connection still open";
  EXPECT_EQ(replayed.received, expected);
  platform::CloseHandle(fetchClient);
}

// Pipelining as an attack: the first response reflects text the attacker
// chose (a whole forged response), and the attacker pipelines a request for
// the victim's URL while it still arrives. The victim's replay must carry
// only the origin's own response for its URL. A pipelined request for
// another origin waits until the first response has ended.
TEST(FramingTest, AReflectedResponseNeverLandsUnderAnotherRequest) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  const std::string victim = Response11("the real victim page");
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (PathOf(request.bytes).rfind("/echo", 0) == 0) {
      std::string echoed = Response11("you said: " + forged);
      return OriginReply{SendBytes(echoed.substr(0, 50)), PauseFor(400),
                         SendBytes(echoed.substr(50))};
    }
    return OriginReply{SendBytes(victim)};
  }));
  OriginServer other;
  const std::string elsewhere = Response11("from the other origin", "Connection: close\r\n");
  ASSERT_TRUE(other.Start([&](const OriginRequest&) {
    return OriginReply{SendBytes(elsewhere), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string echoUrl = OriginUrl(origin.port, "/echo?q=forged");
  const std::string victimUrl = OriginUrl(origin.port, "/victim");
  const std::string otherUrl = OriginUrl(other.port, "/other");
  const std::string echoed = Response11("you said: " + forged);
  const std::string expected = Signed(echoed, TestSigningKey) + Signed(victim, TestSigningKey) +
                               Signed(elsewhere, TestSigningKey);
  std::string received =
      Converse(proxy.fetchPort,
               {{GetRequest(echoUrl, "HTTP/1.1"), 200},
                {GetRequest(victimUrl, "HTTP/1.1") + GetRequest(otherUrl, "HTTP/1.1")}},
               expected.size());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(Fetch(proxy.replayPort, GetRequest(victimUrl)).received,
            Signed(victim, TestSigningKey));
  EXPECT_EQ(Fetch(proxy.replayPort, GetRequest(echoUrl)).received, Signed(echoed, TestSigningKey));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests().size(), 2u);
}

// A client that aborts a fetch leaves a recording cut short: it is never
// taken for whole, and a complete recording of the same request still
// replays; the recording of a response cut by the server is passed over too.
TEST(FramingTest, OnlyWholeResponsesReplayAsWhole) {
  const std::string body(1500000, 'a');
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 1500000\r\n\r\n" + body;
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (PathOf(request.bytes) == "/cut") {
      return OriginReply{SendBytes(response.substr(0, 1000)), CloseConnection()};
    }
    return OriginReply{SendBytes(response.substr(0, 100000)), PauseFor(300),
                       SendBytes(response.substr(100000)), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/big");
  const std::string whole = Signed(response, TestSigningKey);
  EXPECT_EQ(Fetch(proxy.fetchPort, GetRequest(url)).received, whole);

  Socket aborting = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(aborting, NoSocket);
  ASSERT_TRUE(SendAll(aborting, GetRequest(url)));
  ASSERT_NE(ReceiveUntil(aborting, "aaaa", 5000).find("aaaa"), std::string::npos);
  platform::AbortConnection(aborting);
  // The proxy ends that fetch at the reset, long before the origin's pause
  // is over; this wait only keeps the replay below from starting first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The whole recording, then the one cut short: a prefix of the response.
  const std::string recorded = proxy.RecordedBytes();
  ASSERT_GT(recorded.size(), response.size());
  EXPECT_TRUE(recorded.compare(0, response.size(), response) == 0);
  EXPECT_TRUE(response.compare(0, recorded.size() - response.size(), recorded, response.size()) ==
              0);
  Exchange replayed = Fetch(proxy.replayPort, GetRequest(url));
  EXPECT_EQ(replayed.received.size(), whole.size());
  EXPECT_TRUE(replayed.received == whole) << "the complete recording, not the newer cut one";

  // Cut by the server: the client gets what came; a replay finds nothing
  // whole and, within the store's wait, answers as before (not tested
  // here: a minute); the fetch itself is as the origin sent it.
  Exchange cut = Fetch(proxy.fetchPort, GetRequest(OriginUrl(origin.port, "/cut")));
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.received, Signed(response.substr(0, 1000), TestSigningKey));
}

// The replay port keeps a connection open after a response when the request
// and the recorded response are persistent and the response's length is
// known, and answers the next request on it; a recording that ended at a
// close is replayed with a close, and so is any response to HTTP/1.0
// without keep-alive.
TEST(FramingTest, TheReplayPortKeepsPersistentConnections) {
  const std::string one = Response11("first");
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string untilClose = "HTTP/1.1 200 OK\r\n\r\nuntil the close";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    std::string path = PathOf(request.bytes);
    if (path == "/one") return OriginReply{SendBytes(one), CloseConnection()};
    if (path == "/chunked") return OriginReply{SendBytes(chunked), CloseConnection()};
    return OriginReply{SendBytes(untilClose), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url1 = OriginUrl(origin.port, "/one");
  const std::string url2 = OriginUrl(origin.port, "/chunked");
  const std::string url3 = OriginUrl(origin.port, "/close");
  for (const std::string& url : {url1, url2, url3}) {
    ASSERT_TRUE(Fetch(proxy.fetchPort, GetRequest(url)).closed);
  }

  Socket client = ConnectLoopback(proxy.replayPort);
  ASSERT_NE(client, NoSocket);
  const std::string first = Signed(one, TestSigningKey);
  const std::string second = Signed(chunked, TestSigningKey);
  ASSERT_TRUE(SendAll(client, GetRequest(url1, "HTTP/1.1")));
  EXPECT_EQ(ReceiveUntil(client, "first", 5000), first);
  ASSERT_TRUE(SendAll(client, GetRequest(url2, "HTTP/1.1") + GetRequest(url1, "HTTP/1.1")));
  EXPECT_EQ(ReceiveUntil(client, "first", 5000), second + first) << "pipelined, in order";
  ASSERT_TRUE(SendAll(client, GetRequest(url3, "HTTP/1.1")));
  EXPECT_EQ(ReceiveFor(client, 10000), Signed(untilClose, TestSigningKey))
      << "then the close that ended the recording";
  platform::CloseHandle(client);

  Exchange http10 = Fetch(proxy.replayPort, GetRequest(url1));
  EXPECT_TRUE(http10.closed);
  EXPECT_EQ(http10.received, first);
}

// Responses whose end only their framing tells, each followed by a second
// response on the same connection, which must arrive as its own.
TEST(FramingTest, ResponsesEndWhereTheirFramingSays) {
  const std::string next = Response11("next");
  struct Case {
    const char* name;
    std::string request;  // the first request, whose response is `response`
    std::string response;
    std::string expected;  // what the client gets for it
    std::string uploaded;  // the body the origin must have received
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string upload(3000, 'u');
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final = Response11("stored");
  const Case cases[] = {
      {"chunked with trailers", "GET /c HTTP/1.1\r\n", chunked, Signed(chunked, TestSigningKey),
       ""},
      {"204", "GET /n HTTP/1.1\r\n", "HTTP/1.1 204 No Content\r\n\r\n",
       Signed("HTTP/1.1 204 No Content\r\n\r\n", TestSigningKey), ""},
      {"304 with a length", "GET /m HTTP/1.1\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n",
       Signed("HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", TestSigningKey), ""},
      {"HEAD", "HEAD /h HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n",
       Signed("HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n", TestSigningKey), ""},
      {"100-continue upload", "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3000\r\n",
       interim + final, Signed(interim, TestSigningKey) + Signed(final, TestSigningKey), upload},
      {"lower-case keep-alive on HTTP/1.0", "GET /k HTTP/1.0\r\nconnection: keep-alive\r\n",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
       Signed("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
              TestSigningKey),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer origin;
    ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
      return OriginReply{SendBytes(request.sequence == 0 ? c.response : next)};
    }));
    RunningProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.Output();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(origin.port) + "\r\n";
    std::string first = c.request + host + "\r\n" + c.uploaded;
    std::string second = "GET /next HTTP/1.1\r\n" + host + "\r\n";
    std::string expected = c.expected + Signed(next, TestSigningKey);
    EXPECT_EQ(Converse(proxy.fetchPort, {{first, 300}, {second}}, expected.size()), expected);
    std::vector<OriginRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection) << "one server connection";
    EXPECT_EQ(requests[0].bytes, c.request + host + proxy.ViaLine() + "\r\n" + c.uploaded)
        << "the request, upload included, intact but for the Via line";
    // The two recordings, one after the other.
    EXPECT_EQ(proxy.RecordedBytes(), c.response + next);
  }
}

// A response without a length ends at the server's close, and so does the
// client's connection; a half-closed client still gets its whole response.
TEST(FramingTest, CloseDelimitedAndHalfClose) {
  const std::string closeDelimited = "HTTP/1.1 200 OK\r\n\r\nuntil the close";
  const std::string plain = Response11("plain", "Connection: close\r\n");
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (PathOf(request.bytes) == "/until-close") {
      return OriginReply{SendBytes(closeDelimited), PauseFor(200), CloseConnection()};
    }
    return OriginReply{PauseFor(300), SendBytes(plain), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();

  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, GetRequest(OriginUrl(origin.port, "/until-close"), "HTTP/1.1")));
  EXPECT_EQ(ReceiveFor(client, 10000), Signed(closeDelimited, TestSigningKey))
      << "ends with the proxy's close";
  platform::CloseHandle(client);

  std::string received =
      Converse(proxy.fetchPort, {{GetRequest(OriginUrl(origin.port, "/half"), "HTTP/1.1")}},
               1 << 20, /*halfClose=*/true);
  EXPECT_EQ(received, Signed(plain, TestSigningKey));
}

// After "101 Switching Protocols" the connection carries no more HTTP: the
// client's bytes reach the origin as they are, and the origin's come back.
TEST(FramingTest, AProtocolSwitchPassesBytesUnframed) {
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  // No request line, a bare LF: as HTTP it would end the connection.
  const std::string frames = "ws\nframe\r\n\r\n";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    // The scripted origin takes the frames for a second request: it answers
    // them only once they have arrived whole.
    if (request.sequence == 0) return OriginReply{SendBytes(switched)};
    return OriginReply{SendBytes("from the origin"), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string request = "GET " + OriginUrl(origin.port, "/ws") +
                              " HTTP/1.1\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, request));
  std::string received = ReceiveUntil(client, "X-Sign: ", 5000);
  ASSERT_TRUE(SendAll(client, frames));
  received += ReceiveFor(client, 10000);
  platform::CloseHandle(client);
  EXPECT_EQ(received, Signed(switched, TestSigningKey) + "from the origin");
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].bytes, frames);
}

// A relative request whose Host line comes in a later segment than its
// request line is sent where that line says.
TEST(FramingTest, TheHostOfALaterSegmentCounts) {
  const std::string response = Response11("found", "Connection: close\r\n");
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest&) {
    return OriginReply{SendBytes(response), CloseConnection()};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  std::string received = Converse(proxy.fetchPort,
                                  {{"GET /later HTTP/1.1\r\n", 300},
                                   {"host: 127.0.0.1:" + std::to_string(origin.port) +
                                    "\r\nX-Forwarded-Host: elsewhere\r\n\r\n"}},
                                  1 << 20);
  EXPECT_EQ(received, Signed(response, TestSigningKey));
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(PathOf(origin.Requests()[0].bytes), "/later");
}

// Requests that a server could read otherwise than the proxy: refused with
// 400 before anything reaches the origin, and the connection ends.
TEST(FramingTest, AmbiguousRequestsGet400) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start([](const OriginRequest&) { return PlainResponse("never"); }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/s");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(origin.port) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"length and chunked", "POST " + url +
                                 " HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n0\r\n\r\n"},
      {"two lengths",
       "POST " + url + " HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde"},
      {"NUL in the target", std::string("GET /ec\0ho HTTP/1.1\r\n", 21) + host + "\r\n"},
      {"NUL before the method", std::string("\0GET ", 5) + url + " HTTP/1.1\r\n\r\n"},
      {"bare LF in the header block", "GET " + url + " HTTP/1.1\r\nA: b\nC: d\r\n\r\n"},
      {"bare CR in the header block", "GET " + url + " HTTP/1.1\r\nA: b\rC: d\r\n\r\n"},
      {"invalid chunk size",
       "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket client = ConnectLoopback(proxy.fetchPort);
    ASSERT_NE(client, NoSocket);
    ASSERT_TRUE(SendAll(client, c.request));
    std::string received = ReceiveFor(client, 10000);
    platform::CloseHandle(client);
    EXPECT_EQ(received.rfind("HTTP/1.0 400 Bad Request\r\nX-Sign: ", 0), 0u) << received;
  }
  EXPECT_TRUE(origin.Requests().empty());
}

}  // namespace
}  // namespace inetproxy
