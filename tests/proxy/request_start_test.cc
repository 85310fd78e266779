// The request start shared by both relays: the first request, the host a
// request names, and the switch to a request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "proxy/request_start.h"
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
      {"GET", "https://127.0.0.1:18990/x", "", StatusNotImplemented},
      {"GET", "HTTPS://h/", "", StatusNotImplemented},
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
  EXPECT_EQ(environment.RecordingFileCount(), 2);
  LockTable();
  EXPECT_TRUE(first->complete.load()) << "releasing the first request's recording completed it";
  UnlockTable();
}

// A fetch whose recording cannot be made still serves its client: no page,
// the response is signed as usual. A replay has nothing to play: the page.
TEST(StartRequestTest, WithoutARecordingOnlyAReplayAnswersWithThePage) {
  ConnectionEnvironment environment;
  RecordingClock saved = recordingClock;
  recordingClock.waitClientLeaving = [](platform::Socket, int) { return false; };

  TestConnection fetch(Fetch);
  // Nobody, root included, can create a file without a descriptor to be
  // had: the limit is nought for the fetch's start alone.
  const std::int64_t limit = testing::LimitOpenDescriptors(0);
  ASSERT_GE(limit, 0);
  EXPECT_EQ(StartRequest(&fetch.connection, "GET", CopyText("/f"), CopyText("h"), 80, 0), 0);
  ASSERT_GE(testing::LimitOpenDescriptors(limit), 0);
  EXPECT_EQ(fetch.connection.use.recording, nullptr);
  EXPECT_EQ(fetch.connection.toClient.length, 0);
  EXPECT_EQ(fetch.connection.headerLength, 0) << "the response to come can still be signed";
  const std::string response = "HTTP/1.0 200 OK\r\n\r\nok";
  AppendResponse(&fetch.connection, response.data(), static_cast<int>(response.size()));
  EXPECT_EQ(FlushToClient(&fetch.connection), 1);
  EXPECT_EQ(testing::ReceiveUntil(fetch.client, "ok", 5000),
            testing::Signed(response, testing::TestSigningKey));

  TestConnection replay(Replay);
  EXPECT_EQ(
      StartRequest(&replay.connection, "GET", CopyText("/never<recorded>"), CopyText("h"), 80, 0),
      0);
  EXPECT_EQ(testing::ReceiveUntil(replay.client, "</HTML>", 5000),
            testing::Signed(testing::ErrorPage("404 Not Found", "/never&lt;recorded&gt;",
                                               "Content not available :", "/never&lt;recorded&gt;"),
                            testing::TestSigningKey));
  recordingClock = saved;
}

// The client side of ReadFirstRequest, played on the test's end of the pair.
struct FirstRequestCase {
  const char* name;
  std::vector<std::string> pieces;  // sent one after another
  bool closeAfter;                  // the client closes after its pieces
  int expected;
  const char* url;  // for 1
};

