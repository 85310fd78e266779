// What the relays do with a piece of a response that cannot be queued: the
// client gets everything before it and then the end of the connection, never
// a response with a hole in it; and which peer's time limit governs a wait,
// with what outcome. Each connection is served on a loop of its own with a
// manual clock, so a time limit is passed by moving the clock. (The relays'
// ordinary work is exercised end to end, through the built binary.)
#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "proxy/request_start.h"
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
using testing::Signed;
using testing::TestConnection;
using testing::TestSigningKey;

// The first request for queue storage above the limit fails; later ones
// succeed again, so a relay that went on after the lost piece would show it.
std::atomic<std::size_t> allocationLimit{SIZE_MAX};
void* FailOnceAboveLimit(void* memory, std::size_t size) {
  if (size > allocationLimit.load()) {
    allocationLimit = SIZE_MAX;
    return nullptr;
  }
  return std::realloc(memory, size);
}

// Both queues of the connection grow with FailOnceAboveLimit.
struct LimitedAllocation {
  LimitedAllocation(Connection* connection, std::size_t limit) {
    allocationLimit = limit;
    connection->toClient.reallocate = FailOnceAboveLimit;
    connection->toServer.reallocate = FailOnceAboveLimit;
  }
  ~LimitedAllocation() { allocationLimit = SIZE_MAX; }
};

TEST(FetchRelayTest, APieceThatCannotBeQueuedEndsTheResponse) {
  ConnectionEnvironment environment;
  TestConnection test(Fetch);
  LimitedAllocation limit(&test.connection, 1000);
  ASSERT_EQ(StartRequest(&test.connection, "GET", CopyText("/a"), CopyText("h"), 80, 0), 1);
  platform::Socket server = testing::AttachServer(&test.connection);
  ServedConnection served(&test.connection, ServeFrom::Resume);

  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 2010\r\n\r\nfirst";
  ASSERT_TRUE(testing::SendAll(server, head));
  EXPECT_EQ(testing::ReceiveUntil(test.client, "first", 5000), Signed(head, TestSigningKey));
  // Larger than any storage the queue may have now; then more, which a
  // relay that went on would pass behind the hole.
  ASSERT_TRUE(testing::SendAll(server, std::string(2005, 'x')));
  served.Settle();
  testing::SendAll(server, "yyy");
  EXPECT_EQ(testing::ReceiveFor(test.client, 5000), "") << "no byte of the lost piece or after it";
  platform::ShutdownBoth(server);
  EXPECT_EQ(served.Join(), Served::Closed);
  ASSERT_NE(test.connection.endReason, nullptr);
  EXPECT_STREQ(test.connection.endReason, "no-memory");
  platform::CloseHandle(server);
}

TEST(ReplayRelayTest, APieceThatCannotBeQueuedEndsTheResponse) {
  ConnectionEnvironment environment;
  // A complete recording that a replay reads in three pieces.
  const std::string response =
      "HTTP/1.0 200 OK\r\n\r\n" + std::string(2 * RelayReceiveSize + 16002 - 19, 'b');
  {
    TestConnection fetch(Fetch);
    ASSERT_EQ(StartRequest(&fetch.connection, "GET", CopyText("/r"), CopyText("h"), 80, 0), 1);
    AppendResponse(&fetch.connection, response.data(), static_cast<int>(response.size()));
    // The server's close ends a response without a length: it is whole.
    EndResponse(&fetch.connection);
  }
  TestConnection replay(Replay);
  ASSERT_EQ(StartRequest(&replay.connection, "GET", CopyText("/r"), CopyText("h"), 80, 0), 1);
  // The first piece cannot be queued; a relay that went on would queue the
  // later ones behind the hole.
  LimitedAllocation limit(&replay.connection, RelayReceiveSize);

  ServedConnection served(&replay.connection, ServeFrom::Resume);
  EXPECT_EQ(testing::ReceiveFor(replay.client, 5000), "");
  EXPECT_EQ(served.Join(), Served::Closed);
  ASSERT_NE(replay.connection.endReason, nullptr);
  EXPECT_STREQ(replay.connection.endReason, "no-memory");
}

// The Recording of a key, read under the table lock: whether it is complete
// and incomplete, and its length. False when there is none.
struct RecordingState {
  bool found = false;
  int complete = 0;
  int incomplete = 0;
  std::int64_t length = 0;
};
RecordingState StateOf(const std::string& key) {
  RecordingState state;
  LockTable();
  for (int i = 0; i < RecordingCount(); ++i) {
    Recording* recording = RecordingAt(i);
    if (key == RecordingKeyText(recording)) {
      state.found = true;
      state.complete = recording->complete.load() ? 1 : 0;
      state.incomplete = recording->incomplete ? 1 : 0;
      state.length = recording->length.load();
    }
  }
  UnlockTable();
  return state;
}

