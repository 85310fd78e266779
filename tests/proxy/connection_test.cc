#include "proxy/connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using platform::NoSocket;
using platform::Socket;

// Letters in an order that shows up shifted or lost bytes: 7 and 26 have no common factor, so each
// run of 26 holds every letter once, and i / 26 moves the next run on by one. Index 0 gives 'a', 1
// gives 'h', and 26 gives (182 + 1) % 26 = 1, 'b'. The pattern repeats after 676 bytes.
std::string Pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  }
  return bytes;
}

// Puts bytes in the client queue the way the producers leave it: exact fit.
void QueueForClient(Connection* connection, const std::string& bytes) {
  // From malloc, to match the realloc that queues grow with. The text must not be empty, since
  // malloc(0) may return null and fail the check below, and the queue must hold no storage yet,
  // since its pointer is overwritten.
  connection->toClient.bytes = static_cast<char*>(std::malloc(bytes.size()));
  ASSERT_NE(connection->toClient.bytes, nullptr);
  std::memcpy(connection->toClient.bytes, bytes.data(), bytes.size());
  connection->toClient.length = static_cast<std::int32_t>(bytes.size());
  connection->toClient.capacity = static_cast<std::int32_t>(bytes.size());
}

// Reads by length, not to a terminator. After DestroyConnection the length survives but the
// pointer is null, so look at the queue before that.
std::string ClientQueue(const Connection& connection) {
  return std::string(connection.toClient.bytes,
                     static_cast<std::size_t>(connection.toClient.length));
}

std::string ServerQueue(const Connection& connection) {
  return std::string(connection.toServer.bytes,
                     static_cast<std::size_t>(connection.toServer.length));
}

// A connection record over one end of a loopback pair; the test keeps the
// other end as the peer. Everything is closed at the end.
struct PairedConnection {
  Connection connection;
  Socket peer = NoSocket;

  explicit PairedConnection(ConnectionMode mode, bool asServer = false) {
    InitConnection(&connection, mode, &testing::DefaultContext());
    Socket ours = NoSocket;
    EXPECT_TRUE(testing::ConnectedPair(&ours, &peer));
    (asServer ? connection.serverSocket : connection.clientSocket) = ours;
  }
  ~PairedConnection() {
    DestroyConnection(&connection);
    if (peer != NoSocket) {
      platform::CloseHandle(peer);
    }
  }
};

TEST(ConnectionTest, StartsEmptyInTheModeGiven) {
  for (ConnectionMode mode : {Fetch, Replay}) {
    // The accept loop may hand over storage that was never constructed.
    void* storage = std::malloc(sizeof(Connection));
    ASSERT_NE(storage, nullptr);
    std::memset(storage, 0xab, sizeof(Connection));
    auto* connection = static_cast<Connection*>(storage);
    InitConnection(connection, mode, &testing::DefaultContext());
    EXPECT_EQ(connection->mode, mode);
    EXPECT_EQ(connection->clientSocket, NoSocket);
    EXPECT_EQ(connection->serverSocket, NoSocket);
    EXPECT_EQ(connection->url, nullptr);
    EXPECT_EQ(connection->host, nullptr);
    EXPECT_EQ(connection->toClient.bytes, nullptr);
    EXPECT_EQ(connection->toClient.length, 0);
    EXPECT_EQ(connection->toServer.bytes, nullptr);
    EXPECT_EQ(connection->toServer.length, 0);
    EXPECT_EQ(connection->sentToClient, 0);
    EXPECT_EQ(connection->headerLength, 0);
    EXPECT_EQ(connection->port, 80);
    EXPECT_EQ(connection->keepAlive, 0);
    EXPECT_EQ(connection->use.offset, 0);
    EXPECT_EQ(connection->use.recording, nullptr);
    DestroyConnection(connection);
    connection->~Connection();
    std::free(storage);
  }
}

