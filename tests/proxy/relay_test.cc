// What the relays do with a piece of a response that cannot be queued: the
// client gets everything before it and then the end of the connection, never
// a response with a hole in it. (The relays' ordinary work is exercised end
// to end, through the built binary.)
#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/testing/loopback.h"
#include "proxy/connection_thread.h"
#include "proxy/response_intake.h"
#include "recording/recording_table.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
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

struct LimitedAllocation {
  explicit LimitedAllocation(std::size_t limit) : saved(queueReallocate) {
    allocationLimit = limit;
    queueReallocate = FailOnceAboveLimit;
  }
  ~LimitedAllocation() {
    queueReallocate = saved;
    allocationLimit = SIZE_MAX;
  }
  ReallocateFunction saved;
};

TEST(FetchRelayTest, APieceThatCannotBeQueuedEndsTheResponse) {
  ConnectionEnvironment environment;
  LimitedAllocation limit(1000);
  TestConnection test(Fetch);
  ASSERT_EQ(StartRequest(&test.connection, "GET", CopyText("/a"), CopyText("h"), 80, 0), 1);
  platform::Socket server = testing::AttachServer(&test.connection);

  RelayOutcome outcome = RelayOutcome::Stopped;
  char buffer[RelayReceiveSize + 1];
  std::thread relay([&] { outcome = FetchRelay(&test.connection, buffer); });

  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 2010\r\n\r\nfirst";
  ASSERT_TRUE(testing::SendAll(server, head));
  EXPECT_EQ(testing::ReceiveUntil(test.client, "first", 5000), Signed(head, TestSigningKey));
  // Larger than any storage the queue may have now; then more, which a
  // relay that went on would pass behind the hole.
  ASSERT_TRUE(testing::SendAll(server, std::string(2005, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::SendAll(server, "yyy");
  platform::ShutdownBoth(server);
  relay.join();
  EXPECT_EQ(outcome, RelayOutcome::Finished);
  EXPECT_EQ(FlushToClient(&test.connection), 1);
  EXPECT_EQ(testing::ReceiveFor(test.client, 300), "") << "no byte of the lost piece or after it";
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
  LimitedAllocation limit(RelayReceiveSize);

  RelayOutcome outcome = RelayOutcome::Stopped;
  char buffer[RelayReceiveSize + 1];
  std::thread relay([&] { outcome = ReplayRelay(&replay.connection, buffer); });
  relay.join();
  EXPECT_EQ(outcome, RelayOutcome::Finished);
  EXPECT_EQ(FlushToClient(&replay.connection), 1);
  EXPECT_EQ(testing::ReceiveFor(replay.client, 500), "");
}

}  // namespace
}  // namespace inetproxy