// A loopback listener that stands in for an origin: the request the proxy
// forwards names it as its Host, so that the connection connects to it.
struct Origin {
  Origin() { listener = testing::ListenLoopback(&port); }
  ~Origin() { platform::CloseHandle(listener); }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port); }

  platform::Socket listener = platform::NoSocket;
  std::uint16_t port = 0;
};

// A server that falls silent while a response is due: the 504 page while
// nothing of the response has reached the client, else the close after what
// did; the recording of a response without its end is never taken whole.
// The cases run side by side, each on its own connection, on one clock.
TEST(FetchRelayTest, ASilentServerEndsTheResponseAfterTheOriginTimeLimit) {
  struct Case {
    const char* name;
    std::string sent;  // by the server before it falls silent
    bool page;
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"part of a head", "HTTP/1.1 200 OK\r\nContent-Le", false},
      {"an interim head only", "HTTP/1.1 100 Continue\r\n\r\n", false},
      {"part of a body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
      {"a body until a close that never comes", "HTTP/1.0 200 OK\r\n\r\nabc", false},
  };
  constexpr int Count = sizeof cases / sizeof cases[0];
  ConnectionEnvironment environment;
  proxySettings.originTimeoutSeconds = 1;
  const Clock clock = Clock::Manual();
  struct Run {
    std::unique_ptr<TestConnection> test;
    platform::Socket server = platform::NoSocket;
    std::unique_ptr<ServedConnection> served;
  };
  Run runs[Count];
  for (int i = 0; i < Count; ++i) {
    Run& run = runs[i];
    run.test = std::make_unique<TestConnection>(Fetch);
    ASSERT_EQ(StartRequest(&run.test->connection, "GET",
                           CopyText(("/silent" + std::to_string(i)).c_str()),
                           CopyText("origin.test"), 80, 1),
              1);
    run.server = testing::AttachServer(&run.test->connection);
    ASSERT_TRUE(testing::SendAll(run.server, cases[i].sent));
    run.served =
        std::make_unique<ServedConnection>(&run.test->connection, ServeFrom::Resume, clock);
  }
  for (Run& run : runs) run.served->Settle();
  clock.Advance(999);
  for (int i = 0; i < Count; ++i) {
    runs[i].served->Settle();
    EXPECT_FALSE(runs[i].served->Ended()) << cases[i].name << ": ended before the limit";
  }
  clock.Advance(2);
  for (int i = 0; i < Count; ++i) {
    const Case& c = cases[i];
    Run& run = runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.served->Join(), Served::Closed);
    const std::string received = testing::ReceiveFor(run.test->client, 2000);
    ASSERT_NE(run.test->connection.endReason, nullptr);
    EXPECT_STREQ(run.test->connection.endReason, "origin-timeout");
    const std::string target = "/silent" + std::to_string(i);
    RecordingState state = StateOf("GET " + target);
    ASSERT_TRUE(state.found);
    if (c.page) {
      const std::string page = testing::ErrorPage("504 Gateway Timeout", target,
                                                  "Timed out waiting for server ", "origin.test");
      EXPECT_EQ(received, Signed(page, TestSigningKey));
      // Recorded as every page is, so that a replay answers the same.
      EXPECT_EQ(state.incomplete, 0);
      EXPECT_EQ(state.length, static_cast<std::int64_t>(page.size()));
    } else {
      // What came is delivered, signed as far as its framing was known.
      EXPECT_EQ(received, c.sent.find("\r\n\r\n") != std::string::npos
                              ? Signed(c.sent, TestSigningKey)
                              : c.sent);
      EXPECT_EQ(state.incomplete, 1);
      EXPECT_EQ(state.length, static_cast<std::int64_t>(c.sent.size()));
    }
    EXPECT_TRUE(testing::WaitForClose(run.server, 2000)) << "the server connection was closed";
    platform::CloseHandle(run.server);
  }
}