TEST(ConnectionTest, AppendsToTheServerQueueInOrderWithExactFit) {
  Connection connection;
  InitConnection(&connection, Fetch, &testing::DefaultContext());
  EXPECT_EQ(AppendToServer(&connection, "abc", 3), 1);
  EXPECT_EQ(connection.toServer.capacity, 3);
  EXPECT_EQ(AppendToServer(&connection, "defg", 4), 1);
  EXPECT_EQ(ServerQueue(connection), "abcdefg");
  EXPECT_EQ(connection.toServer.capacity, 7);
  EXPECT_EQ(AppendToServer(&connection, "", 0), 1);
  EXPECT_EQ(AppendToServer(&connection, "x", -1), 0);
  EXPECT_EQ(ServerQueue(connection), "abcdefg");
  DestroyConnection(&connection);
}

void* RefuseMemory(void*, std::size_t) {
  return nullptr;
}

TEST(ConnectionTest, FailedGrowthLeavesTheServerQueueAsItWas) {
  ProxyContext refusing;
  refusing.queueReallocate = RefuseMemory;
  Connection connection;
  InitConnection(&connection, Fetch, &refusing);
  EXPECT_EQ(AppendToServer(&connection, "abc", 3), 0);
  EXPECT_EQ(connection.toServer.bytes, nullptr);
  EXPECT_EQ(connection.toServer.length, 0);
  connection.toServer.reallocate = std::realloc;

  ASSERT_EQ(AppendToServer(&connection, "abc", 3), 1);
  char* before = connection.toServer.bytes;
  connection.toServer.reallocate = RefuseMemory;
  EXPECT_EQ(AppendToServer(&connection, "defg", 4), 0);
  connection.toServer.reallocate = std::realloc;
  EXPECT_EQ(connection.toServer.bytes, before);
  EXPECT_EQ(ServerQueue(connection), "abc");
  EXPECT_EQ(connection.toServer.capacity, 3);
  DestroyConnection(&connection);
}

TEST(ConnectionTest, SendsNothingWithoutBytesOrSocket) {
  PairedConnection paired(Fetch);
  EXPECT_EQ(SendToClient(&paired.connection), 0) << "empty queue";

  Connection unconnected;
  InitConnection(&unconnected, Fetch, &testing::DefaultContext());
  QueueForClient(&unconnected, "abc");
  EXPECT_EQ(SendToClient(&unconnected), 0) << "no client socket";
  EXPECT_EQ(ClientQueue(unconnected), "abc");
  EXPECT_EQ(AppendToServer(&unconnected, "abc", 3), 1);
  EXPECT_EQ(SendToServer(&unconnected), 0) << "no server socket";
  EXPECT_EQ(ServerQueue(unconnected), "abc");
  DestroyConnection(&unconnected);
}

TEST(ConnectionTest, SendsTheQueueAndCountsWhatWentToTheClient) {
  PairedConnection paired(Fetch);
  QueueForClient(&paired.connection, "hello");
  // Starts at 10 so that 10 + 5 = 15 shows the send adding to the count rather than setting it.
  paired.connection.sentToClient = 10;
  EXPECT_EQ(SendToClient(&paired.connection), 1);
  EXPECT_EQ(paired.connection.toClient.length, 0);
  EXPECT_EQ(paired.connection.sentToClient, 15);
  EXPECT_EQ(testing::ReceiveFor(paired.peer, 2000, 5), "hello");
}

