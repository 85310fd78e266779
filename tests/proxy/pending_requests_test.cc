// Requests a client sends before the response in front of them has ended
// wait in the proxy: they are found by their framing (a body is part of its
// request), counted up to PendingRequestLimit, and none of them goes to the
// server while a response is open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/loopback.h"
#include "proxy/byte_queue.h"
#include "proxy/request_start.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::TestConnection;

std::string Get(const std::string& path) {
  return "GET http://h" + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST http://h" + path +
         " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string Repeat(const std::string& text, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += text;
  return all;
}

// The held bytes of a queue: `sent` in front of them stands for what has
// already been released to the server.
std::vector<int> Starts(const std::string& sent, const std::string& held, bool inBody = false) {
  ByteQueue queue;
  std::string all = sent + held;
  EXPECT_TRUE(AppendToQueue(&queue, all.data(), static_cast<int>(all.size())));
  queue.held = static_cast<int>(held.size());
  int starts[PendingRequestLimit];
  int count = HeldRequestStarts(queue, inBody, starts);
  FreeQueue(&queue);
  return std::vector<int>(starts, starts + count);
}

TEST(PendingRequestsTest, HeldRequestsAreFoundByTheirFraming) {
  const std::string a = Get("/a");
  const std::string b = Get("/b");
  const std::string post = Post("/p", "x\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n");
  const std::string chunkedHead =
      "POST http://h/c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const int s = static_cast<int>(a.size());  // what was already sent
  const int al = static_cast<int>(a.size());
  const int pl = static_cast<int>(post.size());
  struct Case {
    const char* name;
    std::string held;
    std::vector<int> starts;  // beyond the sent request in front
    bool inBody = false;
  };
  const Case cases[] = {
      {"none", "", {}},
      {"one", a, {0}},
      {"two", a + b, {0, al}},
      {"a body is its request's, whatever it holds", post + a, {0, pl}},
      {"a chunked body",
       chunkedHead + "3\r\nabc\r\n0\r\n\r\n" + a,
       {0, static_cast<int>(chunkedHead.size()) + 13}},
      {"a head whose body is not yet whole counts", a + Post("/p", "12345").substr(0, 60), {0, al}},
      {"a head not yet whole counts not", a + "GET http://h/half HTTP/1.1\r\nHo", {0}},
      {"a head the proxy refuses counts, nothing after it",
       "POST http://h/r HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n" + a,
       {0}},
      {"at most the limit", Repeat(a, PendingRequestLimit + 4),
       [&] {
         std::vector<int> all;
         for (int i = 0; i < PendingRequestLimit; ++i) all.push_back(i * al);
         return all;
       }()},
      {"nothing while the request in front is in its body", a + b, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> expected;
    for (int start : c.starts) expected.push_back(s + start);
    EXPECT_EQ(Starts(a, c.held, c.inBody), expected);
  }
}

// Twenty requests in one piece: the first goes to the server, sixteen are
// counted as waiting (the relay reads the client no further), and nothing
// more reaches the server until the first response has ended.
TEST(PendingRequestsTest, OnlyTheCurrentRequestGoesToTheServer) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  Connection& connection = test.connection;
  platform::Socket server = testing::AttachServer(&connection);
  const std::string requests = Repeat(Get("/a"), 20);
  ASSERT_EQ(AppendToServer(&connection, requests.data(), static_cast<int>(requests.size())), 1);
  connection.toServer.held = connection.toServer.length;
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(FrameRequests(&connection), RequestStep::Waiting);
    SendToServer(&connection);
  }
  EXPECT_TRUE(connection.responseOpen);
  EXPECT_EQ(connection.pendingCount, PendingRequestLimit);
  EXPECT_EQ(connection.toServer.length, connection.toServer.held) << "nothing more to send";
  std::string received = testing::ReceiveFor(server, 300);
  EXPECT_EQ(received.find("GET /a HTTP/1.1\r\n"), 0u) << received;
  EXPECT_EQ(received.find("GET", 1), std::string::npos) << "one request only: " << received;
  platform::CloseHandle(server);
}

}  // namespace
}  // namespace inetproxy
