// The request start shared by both relays: the first request, the host a
// request names, and the switch to a request. Connections are served on a
// loop of their own with a manual clock, so a time limit is passed by moving
// the clock.
#include "proxy/request_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "proxy/request_parser.h"
#include "proxy/response_intake.h"
#include "proxy/settings.h"
#include "proxy/upstream.h"
#include "recording/recording_table.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::Served;
using testing::ServedConnection;
using testing::ServeFrom;
using testing::TestConnection;

TEST(RecordingKeyTest, IsTheMethodABlankAndTheTarget) {
  struct Case {
    const char* method;
    const char* target;
    const char* key;
  };
  const Case cases[] = {
      {"GET", "http://h/a?b", "GET http://h/a?b"},
      {"HEAD", "http://h/a?b", "HEAD http://h/a?b"},
      {"get", "/x", "get /x"},  // methods are case-sensitive
      {"", "/x", " /x"},        // no method: no request line gives this key
      {"POST", "", "POST "},
  };
  for (const Case& c : cases) {
    OwnedText key = RecordingKey(c.method, c.target);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key.get(), c.key);
  }
}

// Where a request goes and what its recordings are filed under: from an
// absolute target alone, else from its one Host line alone.
TEST(ReadRequestAddressTest, TakesTheHostFromTheTargetOrTheOneHostLine) {
  struct Case {
    const char* method;
    std::string target;
    std::string fields;  // after the request line
    const char* status;  // nullptr: read
    const char* host = nullptr;
    std::uint16_t port = 0;
    const char* resourceUrl = nullptr;
    const char* hostLine = nullptr;  // nullptr: none (origin form)
    const char* originTarget = nullptr;
  };
  const char* ok = nullptr;
  const Case cases[] = {
      // Absolute: the target's authority, whatever the fields say.
      {"GET", "http://h:81/a?b", "Host: other", ok, "h", 81, "http://h:81/a?b", "h:81", "/a?b"},
      {"GET", "http://h", "", ok, "h", 80, "http://h/", "h", "/"},
      {"OPTIONS", "http://h", "", ok, "h", 80, "http://h", "h", "*"},
      {"GET", "HTTP://One.TEST:80/A", "", ok, "One.TEST", 80, "http://one.test/A", "one.test",
       "/A"},
      {"GET", "http://h:/x", "", ok, "h", 80, "http://h/x", "h", "/x"},
      {"GET", "http://010.0.0.1:00081/", "", ok, "10.0.0.1", 81, "http://010.0.0.1:81/",
       "010.0.0.1:81", "/"},
      {"GET", "http://[::1]:8080/x", "", ok, "::1", 8080, "http://[::1]:8080/x", "[::1]:8080",
       "/x"},
      {"GET", "http://3com.test/", "", ok, "3com.test", 80, "http://3com.test/", "3com.test", "/"},
      // https: its own default port, left out of the key and the Host line.
      {"GET", "https://127.0.0.1:18990/x", "Host: other", ok, "127.0.0.1", 18990,
       "https://127.0.0.1:18990/x", "127.0.0.1:18990", "/x"},
      {"GET", "HTTPS://H:443", "", ok, "H", 443, "https://h/", "h", "/"},
      {"GET", "https://h:80/", "", ok, "h", 80, "https://h:80/", "h:80", "/"},
      // Origin form: the Host line, in any letter case, its value trimmed.
      {"GET", "/a", "Host: a", ok, "a", 80, "http://a/a", nullptr, nullptr},
      {"GET", "/a", "host:  A:8081 ", ok, "A", 8081, "http://a:8081/a", nullptr, nullptr},
      {"GET", "/a", "HOST:a:", ok, "a", 80, "http://a/a", nullptr, nullptr},
      {"OPTIONS", "*", "Host: a", ok, "a", 80, "http://a", nullptr, nullptr},
      // Never from text inside the target.
      {"GET", "/x?u=http://127.0.0.1:19101/y", "Host: a", ok, "a", 80,
       "http://a/x?u=http://127.0.0.1:19101/y", nullptr, nullptr},
      {"GET", "/x?u=http://127.0.0.1:19101/y", "", StatusBadRequest},
      // Refused.
      {"GET", "/a", "", StatusBadRequest},
      {"GET", "/a", "X-Forwarded-Host: b", StatusBadRequest},
      {"GET", "/a", "Hostname: b", StatusBadRequest},
      {"GET", "/a", "Host: a\r\nHost: a", StatusBadRequest},
      {"GET", "http://h/", "Host: h\r\nhost: h", StatusBadRequest},
      {"GET", "/a", "Host: a:99999", StatusBadRequest},
      {"GET", "/a", "Host: :81", StatusBadRequest},
      {"GET", "/a", "Host: a:b81", StatusBadRequest},
      {"GET", "/a", "Host: u@a", StatusBadRequest},
      {"GET", "/a", "Host: a/b", StatusBadRequest},
      {"GET", "*", "Host: a", StatusBadRequest},
      {"GET", "a/b", "Host: a", StatusBadRequest},
      {"GET", "http://127.0.0.1:19100@other.test/x", "", StatusBadRequest},
      {"GET", "http://h:84636/", "", StatusBadRequest},
      {"GET", "http://h:+19100/", "", StatusBadRequest},
      {"GET", "ftp://h/", "", StatusBadRequest},
  };
  for (const Case& c : cases) {
    std::string block = std::string(c.method) + " " + c.target + " HTTP/1.1";
    if (!c.fields.empty()) block += "\r\n" + c.fields;
    SCOPED_TRACE(block);
    RequestAddress address = ReadRequestAddress(c.method, c.target.c_str(), block.data(),
                                                static_cast<int>(block.size()));
    if (c.status != nullptr) {
      EXPECT_STREQ(address.status, c.status);
      continue;
    }
    ASSERT_EQ(address.status, nullptr) << address.message;
    ASSERT_TRUE(address.complete);
    EXPECT_STREQ(address.host.get(), c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_STREQ(address.resourceUrl.get(), c.resourceUrl);
    if (c.hostLine == nullptr) {
      EXPECT_EQ(address.hostLine, nullptr);
      EXPECT_EQ(address.originTarget, nullptr);
    } else {
      EXPECT_STREQ(address.hostLine.get(), c.hostLine);
      EXPECT_STREQ(address.originTarget.get(), c.originTarget);
    }
  }
}

TEST(StartRequestTest, KeepsTheServerConnectionOnlyForTheSameHostAndPort) {
  struct Case {
    const char* earlierHost;  // nullptr: the connection has no host yet
    const char* newHost;      // nullptr: the request names none
    std::uint16_t newPort;
    bool kept;
  };
  const Case cases[] = {
      {"a", "a", 80, true},         {"a", "A", 80, false},     {"a", "ab", 80, false},
      {"a", "a", 81, false},        {"a", nullptr, 80, false}, {nullptr, "b", 81, true},
      {nullptr, nullptr, 80, true},
  };
  ConnectionEnvironment environment;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.earlierHost ? c.earlierHost : "(none)") + " -> " +
                 (c.newHost ? c.newHost : "(none)") + ":" + std::to_string(c.newPort));
    TestConnection test(Fetch);
    platform::Socket server = testing::AttachServer(&test.connection);
    platform::Socket open = test.connection.serverSocket;
    if (c.earlierHost != nullptr) test.connection.host = CopyText(c.earlierHost);
    test.connection.sentToClient = 5;
    test.connection.headerLength = 50;
    test.connection.use.offset = 7;

    EXPECT_EQ(StartRequest(&test.connection, "GET", CopyText("/t"),
                           c.newHost ? CopyText(c.newHost) : OwnedText(), c.newPort, 1),
              1);
    if (c.kept) {
      EXPECT_EQ(test.connection.serverSocket, open);
    } else {
      EXPECT_EQ(test.connection.serverSocket, platform::NoSocket);
      EXPECT_TRUE(testing::WaitForClose(server, 5000)) << "the old server connection was closed";
    }
    EXPECT_STREQ(test.connection.url.get(), "/t");
    EXPECT_EQ(test.connection.host == nullptr, c.newHost == nullptr);
    EXPECT_EQ(test.connection.port, c.newPort);
    EXPECT_EQ(test.connection.keepAlive, 1);
    EXPECT_EQ(test.connection.sentToClient, 0);
    EXPECT_EQ(test.connection.headerLength, 0);
    EXPECT_EQ(test.connection.use.offset, 0);
    EXPECT_NE(test.connection.use.recording, nullptr);
    platform::CloseHandle(server);
  }
}