TEST(ConnectionTest, KeepsTheUnsentRestOfAPartialSendAtTheFront) {
  PairedConnection paired(Fetch);
  ASSERT_TRUE(platform::SetSendBufferSize(paired.connection.clientSocket, 4096));
  ASSERT_TRUE(platform::SetReceiveBufferSize(paired.peer, 4096));
  const std::string queued = Pattern(4 << 20);
  QueueForClient(&paired.connection, queued);

  // The send never waits: it ends with only the part of the queue that the
  // small buffers took. The peer then takes a little of it and vanishes
  // with a reset.
  int result = SendToClient(&paired.connection);
  std::string received = testing::ReceiveFor(paired.peer, 10000, 1000);
  platform::AbortConnection(paired.peer);
  paired.peer = NoSocket;

  ASSERT_EQ(result, 1);
  std::int64_t sent = paired.connection.sentToClient;
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<std::int64_t>(queued.size()));
  EXPECT_GE(sent, static_cast<std::int64_t>(received.size()));
  EXPECT_EQ(received, queued.substr(0, received.size()));
  EXPECT_EQ(paired.connection.toClient.length, static_cast<std::int32_t>(queued.size() - sent));
  EXPECT_TRUE(ClientQueue(paired.connection) == queued.substr(static_cast<std::size_t>(sent)))
      << "the rest must stay in order";

  // The next send meets the reset: 0, and the queue stays as it is.
  std::int32_t left = paired.connection.toClient.length;
  EXPECT_EQ(SendToClient(&paired.connection), 0);
  EXPECT_EQ(paired.connection.toClient.length, left);
  EXPECT_EQ(paired.connection.sentToClient, sent);
}

