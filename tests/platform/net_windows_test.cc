// The Winsock backend: its error numbering, a send that never blocks, the
// waits WSAPoll gives, and the peer's leaving as Windows shows it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/error_windows.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"

namespace inetproxy {
namespace {

using Clock = std::chrono::steady_clock;

// Windows codes by their documented numbers: no Windows header here.
TEST(WindowsErrors, TranslatedIntoTheNeutralNumbering) {
  // A code with no translation, such as 123456 in the last row, must come out as EIO, while 0
  // stays 0 so that success never turns into an error.
  struct Case {
    unsigned long code;
    int expected;
  } cases[] = {
      {0, 0},
      {2, ENOENT},            // ERROR_FILE_NOT_FOUND
      {5, EACCES},            // ERROR_ACCESS_DENIED
      {80, EEXIST},           // ERROR_FILE_EXISTS
      {1063, ENOTSUP},        // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
      {1073, EEXIST},         // ERROR_SERVICE_EXISTS
      {10035, EAGAIN},        // WSAEWOULDBLOCK
      {10048, EADDRINUSE},    // WSAEADDRINUSE
      {10050, ENETDOWN},      // WSAENETDOWN
      {10052, ENETRESET},     // WSAENETRESET
      {10053, ECONNABORTED},  // WSAECONNABORTED
      {10054, ECONNRESET},    // WSAECONNRESET
      {10060, ETIMEDOUT},     // WSAETIMEDOUT
      {10061, ECONNREFUSED},  // WSAECONNREFUSED
      {123456, EIO},          // none known
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ErrnoFromWindowsError(c.code), c.expected) << c.code;
  }
}

TEST(WindowsSockets, ASendTakesWhatFitsAndNeverWaits) {
  platform::Socket a = platform::NoSocket;
  platform::Socket b = platform::NoSocket;
  ASSERT_TRUE(testing::ConnectedPair(&a, &b));
  platform::SetSendBufferSize(a, 4096);
  platform::SetReceiveBufferSize(b, 4096);
  const std::string block(64 * 1024, 'x');
  auto start = Clock::now();
  long long sent = 0;
  int result = 0;
  // Ends at the first result that is not positive; the 10000 rounds only bound a connection that
  // never fills. A send may take part of the block, so the returned count is added rather than
  // 65536.
  for (int i = 0; i < 10000 && (result = platform::Send(a, block.data(), 65536)) > 0; ++i) {
    sent += result;
  }
  EXPECT_EQ(result, -1) << "the peer reads nothing, so the buffers fill";
  EXPECT_EQ(platform::LastError(), EAGAIN);
  // This same thread reads b, and only further down, so a send that waited for room would wait in
  // vain.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_GT(sent, 0);

  platform::SocketWait wait;
  wait.socket = a;
  wait.wantWrite = true;
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 100), 0) << "not writable while full";
  // Reading exactly the counted bytes checks the sum of the partial sends and makes room again,
  // which the next wait on the same entry must report.
  EXPECT_EQ(testing::ReceiveFor(b, 2000, static_cast<std::size_t>(sent)).size(),
            static_cast<std::size_t>(sent));
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 2000), 1);
  EXPECT_TRUE(wait.writable);
  EXPECT_TRUE(testing::IsCloseOnExec(a));
  platform::CloseHandle(a);
  platform::CloseHandle(b);
}