TEST(StartRequestTest, EachFetchRequestGetsARecordingOfItsOwn) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  ASSERT_EQ(StartRequest(&test.connection, "GET", CopyText("/1"), CopyText("h"), 80, 1), 1);
  Recording* first = test.connection.use.recording;
  const std::string response = "HTTP/1.0 200 OK\r\n\r\none";
  AppendResponse(&test.connection, response.data(), static_cast<int>(response.size()));
  ASSERT_EQ(StartRequest(&test.connection, "GET", CopyText("/2"), CopyText("h"), 80, 1), 1);
  EXPECT_NE(test.connection.use.recording, first);
  EXPECT_EQ(environment.StoredRecordingCount(), 2);
  LockTable();
  EXPECT_TRUE(first->complete.load()) << "releasing the first request's recording completed it";
  UnlockTable();
}

// A fetch whose recording cannot be made still serves its client: no page,
// the response is signed as usual. A replay has nothing to play: the page,
// once the wait for a recording to appear has passed.
TEST(StartRequestTest, WithoutARecordingOnlyAReplayAnswersWithThePage) {
  ConnectionEnvironment environment;

  TestConnection fetch(Fetch);
  EXPECT_EQ(StartRequest(&fetch.connection, "GET", CopyText("/f"), CopyText("h"), 80, 0), 1);
  EXPECT_EQ(fetch.connection.toClient.length, 0);
  EXPECT_EQ(fetch.connection.headerLength, 0) << "the response to come can still be signed";
  // Nobody, root included, can make a file without a descriptor to be had:
  // the limit is nought while the response comes, so the store cannot make
  // its first segment and the response goes unrecorded.
  const std::int64_t limit = testing::LimitOpenDescriptors(0);
  ASSERT_GE(limit, 0);
  const std::string response = "HTTP/1.0 200 OK\r\n\r\nok";
  AppendResponse(&fetch.connection, response.data(), static_cast<int>(response.size()));
  ASSERT_GE(testing::LimitOpenDescriptors(limit), 0);
  EXPECT_EQ(SendToClient(&fetch.connection), 1);
  EXPECT_EQ(testing::ReceiveUntil(fetch.client, "ok", 5000),
            testing::Signed(response, testing::TestSigningKey));

  TestConnection replay(Replay);
  EXPECT_EQ(
      StartRequest(&replay.connection, "GET", CopyText("/never<recorded>"), CopyText("h"), 80, 0),
      1);
  EXPECT_TRUE(replay.connection.lookupDue) << "the lookup is the connection's to make";
  EXPECT_EQ(replay.connection.toClient.length, 0);
  ServedConnection served(&replay.connection, ServeFrom::Resume);
  served.Settle();
  served.Advance(std::int64_t{ReplayLookupAttempts - 1} * ReplayLookupPauseMilliseconds - 1);
  EXPECT_EQ(testing::ReceiveFor(replay.client, 50), "") << "no page while a recording may appear";
  served.Advance(1);
  EXPECT_EQ(testing::ReceiveUntil(replay.client, "</HTML>", 5000),
            testing::Signed(testing::ErrorPage("404 Not Found", "/never&lt;recorded&gt;",
                                               "Content not available :", "/never&lt;recorded&gt;"),
                            testing::TestSigningKey));
  EXPECT_EQ(served.Join(), Served::Closed);
}

