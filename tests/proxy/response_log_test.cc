// The access log's hooks on a connection: each response's line counts its
// own bytes by their place in what went to the client (pipelined responses
// that leave in one send included), carries the final head's status and its
// recording, is written once its bytes have gone, and what is still owed
// when the connection ends gets its line with the reason.
#include "proxy/response_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/loopback.h"
#include "proxy/access_log.h"
#include "proxy/request_start.h"
#include "proxy/response_intake.h"
#include "recording/recording_table.h"
#include "tests/support/end_to_end.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::TestConnection;
using Fields = std::vector<std::string>;

constexpr int SignatureLine = 42;

// A log open at a file in the environment's directory for one test, and a
// context that sends the lines of the connections built with it there.
struct OpenLog {
  explicit OpenLog(const std::string& directory) : path(directory + "/access.log") {
    // The extended layout: these tests read its recording and reason.
    EXPECT_TRUE(access.Open(path.c_str(), AccessLogFormat::Extended));
    context.accessLog = &access;
  }
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;

  // Closes the log (writing everything out) and returns each line's fields.
  std::vector<Fields> Lines() {
    access.Close();
    std::vector<Fields> lines;
    std::istringstream in(testing::ReadWholeFile(path));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Fields fields;
      for (std::string word; words >> word;) fields.push_back(word);
      EXPECT_EQ(fields.size(), 9u) << line;
      lines.push_back(fields);
    }
    return lines;
  }

  std::string path;
  AccessLog access;
  ProxyContext context;
};

// The fields after the end time and the duration: address, kind/status,
// bytes, method, target, recording, reason.
Fields Tail(const Fields& fields) {
  return fields.size() < 2 ? fields : Fields(fields.begin() + 2, fields.end());
}

std::string NameOfRecording(const Connection& connection) {
  char name[RecordingNameSize];
  RecordingName(&connection.use, name, sizeof name);
  return name;
}

// One pass of the relay's request side: a waiting request starts once the
// response before it has ended, and goes to the server.
void TakeNextRequest(Connection* connection) {
  EXPECT_EQ(FrameRequests(connection), RequestStep::Waiting);
  SendToServer(connection);
}

// The client's requests framed as the fetch relay frames them: the first
// goes to the server (whose end of the pair is returned, for the caller to
// close), the others wait for its response to end.
platform::Socket QueueRequests(Connection* connection, const std::string& requests) {
  platform::Socket server = testing::AttachServer(connection);
  EXPECT_EQ(AppendToServer(connection, requests.data(), static_cast<int>(requests.size())), 1);
  connection->toServer.held = connection->toServer.length;
  TakeNextRequest(connection);
  return server;
}

// The server's end of the pair, closed at the end of the test.
struct ServerEnd {
  platform::Socket socket;
  ~ServerEnd() { platform::CloseHandle(socket); }
};

TEST(ResponseLogTest, PipelinedResponsesEachCountTheirOwnBytes) {
  ConnectionEnvironment environment;
  OpenLog log(environment.directory);
  TestConnection test(Fetch, log.context);
  Connection& connection = test.connection;
  connection.clientAddress = platform::IpAddress::Ipv4(0x7F000001);
  ServerEnd server{QueueRequests(
      &connection,
      "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\nGET http://h/b HTTP/1.1\r\nHost: h\r\n\r\n")};
  ASSERT_EQ(connection.pendingCount, 1) << "the second waits for the first's response";
  const std::string firstRecording = NameOfRecording(connection);
  ASSERT_FALSE(firstRecording.empty());

  // Both responses come before anything is sent to the client, the second
  // with an interim head before its final one; then one flush sends them
  // together.
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  AppendResponse(&connection, first.data(), static_cast<int>(first.size()));
  TakeNextRequest(&connection);
  ASSERT_EQ(connection.pendingCount, 0);
  // The second response's recording is another one.
  const std::string secondRecording = NameOfRecording(connection);
  ASSERT_FALSE(secondRecording.empty());
  ASSERT_NE(secondRecording, firstRecording);
  AppendResponse(&connection, second.data(), static_cast<int>(second.size()));
  EXPECT_FALSE(connection.responseOpen);
  ASSERT_EQ(SendToClient(&connection), 1);
  ASSERT_EQ(connection.toClient.length, 0) << "both went in one send";
  const std::size_t firstBytes = first.size() + SignatureLine;
  const std::size_t secondBytes = second.size() + 2 * SignatureLine;
  EXPECT_EQ(testing::ReceiveFor(test.client, 300).size(), firstBytes + secondBytes);
  LogConnectionEnd(&connection, connection.endReason);

  std::vector<Fields> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Tail(lines[0]), (Fields{"127.0.0.1", "fetch/200", std::to_string(firstBytes), "GET",
                                    "http://h/a", firstRecording, "-"}));
  EXPECT_EQ(Tail(lines[1]), (Fields{"127.0.0.1", "fetch/404", std::to_string(secondBytes), "GET",
                                    "http://h/b", secondRecording, "-"}));
}

