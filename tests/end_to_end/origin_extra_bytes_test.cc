// One response per request towards a server: a client's pipelined requests
// wait in the proxy until the response before them has ended, and bytes a
// server sends past a response's framed end answer nothing. They never
// become the next request's response (signed, recorded, replayed to
// another client); the server connection is not reused, and the access log
// says origin-extra-bytes.
#include <gtest/gtest.h>

#include <chrono>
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

constexpr int WaitMs = 10000;
const std::string Junk = "SMUGGLED-JUNK";

std::string Response11(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string Request11(const std::string& method, const std::string& url) {
  return method + " " + url + " HTTP/1.1\r\n\r\n";
}

// The line's word after the target: the recording, then the reason.
std::string ReasonOf(const std::string& line) {
  return line.substr(line.rfind(' ') + 1);
}

// The first request's response is followed, in the same send, by bytes
// that answer nothing; the second request was sent with the first
// (pipelined). The client gets both responses, each whole and signed once;
// the second comes from a new server connection, which the proxy opened
// only after the first response had ended; each recording holds exactly its
// own response, and a replay proves the second's.
TEST(OriginExtraBytesTest, BytesPastAResponsesEndNeverBecomeTheNext) {
  const std::string second = Response11("the second page");
  struct Case {
    const char* name;
    std::string method;
    std::string response;  // as framed: what the client and the recording get
    std::string extra;     // sent right behind it
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\nTrailer: t\r\n\r\n";
  const Case cases[] = {
      {"past Content-Length", "GET", Response11("twelve bytes"), Junk},
      {"a body after HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n", Junk},
      {"a body after 204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", Junk},
      {"a body after 304", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", Junk},
      {"after the last chunk and trailers", "GET", chunked, Junk},
      {"a whole forged response", "GET", Response11("first"), Response11("forged")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer origin;
    ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
      if (request.bytes.find("/first") != std::string::npos) {
        return OriginReply{SendBytes(c.response + c.extra)};
      }
      return OriginReply{SendBytes(second)};
    }));
    RunningProxy proxy;
    const std::string log = proxy.directory + "/access.log";
    ASSERT_TRUE(proxy.Start({"-l" + log, "-Lextended"})) << proxy.Output();
    const std::string firstUrl = OriginUrl(origin.port, "/first");
    const std::string secondUrl = OriginUrl(origin.port, "/second");

    const std::string expected =
        Signed(c.response, TestSigningKey) + Signed(second, TestSigningKey);
    Socket client = ConnectLoopback(proxy.fetchPort);
    ASSERT_NE(client, NoSocket);
    ASSERT_TRUE(SendAll(client, Request11(c.method, firstUrl) + Request11("GET", secondUrl)));
    EXPECT_EQ(ReceiveUntil(client, "the second page", WaitMs), expected);
    platform::CloseHandle(client);
    // A response's line is written once its bytes are known to have reached
    // the client, at the latest when the connection ends; the replay's comes
    // after both.
    ASSERT_EQ(AwaitFileLines(log, 2, WaitMs).size(), 2u);

    std::vector<OriginRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].connection, requests[0].connection) << "a new server connection";
    EXPECT_FALSE(requests[1].beforeReplyEnded);
    EXPECT_EQ(Fetch(proxy.replayPort, GetRequest(secondUrl)).received,
              Signed(second, TestSigningKey));
    // The two recordings, one after the other.
    EXPECT_EQ(proxy.RecordedBytes(), c.response + second);

    std::vector<std::string> lines = AwaitFileLines(log, 3, WaitMs);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(firstUrl), std::string::npos) << lines[0];
    EXPECT_EQ(ReasonOf(lines[0]), "origin-extra-bytes") << lines[0];
    EXPECT_NE(lines[1].find(secondUrl), std::string::npos) << lines[1];
    EXPECT_EQ(ReasonOf(lines[1]), "-") << lines[1];
  }
}