// The first request read by a connection, played by the test on the client's
// end of the pair: forwarded to the server it names (a listener of the test's
// at "ORIGIN"), or the connection ends without a recording and without
// reaching any server.
struct FirstRequestCase {
  const char* name;
  std::vector<std::string> pieces;  // sent one after another
  bool closeAfter;                  // the client closes after its pieces
  const char* forwarded;            // the request line the server gets; nullptr: none
};

// The case's text with ORIGIN replaced by the listener's address.
std::string AtOrigin(std::string text, std::uint16_t port) {
  const std::string origin = "127.0.0.1:" + std::to_string(port);
  for (std::size_t at = text.find("ORIGIN"); at != std::string::npos; at = text.find("ORIGIN")) {
    text.replace(at, 6, origin);
  }
  return text;
}

TEST(FirstRequestTest, IsForwardedOnceWholeOrEndsTheConnectionWithoutARecording) {
  const FirstRequestCase cases[] = {
      {"in pieces", {"GET /a HT", "TP/1.0\r\nHost: ORIGIN\r\n\r\n"}, false, "GET /a HTTP/1.0"},
      {"absolute", {"GET http://ORIGIN/x HTTP/1.1\r\n\r\n"}, false, "GET /x HTTP/1.1"},
      {"malformed", {"GET /a FTP/1.0\r\n\r\n"}, false, nullptr},
      {"no blank", {"HELLO\r\n"}, false, nullptr},
      {"client closes", {"GET /a"}, true, nullptr},
      {"client closes at once", {}, true, nullptr},
      // No blank within the request line's limit: the connection ends (after
      // the page), the client waits for nothing more.
      {"over the limit", {std::string(RequestLineLimit + 1, 'a')}, false, nullptr},
  };
  ConnectionEnvironment environment;
  std::uint16_t port = 0;
  platform::Socket listener = testing::ListenLoopback(&port);
  ASSERT_NE(listener, platform::NoSocket);
  int recordings = 0;
  for (const FirstRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection test(Fetch);
    ServedConnection served(&test.connection, ServeFrom::FirstRequest);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(testing::SendAll(test.client, AtOrigin(piece, port)));
      served.Settle();
    }
    if (c.closeAfter) platform::ShutdownSending(test.client);
    if (c.forwarded != nullptr) {
      platform::Socket server = testing::AcceptWithin(listener, 5000);
      ASSERT_NE(server, platform::NoSocket);
      const std::string request = testing::ReceiveUntil(server, "\r\n\r\n", 5000);
      EXPECT_EQ(request.rfind(std::string(c.forwarded) + "\r\n", 0), 0u) << request;
      EXPECT_EQ(environment.StoredRecordingCount(), ++recordings) << "its recording was made";
      // The server leaves without an answer: the connection ends.
      platform::CloseHandle(server);
      EXPECT_EQ(testing::ReceiveFor(test.client, 5000), "");
    } else {
      // Whatever page refused it, the connection ends; the client's own
      // close ends the wait for the rest of a refused request.
      testing::ReceiveFor(test.client, 5000);
      platform::ShutdownBoth(test.client);
      EXPECT_EQ(environment.StoredRecordingCount(), recordings) << "no recording";
    }
    EXPECT_EQ(served.Join(), Served::Closed);
    EXPECT_EQ(testing::AcceptWithin(listener, 0), platform::NoSocket) << "no further connect";
  }
  platform::CloseHandle(listener);
}