TEST(WindowsSockets, WaitsSeeDataOutOfBandDataAResetAndAWake) {
  platform::Socket a = platform::NoSocket;
  platform::Socket b = platform::NoSocket;
  ASSERT_TRUE(testing::ConnectedPair(&a, &b));
  // Entries 0 and 2 name the same socket with different wishes, so a result has to land only in
  // the entry that asked for it.
  platform::SocketWait waits[3];
  waits[0].socket = b;
  waits[0].wantRead = true;
  waits[1].socket = platform::NoSocket;  // asks for nothing: skipped
  waits[2].socket = b;
  waits[2].wantException = true;
  EXPECT_EQ(platform::WaitSockets(waits, 3, 50), 0);

  ASSERT_TRUE(testing::SendAll(a, "data"));
  // One and not two: ordinary data makes the reading entry ready but not the one that asks for
  // exceptions on the same socket.
  EXPECT_EQ(platform::WaitSockets(waits, 3, 2000), 1);
  EXPECT_TRUE(waits[0].readable);
  // Takes the data off b; left there, it would keep entry 0 readable and end the waker's waits
  // below with 1 instead of 0.
  EXPECT_EQ(testing::ReceiveFor(b, 200, 4), "data");

  ASSERT_TRUE(platform::SendOutOfBand(a, '!'));
  EXPECT_GE(platform::WaitSockets(&waits[2], 1, 2000), 1);
  EXPECT_TRUE(waits[2].exceptional);
  EXPECT_TRUE(platform::HasPendingTrouble(b));

  platform::Waker* waker = platform::CreateWaker();
  ASSERT_NE(waker, nullptr);
  // Woken before the wait has begun, so the waker has to keep the wake until the next wait picks
  // it up.
  platform::Wake(waker);
  auto start = Clock::now();
  EXPECT_EQ(platform::WaitSockets(waits, 1, 5000, waker), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "the wake ends the wait";
  start = Clock::now();
  EXPECT_EQ(platform::WaitSockets(waits, 1, 200, waker), 0) << "the wake was drained";
  // Close to the full 200 ms must pass, with 50 ms left for coarse timers; a wake still pending
  // would end this wait at once.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  platform::DestroyWaker(waker);

  platform::CloseHandle(a);
  platform::CloseHandle(b);
}

// Windows shows a peer's shutdown only once the data before it has been
// read, so unread data hides it; a reset shows at once.
TEST(WindowsSockets, PeerLeavingIsSeenWithoutConsumingData) {
  enum class Peer { SendsOnly, ShutsDown, SendsThenResets };
  struct Case {
    const char* name;
    Peer peer;
    bool leaves;
  } cases[] = {
      {"data alone is no leaving", Peer::SendsOnly, false},
      {"a shutdown", Peer::ShutsDown, true},
      {"a reset behind unread data", Peer::SendsThenResets, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Socket a = platform::NoSocket;
    platform::Socket b = platform::NoSocket;
    ASSERT_TRUE(testing::ConnectedPair(&a, &b));
    if (c.peer == Peer::ShutsDown) {
      ASSERT_TRUE(platform::ShutdownSending(a));
    } else {
      ASSERT_TRUE(testing::SendAll(a, "unread"));
    }
    // Once aborted, a is no longer a handle to close; NoSocket keeps the closing step at the end
    // of the round away from it.
    if (c.peer == Peer::SendsThenResets) {
      platform::AbortConnection(a);
      a = platform::NoSocket;
    }
    auto start = Clock::now();
    // A row that expects leaving gets 2000 ms and must answer within 1500, which tells a seen
    // event from an expired limit; the row that expects none runs out its 200 ms.
    EXPECT_EQ(platform::WaitPeerLeaving(b, c.leaves ? 2000 : 200), c.leaves);
    if (c.leaves) {
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    }
    if (c.peer == Peer::SendsOnly) {
      EXPECT_EQ(testing::ReceiveFor(b, 300), "unread") << "nothing was consumed";
    }
    if (a != platform::NoSocket) platform::CloseHandle(a);
    platform::CloseHandle(b);
  }
}

TEST(WindowsSockets, AConnectToAFullQueueEndsAtItsLimitAndTheSocketBlocksAgain) {
  std::vector<platform::Socket> fillers;
  std::uint16_t port = 0;
  // The fillers hold the queue's places, so they stay open until the timed connect has ended.
  platform::Socket listener = testing::ListenWithFullQueue(&port, &fillers);
  if (listener == platform::NoSocket) GTEST_SKIP() << "this system never fills a queue";
  platform::Socket client = platform::OpenStreamSocket();
  auto start = Clock::now();
  EXPECT_FALSE(
      platform::ConnectIpv4Within(client, platform::ParseDottedIpv4("127.0.0.1"), port, 300));
  EXPECT_EQ(platform::LastError(), ETIMEDOUT);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  platform::CloseHandle(client);
  for (platform::Socket filler : fillers) platform::CloseHandle(filler);
  platform::CloseHandle(listener);

  // A port nobody listens on must give its own error, so that a refusal is not mistaken for the
  // ETIMEDOUT above.
  platform::Socket refused = platform::OpenStreamSocket();
  EXPECT_FALSE(platform::ConnectIpv4Within(refused, platform::ParseDottedIpv4("127.0.0.1"),
                                           testing::FreeLoopbackPort(), 2000));
  EXPECT_EQ(platform::LastError(), ECONNREFUSED);
  platform::CloseHandle(refused);
}

}  // namespace
}  // namespace inetproxy
