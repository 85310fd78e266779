// A replay whose recording is not there yet, as its worker serves it: it
// waits without blocking its loop, takes a fetch that starts meanwhile, and
// gives up early on a client that leaves. The clock is a manual one, so the
// minute of the wait passes only when a test moves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "proxy/request_start.h"
#include "proxy/response_intake.h"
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

// The whole wait, in the clock's milliseconds: the last look comes then.
constexpr std::int64_t WholeWait =
    std::int64_t{ReplayLookupAttempts - 1} * ReplayLookupPauseMilliseconds;

TEST(ReplayWaitTest, AFetchThatStartsWhileAReplayWaitsIsReplayed) {
  ConnectionEnvironment environment;
  TestConnection replay(Replay);
  ASSERT_EQ(StartRequest(&replay.connection, "GET", CopyText("/later"), CopyText("h"), 80, 0), 1);
  ServedConnection served(&replay.connection, ServeFrom::Resume);
  served.Settle();
  served.Advance(4 * ReplayLookupPauseMilliseconds);
  EXPECT_FALSE(served.Ended()) << "still waiting, four looks in";

  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nlater";
  {
    TestConnection fetch(Fetch);
    ASSERT_EQ(StartRequest(&fetch.connection, "GET", CopyText("/later"), CopyText("h"), 80, 0), 1);
    AppendResponse(&fetch.connection, response.data(), static_cast<int>(response.size()));
    EndResponse(&fetch.connection);
  }
  EXPECT_EQ(testing::ReceiveUntil(replay.client, "later", 5000),
            testing::Signed(response, testing::TestSigningKey));
  EXPECT_EQ(served.Join(), Served::Closed);
}

// A client that is gone (reset, closed, or done sending) ends the wait at
// once, without the rest of the minute: the clock is not moved to its end,
// so only the departure can end it. More bytes from the client are no
// departure: the wait goes on to its end.
TEST(ReplayWaitTest, ALeavingClientEndsTheWaitAtOnceMoreBytesDoNot) {
  enum class Client { Reset, Close, ShutdownSending, Data };
  struct Case {
    const char* name;
    Client client;
    bool endsEarly;
  };
  const Case cases[] = {
      {"reset", Client::Reset, true},
      {"close", Client::Close, true},
      {"half-close", Client::ShutdownSending, true},
      {"more bytes", Client::Data, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionEnvironment environment;
    TestConnection replay(Replay);
    ASSERT_EQ(StartRequest(&replay.connection, "GET", CopyText("/never"), CopyText("h"), 80, 0), 1);
    ServedConnection served(&replay.connection, ServeFrom::Resume);
    served.Settle();
    served.Advance(3 * ReplayLookupPauseMilliseconds);
    switch (c.client) {
      case Client::Reset:
        platform::AbortConnection(replay.client);
        replay.client = platform::NoSocket;
        break;
      case Client::Close:
        platform::CloseHandle(replay.client);
        replay.client = platform::NoSocket;
        break;
      case Client::ShutdownSending:
        ASSERT_TRUE(testing::ShutdownSending(replay.client));
        break;
      case Client::Data:
        ASSERT_TRUE(testing::SendAll(replay.client, "GET /next HTTP/1.1\r\n\r\n"));
        break;
    }
    if (c.endsEarly) {
      EXPECT_EQ(served.Join(), Served::Closed);
      continue;
    }
    served.Settle();
    EXPECT_FALSE(served.Ended()) << "bytes of a next request are no departure";
    served.Advance(WholeWait);
    EXPECT_EQ(served.Join(), Served::Closed);
  }
}

}  // namespace
}  // namespace inetproxy