// The whole header block must come within the client time limit from the
// accept, however the client spends it; without a limit only the client
// ends the wait. The cases of one limit run side by side, on one clock.
TEST(FirstRequestTest, TheHeaderBlockMustArriveWithinTheClientLimit) {
  struct Case {
    const char* name;
    int limitSeconds;
    std::vector<std::string> pieces;  // one every 150 ms
  };
  const Case cases[] = {
      {"nothing", 1, {}},
      {"half a request line", 1, {"GET /a HT"}},
      {"a header block trickled",
       1,
       {"GET /a HTTP/1.0\r\n", "Ho", "st: h\r\n", "X: 1\r\n", "Y: 2\r\n", "Z"}},
      {"no limit", 0, {"GET /a HT"}},
  };
  constexpr int Count = sizeof cases / sizeof cases[0];
  constexpr int PieceMilliseconds = 150;
  ConnectionEnvironment environment;
  std::unique_ptr<TestConnection> tests[Count];
  for (int limit : {1, 0}) {
    // Set while no connection is served: each reads it as it goes.
    proxySettings.clientTimeoutSeconds = limit;
    const Clock clock = Clock::Manual();
    std::unique_ptr<ServedConnection> served[Count];
    for (int i = 0; i < Count; ++i) {
      if (cases[i].limitSeconds != limit) continue;
      tests[i] = std::make_unique<TestConnection>(Fetch);
      served[i] =
          std::make_unique<ServedConnection>(&tests[i]->connection, ServeFrom::FirstRequest, clock);
      served[i]->Settle();
    }
    // The pieces arrive one after another, the clock moving between them.
    std::int64_t passed = 0;
    for (std::size_t piece = 0; piece < 6; ++piece) {
      for (int i = 0; i < Count; ++i) {
        if (served[i] == nullptr || piece >= cases[i].pieces.size()) continue;
        ASSERT_TRUE(testing::SendAll(tests[i]->client, cases[i].pieces[piece]));
        served[i]->Settle();
      }
      clock.Advance(PieceMilliseconds);
      passed += PieceMilliseconds;
    }
    clock.Advance(999 - passed);
    for (int i = 0; i < Count; ++i) {
      if (served[i] == nullptr) continue;
      served[i]->Settle();
      EXPECT_FALSE(served[i]->Ended()) << cases[i].name << ": ended before the limit";
    }
    clock.Advance(limit == 0 ? 3'600'000 : 2);
    for (int i = 0; i < Count; ++i) {
      const Case& c = cases[i];
      if (served[i] == nullptr) continue;
      SCOPED_TRACE(c.name);
      Connection& connection = tests[i]->connection;
      if (c.limitSeconds != 0) {
        EXPECT_EQ(served[i]->Join(), Served::Closed);
        ASSERT_NE(connection.endReason, nullptr);
        EXPECT_STREQ(connection.endReason, "client-timeout");
      } else {
        served[i]->Settle();
        EXPECT_FALSE(served[i]->Ended()) << "only the client ends the wait";
        platform::ShutdownBoth(tests[i]->client);
        EXPECT_EQ(served[i]->Join(), Served::Closed);
        EXPECT_EQ(connection.endReason, nullptr);
      }
      EXPECT_EQ(testing::ReceiveFor(tests[i]->client, 2000), "") << "no response";
    }
  }
}