// Bytes a server sends later, in a send of their own, may reach the proxy
// only after the next request has gone to it: they then stand where that
// request's response must begin with its status line. The client gets the
// 502 page for it, nothing is recorded as complete for it (a replay finds
// nothing to play), and the server connection goes. Bytes that come while
// no request waits are dropped as they come, and the next request goes on a
// new connection.
TEST(OriginExtraBytesTest, LaterExtraBytesAreNeverAResponse) {
  const std::string first = Response11("first");
  const std::string second = Response11("the second page");
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (request.bytes.find("/first") != std::string::npos) {
      return OriginReply{SendBytes(first), PauseFor(500), SendBytes(Junk)};
    }
    return OriginReply{SendBytes(second)};
  }));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({"-l" + log, "-Lextended"})) << proxy.Output();
  const std::string firstUrl = OriginUrl(origin.port, "/first");
  const std::string secondUrl = OriginUrl(origin.port, "/second");

  // Pipelined: the second request goes as soon as the first response ends,
  // before the server's later bytes.
  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, Request11("GET", firstUrl) + Request11("GET", secondUrl)));
  std::string received = ReceiveFor(client, WaitMs);
  platform::CloseHandle(client);
  const std::string signedFirst = Signed(first, TestSigningKey);
  ASSERT_EQ(received.substr(0, signedFirst.size()), signedFirst);
  EXPECT_EQ(received.find("HTTP/1.0 502 Bad Gateway\r\nX-Sign: ", signedFirst.size()),
            signedFirst.size())
      << received;
  EXPECT_EQ(received.find(Junk), std::string::npos) << received;
  EXPECT_TRUE(Fetch(proxy.replayPort, GetRequest(secondUrl), 1000).received.empty())
      << "no complete recording: the replay still waits for one";

  // Not pipelined: the later bytes come while nothing is asked.
  client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, Request11("GET", firstUrl)));
  EXPECT_EQ(ReceiveUntil(client, "first", WaitMs), signedFirst);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_TRUE(SendAll(client, Request11("GET", secondUrl)));
  EXPECT_EQ(ReceiveUntil(client, "the second page", WaitMs), Signed(second, TestSigningKey));
  platform::CloseHandle(client);
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].connection, requests[2].connection) << "a new server connection";
  EXPECT_EQ(Fetch(proxy.replayPort, GetRequest(secondUrl)).received,
            Signed(second, TestSigningKey));

  // The 502 page says why; bytes that came after a line had gone get one of
  // their own, under the response they followed.
  std::vector<std::string> lines = AwaitFileLines(log, 7, WaitMs);
  std::vector<std::string> extra;
  for (const std::string& line : lines) {
    if (ReasonOf(line) == "origin-extra-bytes") extra.push_back(line);
  }
  ASSERT_EQ(extra.size(), 2u) << ReadWholeFile(log);
  EXPECT_NE(extra[0].find(" fetch/502 "), std::string::npos) << extra[0];
  EXPECT_NE(extra[0].find(" GET " + secondUrl + " - "), std::string::npos) << extra[0];
  EXPECT_NE(extra[1].find(" fetch/000 0 GET " + firstUrl + " "), std::string::npos) << extra[1];
  EXPECT_EQ(extra[1].find(" GET " + firstUrl + " - "), std::string::npos)
      << "it names its recording: " << extra[1];
}

// Interim heads are no extra bytes: the final head follows on the same
// connection, and the connection is reused. (Nor are the bytes after a
// protocol switch, which pass as they come: FramingTest.)
TEST(OriginExtraBytesTest, InterimHeadsAreNotExtra) {
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
  const std::string final = Response11("final");
  const std::string next = Response11("next");
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (request.sequence == 0) return OriginReply{SendBytes(interim + final)};
    return OriginReply{SendBytes(next)};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, Request11("GET", OriginUrl(origin.port, "/a")) +
                                  Request11("GET", OriginUrl(origin.port, "/b"))));
  EXPECT_EQ(ReceiveUntil(client, "next", WaitMs), Signed(interim, TestSigningKey) +
                                                      Signed(final, TestSigningKey) +
                                                      Signed(next, TestSigningKey));
  platform::CloseHandle(client);
  std::vector<OriginRequest> requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, requests[0].connection) << "one server connection";
  EXPECT_FALSE(requests[1].beforeReplyEnded);
}

// The server sees each request only after the response before it has
// ended, also when the client sends them all at once and the response
// arrives slowly; and all of them are answered, in order, on one server
// connection.
TEST(OriginExtraBytesTest, TheServerSeesOneRequestAtATime) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    std::string body = "page " + std::to_string(request.sequence);
    std::string response = Response11(body);
    return OriginReply{SendBytes(response.substr(0, 20)), PauseFor(150),
                       SendBytes(response.substr(20))};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Output();
  std::string requests;
  std::string expected;
  constexpr int Count = 4;
  for (int i = 0; i < Count; ++i) {
    // Appended rather than joined to a literal: GCC 12 at -O3 warns falsely
    // on a literal joined to a string.
    std::string path = "/";
    path += std::to_string(i);
    std::string body = "page ";
    body += std::to_string(i);
    requests += Request11("GET", OriginUrl(origin.port, path));
    expected += Signed(Response11(body), TestSigningKey);
  }
  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, requests));
  EXPECT_EQ(ReceiveUntil(client, "page " + std::to_string(Count - 1), WaitMs), expected);
  platform::CloseHandle(client);
  std::vector<OriginRequest> seen = origin.Requests();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(Count));
  for (const OriginRequest& request : seen) {
    EXPECT_EQ(request.connection, 0);
    EXPECT_FALSE(request.beforeReplyEnded) << request.bytes;
  }
}

}  // namespace
}  // namespace inetproxy