TEST(ConnectionTest, SendsTheServerQueueWithoutCountingItForTheClient) {
  PairedConnection paired(Fetch, /*asServer=*/true);
  ASSERT_EQ(AppendToServer(&paired.connection, "GET / HTTP/1.0\r\n\r\n", 18), 1);
  EXPECT_EQ(SendToServer(&paired.connection), 1);
  EXPECT_EQ(paired.connection.toServer.length, 0);
  EXPECT_EQ(paired.connection.sentToClient, 0);
  EXPECT_EQ(testing::ReceiveFor(paired.peer, 2000, 18), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(SendToServer(&paired.connection), 0) << "nothing left to send";
}

TEST(ConnectionTest, ReplayDiscardsTheServerQueueAndSendsNothing) {
  // Replay gets a connected server socket here, so silence at the peer comes from the mode and not
  // from a missing socket.
  PairedConnection paired(Replay, /*asServer=*/true);
  ASSERT_EQ(AppendToServer(&paired.connection, "GET / HTTP/1.0\r\n\r\n", 18), 1);
  EXPECT_EQ(SendToServer(&paired.connection), 1);
  EXPECT_EQ(paired.connection.toServer.length, 0);
  EXPECT_EQ(testing::ReceiveFor(paired.peer, 200), "");
}

// The connection's end drains the client queue before the close. A request
// without a host stands for any that ends its connection with a page: the
// 400 page goes behind what was queued.
std::string NoHostPage() {
  return testing::Signed(
      testing::ErrorPage("400 Bad Request", "/x", "Unable to determine IP address", ""),
      testing::TestSigningKey);
}

void StartWithoutHost(Connection* connection) {
  connection->url = CopyText("/x");
  connection->responseOpen = true;
}

TEST(ConnectionTest, ADrainWithNobodyToSendToEndsAtOnce) {
  testing::ConnectionEnvironment environment;
  Connection connection;
  InitConnection(&connection, Fetch, &testing::DefaultContext());
  QueueForClient(&connection, "abc");
  StartWithoutHost(&connection);
  // The clock never moves: only an end that waits for nothing comes.
  testing::ServedConnection served(&connection, testing::ServeFrom::Resume);
  EXPECT_EQ(served.Join(), testing::Served::Closed);
  DestroyConnection(&connection);
}

TEST(ConnectionTest, ADrainDeliversALargeQueueToAReadingClient) {
  testing::ConnectionEnvironment environment;
  testing::TestConnection test(Fetch);
  ASSERT_TRUE(platform::SetSendBufferSize(test.connection.clientSocket, 4096));
  const std::string queued = Pattern(2 << 20);
  QueueForClient(&test.connection, queued);
  StartWithoutHost(&test.connection);
  testing::ServedConnection served(&test.connection, testing::ServeFrom::Resume);
  const std::string received = testing::ReceiveFor(test.client, 20000);
  EXPECT_EQ(served.Join(), testing::Served::Closed);
  EXPECT_EQ(test.connection.endReason, nullptr);
  EXPECT_TRUE(received == queued + NoHostPage()) << "received " << received.size() << " bytes";
}

TEST(ConnectionTest, ADrainGivesUpOnAClientThatStaysUnwritableForAWholeWait) {
  testing::ConnectionEnvironment environment;
  testing::TestConnection test(Fetch);
  Socket client = test.connection.clientSocket;
  ASSERT_TRUE(platform::SetSendBufferSize(client, 4096));
  ASSERT_TRUE(platform::SetReceiveBufferSize(test.client, 4096));
  // The connection is full before the drain begins: the peer reads nothing.
  const std::string filler(64 * 1024, 'f');
  std::size_t filled = 0;
  for (int sent;
       (sent = platform::Send(client, filler.data(), static_cast<int>(filler.size()))) > 0;) {
    filled += static_cast<std::size_t>(sent);
  }
  ASSERT_GT(filled, 0u);

  QueueForClient(&test.connection, "late");
  StartWithoutHost(&test.connection);
  test.context.writableWaitMilliseconds = 200;
  testing::ServedConnection served(&test.connection, testing::ServeFrom::Resume);
  served.Settle();
  served.Advance(199);
  EXPECT_FALSE(served.Ended()) << "given up on before the whole wait";
  served.Advance(2);
  EXPECT_EQ(served.Join(), testing::Served::Closed);
  ASSERT_NE(test.connection.endReason, nullptr);
  EXPECT_STREQ(test.connection.endReason, "client-closed");
  // The client, reading at last, finds only what was sent before: nothing
  // of the queue went out.
  EXPECT_EQ(testing::ReceiveFor(test.client, 5000), std::string(filled, 'f'));
}

TEST(ConnectionTest, KnowsTheReceiveErrorsThatEndAConnection) {
  for (int error : {ENETDOWN, ENETRESET, ECONNABORTED, ECONNRESET}) {
    EXPECT_TRUE(IsConnectionLost(error)) << error;
  }
  // Being an error is not enough: EPIPE and ETIMEDOUT do not count as lost, nor do 0 and the
  // retryable EAGAIN and EINTR.
  for (int error : {0, ENETUNREACH, EPIPE, EAGAIN, EINTR, ETIMEDOUT, EBADF, 10054}) {
    EXPECT_FALSE(IsConnectionLost(error)) << error;
  }
}

TEST(ConnectionTest, DestroyClosesAndFreesEverythingOnce) {
  Connection connection;
  InitConnection(&connection, Fetch, &testing::DefaultContext());
  Socket clientPeer = NoSocket;
  Socket serverPeer = NoSocket;
  ASSERT_TRUE(testing::ConnectedPair(&connection.clientSocket, &clientPeer));
  ASSERT_TRUE(testing::ConnectedPair(&connection.serverSocket, &serverPeer));
  QueueForClient(&connection, "abc");
  ASSERT_EQ(AppendToServer(&connection, "de", 2), 1);
  connection.url = CopyText("http://h/");
  connection.host = CopyText("h");

  DestroyConnection(&connection);
  EXPECT_EQ(connection.clientSocket, NoSocket);
  EXPECT_EQ(connection.serverSocket, NoSocket);
  EXPECT_EQ(connection.toClient.bytes, nullptr);
  EXPECT_EQ(connection.toServer.bytes, nullptr);
  EXPECT_EQ(connection.url, nullptr);
  EXPECT_EQ(connection.host, nullptr);
  EXPECT_EQ(connection.toClient.length, 3) << "the lengths keep their values";
  EXPECT_EQ(connection.toServer.length, 2);
  EXPECT_TRUE(testing::WaitForClose(clientPeer, 2000));
  EXPECT_TRUE(testing::WaitForClose(serverPeer, 2000));

  DestroyConnection(&connection);  // finds everything none
  EXPECT_EQ(connection.clientSocket, NoSocket);
  platform::CloseHandle(clientPeer);
  platform::CloseHandle(serverPeer);
}

}  // namespace
}  // namespace inetproxy