TEST(FirstRequestTest, ALostConnectionEndsTheWait) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  testing::SendAll(test.client, "GET /a");
  platform::AbortConnection(test.client);
  test.client = platform::NoSocket;
  ServedConnection served(&test.connection, ServeFrom::FirstRequest);
  EXPECT_EQ(served.Join(), Served::Closed);
  EXPECT_EQ(environment.StoredRecordingCount(), 0);
}

std::atomic<bool> failAllocations{false};
void* FailingReallocate(void* memory, std::size_t size) {
  return failAllocations.load() ? nullptr : std::realloc(memory, size);
}

// A first request whose bytes cannot all be kept is not sent on mangled.
TEST(FirstRequestTest, BytesThatCannotBeQueuedEndTheConnection) {
  ConnectionEnvironment environment;
  ProxyContext failing;
  failing.queueReallocate = FailingReallocate;
  failAllocations = false;
  TestConnection test(Fetch, failing);
  testing::SendAll(test.client, "GET /a");
  ServedConnection served(&test.connection, ServeFrom::FirstRequest);
  served.Settle();
  failAllocations = true;
  testing::SendAll(test.client, " HTTP/1.0\r\nHost: 127.0.0.1:9\r\n\r\n");
  EXPECT_EQ(served.Join(), Served::Closed);
  failAllocations = false;
  EXPECT_EQ(testing::ReceiveFor(test.client, 2000), "");
  EXPECT_EQ(environment.StoredRecordingCount(), 0);
}

}  // namespace
}  // namespace inetproxy