// A line waits for its response's bytes: queued is not sent. When the
// connection ends first, the response counts what went out and says why;
// a request the server never answered gets 000 and no bytes.
TEST(ResponseLogTest, WhatTheConnectionsEndCutsShortSaysWhy) {
  ConnectionEnvironment environment;
  OpenLog log(environment.directory);
  TestConnection test(Fetch, log.context);
  Connection& connection = test.connection;
  ServerEnd server{QueueRequests(
      &connection,
      "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\nGET http://h/b HTTP/1.1\r\nHost: h\r\n\r\n")};
  const std::string recording = NameOfRecording(connection);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string piece = head + "0123456789";
  AppendResponse(&connection, piece.data(), static_cast<int>(piece.size()));
  ASSERT_EQ(SendToClient(&connection), 1);
  ASSERT_EQ(connection.toClient.length, 0);
  // Another's time limit ended the connection with the response open.
  NoteEndReason(&connection, "origin-timeout");
  LogConnectionEnd(&connection, connection.endReason);
  EXPECT_FALSE(connection.responseUnlogged);

  TestConnection unsent(Fetch, log.context);
  ServerEnd unsentServer{
      QueueRequests(&unsent.connection, "GET http://h/c HTTP/1.0\r\nHost: h\r\n\r\n")};
  const std::string whole = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  AppendResponse(&unsent.connection, whole.data(), static_cast<int>(whole.size()));
  EXPECT_FALSE(unsent.connection.responseOpen) << "ended as framed, but nothing sent yet";
  LogConnectionEnd(&unsent.connection, "client-closed");

  std::vector<Fields> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Tail(lines[0]), (Fields{"-", "fetch/200", std::to_string(piece.size() + SignatureLine),
                                    "GET", "http://h/a", recording, "origin-timeout"}));
  EXPECT_EQ(Tail(lines[1]),
            (Fields{"-", "fetch/000", "0", "GET", "http://h/b", "-", "origin-timeout"}));
  EXPECT_EQ(Tail(lines[2])[1], "fetch/200");
  EXPECT_EQ(Tail(lines[2])[2], "0");
  EXPECT_EQ(Tail(lines[2])[6], "client-closed");
}

// A replay that finds no recording answers with the 404 page, once the wait
// for one to appear has passed: a line of its own with the page's bytes and
// no recording, written by the connection's end.
TEST(ResponseLogTest, AReplayWithoutARecordingLogsItsPage) {
  ConnectionEnvironment environment;
  OpenLog log(environment.directory);
  TestConnection replay(Replay, log.context);
  EXPECT_EQ(StartRequest(&replay.connection, "GET", CopyText("http://h/never recorded"),
                         OwnedText(), 80, 1),
            1);
  testing::ServedConnection served(&replay.connection, testing::ServeFrom::Resume);
  served.Settle();
  served.Advance(std::int64_t{ReplayLookupAttempts} * ReplayLookupPauseMilliseconds);
  std::string page = testing::ReceiveUntil(replay.client, "</HTML>", 5000);
  EXPECT_EQ(page.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << page;
  EXPECT_EQ(served.Join(), testing::Served::Closed);

  std::vector<Fields> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Tail(lines[0]), (Fields{"-", "replay/404", std::to_string(page.size()), "GET",
                                    "http://h/never%20recorded", "-", "-"}));
}

// A connection whose loop cannot register its server's socket ends there
// (nothing would ever wake it), and the request it had taken still gets its
// line, with the reason.
TEST(ResponseLogTest, AConnectionItsLoopCannotWatchStillLogsItsRequest) {
  ConnectionEnvironment environment;
  OpenLog log(environment.directory);
  std::uint16_t port = 0;
  platform::Socket listener = testing::ListenLoopback(&port);
  ASSERT_NE(listener, platform::NoSocket);
  ServerEnd origin{listener};
  TestConnection test(Fetch, log.context);
  // The client's registration is the one the loop allows.
  testing::ServedConnection served(&test.connection, testing::ServeFrom::FirstRequest,
                                   Clock::Manual(), 1);
  std::string target = "http://127.0.0.1:";
  target.append(std::to_string(port)).append("/x");
  ASSERT_TRUE(testing::SendAll(test.client, "GET " + target + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(testing::ReceiveFor(test.client, 5000), "") << "closed without a byte";
  EXPECT_EQ(served.Join(), testing::Served::Closed);

  std::vector<Fields> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  Fields tail = Tail(lines[0]);
  ASSERT_EQ(tail.size(), 7u);
  EXPECT_EQ(tail[1], "fetch/000");
  EXPECT_EQ(tail[3], "GET");
  EXPECT_EQ(tail[4], target);
  EXPECT_EQ(tail[6], "no-memory");
}

// Without a log the hooks keep nothing for it.
TEST(ResponseLogTest, WithoutALogNothingIsKept) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  ServerEnd server{QueueRequests(&test.connection, "GET http://h/a HTTP/1.0\r\nHost: h\r\n\r\n")};
  const std::string whole = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  AppendResponse(&test.connection, whole.data(), static_cast<int>(whole.size()));
  EXPECT_TRUE(test.connection.delivering.empty());
  EXPECT_EQ(test.connection.recordingName[0], '\0');
}

}  // namespace
}  // namespace inetproxy