// Whose silence counts: a client that owes the rest of its request body is
// waited for under the client limit (the server has nothing to answer yet),
// and a kept-alive connection between requests ends after the client limit
// counted from the end of the last response, not from the relay's start.
TEST(FetchRelayTest, TheClientLimitRunsWhileTheRelayWaitsForTheClient) {
  ConnectionEnvironment environment;
  proxySettings.clientTimeoutSeconds = 1;
  proxySettings.originTimeoutSeconds = 3;
  Origin origin;
  ASSERT_NE(origin.listener, platform::NoSocket);

  // A request body of 10 bytes of which 3 have come.
  {
    TestConnection test(Fetch);
    ASSERT_TRUE(
        testing::SendAll(test.client, "POST /upload HTTP/1.1\r\nHost: " + origin.Authority() +
                                          "\r\nContent-Length: 10\r\n\r\nabc"));
    ServedConnection served(&test.connection, ServeFrom::FirstRequest);
    platform::Socket server = testing::AcceptWithin(origin.listener, 5000);
    ASSERT_NE(server, platform::NoSocket);
    EXPECT_NE(testing::ReceiveUntil(server, "abc", 5000).find("abc"), std::string::npos);
    served.Settle();
    served.Advance(999);
    EXPECT_FALSE(served.Ended()) << "ended before the client limit";
    served.Advance(2);
    EXPECT_EQ(served.Join(), Served::Closed);
    ASSERT_NE(test.connection.endReason, nullptr);
    EXPECT_STREQ(test.connection.endReason, "client-timeout");
    EXPECT_EQ(testing::ReceiveFor(test.client, 2000), "");
    platform::CloseHandle(server);
  }

  // A persistent response that the server sends only after longer than the
  // client limit; the client then sends half of its next request line and
  // nothing more.
  {
    TestConnection test(Fetch);
    ASSERT_TRUE(testing::SendAll(test.client,
                                 "GET /kept HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n"));
    ServedConnection served(&test.connection, ServeFrom::FirstRequest);
    platform::Socket server = testing::AcceptWithin(origin.listener, 5000);
    ASSERT_NE(server, platform::NoSocket);
    EXPECT_NE(testing::ReceiveUntil(server, "\r\n\r\n", 5000).find("GET /kept"), std::string::npos);
    served.Advance(1500);
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_TRUE(testing::SendAll(server, response));
    EXPECT_EQ(testing::ReceiveUntil(test.client, "ok", 5000), Signed(response, TestSigningKey));
    ASSERT_TRUE(testing::SendAll(test.client, "GET /next HT"));
    served.Settle();
    served.Advance(999);
    EXPECT_FALSE(served.Ended()) << "ended before the client limit from the response's end";
    served.Advance(2);
    EXPECT_EQ(served.Join(), Served::Closed);
    ASSERT_NE(test.connection.endReason, nullptr);
    EXPECT_STREQ(test.connection.endReason, "client-timeout");
    platform::CloseHandle(server);
  }
}

// A client that stops reading while the server still sends is given up on
// after the writable wait, not after either time limit: the relay stops
// reading the server then, so the server's silence is not its fault.
TEST(FetchRelayTest, AClientThatStopsReadingEndsAfterTheWritableWait) {
  ConnectionEnvironment environment;
  proxySettings.clientTimeoutSeconds = 1;
  proxySettings.originTimeoutSeconds = 1;
  TestConnection test(Fetch);
  test.context.writableWaitMilliseconds = 2000;
  ASSERT_TRUE(platform::SetReceiveBufferSize(test.client, 4096));
  ASSERT_EQ(StartRequest(&test.connection, "GET", CopyText("/big"), CopyText("h"), 80, 0), 1);
  platform::Socket server = testing::AttachServer(&test.connection);
  ASSERT_TRUE(testing::SendAll(server, "HTTP/1.0 200 OK\r\nContent-Length: 100000000\r\n\r\n"));
  ServedConnection served(&test.connection, ServeFrom::Resume);

  // The server sends until every buffer on the way is full.
  const std::string piece(65536, 'x');
  std::int64_t lastSent = SteadyMilliseconds();
  while (SteadyMilliseconds() - lastSent < 300) {
    if (platform::Send(server, piece.data(), static_cast<int>(piece.size())) > 0) {
      lastSent = SteadyMilliseconds();
    } else {
      platform::SleepMilliseconds(10);
    }
  }
  served.Settle();
  served.Advance(1500);
  EXPECT_FALSE(served.Ended()) << "ended by a time limit";
  served.Advance(501);
  EXPECT_EQ(served.Join(), Served::Closed);
  ASSERT_NE(test.connection.endReason, nullptr);
  EXPECT_STREQ(test.connection.endReason, "client-stalled");
  EXPECT_EQ(test.connection.toClient.length, 0) << "nothing is left for a drain to wait on";
  platform::CloseHandle(server);
}

// The replay port's kept-alive connection ends after the client limit too,
// counted from the end of the replayed response.
TEST(ReplayRelayTest, AKeptAliveReplayEndsAfterTheClientLimit) {
  ConnectionEnvironment environment;
  proxySettings.clientTimeoutSeconds = 1;
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  {
    TestConnection fetch(Fetch);
    ASSERT_EQ(StartRequest(&fetch.connection, "GET", CopyText("/k"), CopyText("h"), 80, 1), 1);
    AppendResponse(&fetch.connection, response.data(), static_cast<int>(response.size()));
  }
  TestConnection replay(Replay);
  ASSERT_EQ(StartRequest(&replay.connection, "GET", CopyText("/k"), CopyText("h"), 80, 1), 1);
  ServedConnection served(&replay.connection, ServeFrom::Resume);
  EXPECT_EQ(testing::ReceiveUntil(replay.client, "ok", 5000), Signed(response, TestSigningKey));
  served.Settle();
  served.Advance(999);
  EXPECT_FALSE(served.Ended()) << "ended before the client limit";
  served.Advance(2);
  EXPECT_EQ(served.Join(), Served::Closed);
  ASSERT_NE(replay.connection.endReason, nullptr);
  EXPECT_STREQ(replay.connection.endReason, "client-timeout");
}

}  // namespace
}  // namespace inetproxy