TEST(ReadFirstRequestTest, CollectsTheRequestLineOrEndsWithoutAResponse) {
  const FirstRequestCase cases[] = {
      {"in pieces", {"GET /a HT", "TP/1.0\r\nHost: h\r\n\r\n"}, false, 1, "/a"},
      {"absolute", {"GET http://h:81/x HTTP/1.1\r\n\r\n"}, false, 1, "http://h:81/x"},
      {"malformed", {"GET /a FTP/1.0\r\n\r\n"}, false, 0, nullptr},
      {"no blank", {"HELLO\r\n"}, false, 0, nullptr},
      {"client closes", {"GET /a"}, true, 0, nullptr},
      {"client closes at once", {}, true, 0, nullptr},
      // No blank within the request line's limit: the connection ends (after
      // the 400 page), the client waits for nothing more.
      {"over the limit", {std::string(RequestLineLimit + 1, 'a')}, false, 0, nullptr},
  };
  ConnectionEnvironment environment;
  for (const FirstRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection test(Fetch);
    std::thread client([&] {
      for (const std::string& piece : c.pieces) {
        testing::SendAll(test.client, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (c.closeAfter) platform::ShutdownBoth(test.client);
    });
    int result = ReadFirstRequest(&test.connection);
    client.join();
    EXPECT_EQ(result, c.expected);
    if (c.expected == 1) {
      ASSERT_NE(test.connection.url, nullptr);
      EXPECT_STREQ(test.connection.url.get(), c.url);
      EXPECT_NE(test.connection.use.recording, nullptr);
    } else {
      EXPECT_EQ(test.connection.use.recording, nullptr);
      EXPECT_EQ(test.connection.toClient.length, 0);
    }
  }
}

// The whole header block must come within the client time limit from the
// accept, however the client spends it; without a limit only the client
// ends the wait. The cases of one limit run side by side.
TEST(ReadFirstRequestTest, TheHeaderBlockMustArriveWithinTheClientLimit) {
  struct Case {
    const char* name;
    int limitSeconds;
    std::vector<std::string> pieces;  // one every 200 ms
    int closeAfterMs;                 // 0: the client never closes
  };
  const Case cases[] = {
      {"nothing", 1, {}, 0},
      {"half a request line", 1, {"GET /a HT"}, 0},
      {"a header block trickled",
       1,
       {"GET /a HTTP/1.0\r\n", "Ho", "st: h\r\n", "X: 1\r\n", "Y: 2\r\n", "Z"},
       0},
      {"no limit", 0, {"GET /a HT"}, 1300},
  };
  constexpr int Count = sizeof cases / sizeof cases[0];
  ConnectionEnvironment environment;
  struct Run {
    std::unique_ptr<TestConnection> test;
    int result = -1;
    std::int64_t tookMs = 0;
    std::thread reader;
    std::thread client;
  };
  Run runs[Count];
  for (int limit : {1, 0}) {
    // Set while no reader runs: each reads it as it starts.
    proxySettings.clientTimeoutSeconds = limit;
    for (int i = 0; i < Count; ++i) {
      const Case& c = cases[i];
      if (c.limitSeconds != limit) continue;
      Run& run = runs[i];
      run.test = std::make_unique<TestConnection>(Fetch);
      run.client = std::thread([&c, &run] {
        for (const std::string& piece : c.pieces) {
          testing::SendAll(run.test->client, piece);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (c.closeAfterMs != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.closeAfterMs));
          platform::ShutdownBoth(run.test->client);
        }
      });
      run.reader = std::thread([&run] {
        run.result = ReadFirstRequest(&run.test->connection);
        run.tookMs = SteadyMilliseconds() - run.test->connection.acceptedMilliseconds;
      });
    }
    for (int i = 0; i < Count; ++i) {
      if (cases[i].limitSeconds != limit) continue;
      runs[i].reader.join();
      runs[i].client.join();
    }
  }
  for (int i = 0; i < Count; ++i) {
    const Case& c = cases[i];
    Run& run = runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.test->connection.toClient.length, 0) << "no response";
    if (c.limitSeconds != 0) {
      EXPECT_GE(run.tookMs, 1000);
      EXPECT_LT(run.tookMs, 1400);
      ASSERT_NE(run.test->connection.endReason, nullptr);
      EXPECT_STREQ(run.test->connection.endReason, "client-timeout");
    } else {
      EXPECT_GE(run.tookMs, 1500);
      EXPECT_EQ(run.test->connection.endReason, nullptr);
    }
  }
}

TEST(ReadFirstRequestTest, ALostConnectionEndsTheWait) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  testing::SendAll(test.client, "GET /a");
  platform::AbortConnection(test.client);
  test.client = platform::NoSocket;
  EXPECT_EQ(ReadFirstRequest(&test.connection), 0);
}

std::atomic<bool> failAllocations{false};
void* FailingReallocate(void* memory, std::size_t size) {
  return failAllocations.load() ? nullptr : std::realloc(memory, size);
}

// A first request whose bytes cannot all be kept is not sent on mangled.
TEST(ReadFirstRequestTest, BytesThatCannotBeQueuedEndTheConnection) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  ReallocateFunction saved = queueReallocate;
  queueReallocate = FailingReallocate;
  testing::SendAll(test.client, "GET /a");
  failAllocations = false;
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    failAllocations = true;
    testing::SendAll(test.client, " HTTP/1.0\r\n\r\n");
  });
  EXPECT_EQ(ReadFirstRequest(&test.connection), 0);
  client.join();
  queueReallocate = saved;
  failAllocations = false;
}

}  // namespace
}  // namespace inetproxy
