/*
 * Drives the socket wrappers over real loopback connections and checks their results, last errors
 * and timing. One group covers waiting for readiness: time limits, out-of-band data, resets, high
 * descriptors, wakers and interrupted waits. The next covers sending, receiving, binding,
 * connecting and descriptor flags, and the last covers reading and formatting dotted addresses.
 * Many tests take a connected pair, act on one end, then wait on the other until the effect has
 * arrived before checking it, because even loopback delivery is not instantaneous. Elapsed time
 * tells a wait that ended early from one that ran to its limit.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/testing/signals.h"
#include "platform/thread.h"

namespace inetproxy {
namespace {

using platform::CloseHandle;
using platform::NoSocket;
using platform::Socket;
using platform::SocketWait;
using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a result of 200 means at least 200 ms have passed. The
// steady clock is not moved by changes to the system time.
long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A constructor cannot use ASSERT, so a failed connection marks the test as failed but its body
// still runs. A test that closes or aborts an end itself also sets that field to NoSocket, so the
// old descriptor number is not used again.
struct Pair : testing::LoopbackPair {
  Pair() { EXPECT_TRUE(connected); }
};

// Asks for exceptional conditions as well, so a test can check that plain data, a close or a reset
// is reported as readable and not as exceptional.
SocketWait ReadWait(Socket socket) {
  SocketWait wait;
  wait.socket = socket;
  wait.wantRead = true;
  wait.wantException = true;
  return wait;
}

SocketWait WriteWait(Socket socket) {
  SocketWait wait;
  wait.socket = socket;
  wait.wantWrite = true;
  return wait;
}

TEST(WaitSockets, QuietSocketTimesOutAfterTheLimitThenReportsArrivingData) {
  Pair pair;
  SocketWait wait = ReadWait(pair.b);
  auto start = Clock::now();
  // Zero means that the limit passed with no entry ready. The upper bound below is loose so that a
  // busy machine does not fail the test.
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 200), 0);
  long long waited = MillisecondsSince(start);
  EXPECT_GE(waited, 200);
  EXPECT_LT(waited, 3000);
  EXPECT_FALSE(wait.readable || wait.writable || wait.exceptional);

  ASSERT_TRUE(testing::SendAll(pair.a, "hello"));
  // The entry from the timed-out wait is used again as it stands: its requests must have survived
  // the first call.
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_TRUE(wait.readable);
  EXPECT_FALSE(wait.exceptional);
  char buffer[16];
  EXPECT_EQ(platform::Receive(pair.b, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST(WaitSockets, ReportsEachEntryOfSeveralAndSkipsEntriesThatAskNothing) {
  Pair first;
  Pair second;
  ASSERT_TRUE(testing::SendAll(second.a, "x"));
  // Two of the four count as ready: second.b has a byte to read and first.a has room to send.
  // first.b has received nothing, and its presence must not hold up the others.
  SocketWait waits[4] = {ReadWait(first.b), ReadWait(second.b), WriteWait(first.a), {}};
  waits[3].socket = NoSocket;  // asks for nothing: ignored
  EXPECT_EQ(platform::WaitSockets(waits, 4, 5000), 2);
  EXPECT_FALSE(waits[0].readable);
  EXPECT_TRUE(waits[1].readable);
  EXPECT_TRUE(waits[2].writable);
  EXPECT_FALSE(waits[2].readable);
  EXPECT_FALSE(waits[3].readable || waits[3].writable || waits[3].exceptional);
}

TEST(WaitSockets, WritableUntilTheSendBufferFillsAndAgainOnceThePeerReads) {
  Pair pair;
  // Small buffers at both ends let the connection fill after little data, well before the loop's
  // cap of 10000 chunks of 1024 bytes.
  ASSERT_TRUE(platform::SetSendBufferSize(pair.a, 4096));
  ASSERT_TRUE(platform::SetReceiveBufferSize(pair.b, 4096));
  const std::string chunk(1024, 'f');
  std::size_t sent = 0;
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i) {
    SocketWait wait = WriteWait(pair.a);
    int ready = platform::WaitSockets(&wait, 1, 100);
    ASSERT_GE(ready, 0);
    // A full 100 ms without becoming writable is taken as a full connection. A shorter pause might
    // only mean that the kernel was still moving bytes to the peer.
    if (ready == 0) {
      full = true;
      break;
    }
    ASSERT_TRUE(wait.writable);
    int count = platform::Send(pair.a, chunk.data(), static_cast<int>(chunk.size()));
    ASSERT_GT(count, 0);
    // A send may take less than the whole chunk, so the sum counts what was really accepted; the
    // drain below must return exactly that many bytes.
    sent += static_cast<std::size_t>(count);
  }
  ASSERT_TRUE(full) << "the socket never stopped being writable";

  std::string received = testing::ReceiveFor(pair.b, 2000, sent);
  EXPECT_EQ(received.size(), sent);
  SocketWait wait = WriteWait(pair.a);
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_TRUE(wait.writable);
}

TEST(WaitSockets, OutOfBandDataIsExceptionalAndPendingTrouble) {
  Pair pair;
  EXPECT_FALSE(platform::HasPendingTrouble(pair.b));
  SocketWait quiet;
  quiet.socket = pair.b;
  quiet.wantException = true;
  // This first wait shows that a healthy, quiet connection is not exceptional, so the later result
  // must come from the out-of-band byte.
  EXPECT_EQ(platform::WaitSockets(&quiet, 1, 50), 0);

  ASSERT_TRUE(platform::SendOutOfBand(pair.a, '!'));
  SocketWait wait;
  wait.socket = pair.b;
  wait.wantException = true;
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_TRUE(wait.exceptional);
  // Readability was not asked for, so its flag has to stay false whatever the socket holds.
  EXPECT_FALSE(wait.readable);
  EXPECT_TRUE(platform::HasPendingTrouble(pair.b));
}

TEST(WaitSockets, ResetPeerMakesTheSocketReadableAndTheReceiveFailWithConnectionReset) {
  Pair pair;
  platform::AbortConnection(pair.a);
  pair.a = NoSocket;
  SocketWait wait = ReadWait(pair.b);
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_TRUE(wait.readable);
  EXPECT_FALSE(wait.exceptional);
  EXPECT_TRUE(platform::HasPendingTrouble(pair.b));

  // A reset socket counts as writable too, since a send on it would fail at once instead of
  // blocking.
  SocketWait write = WriteWait(pair.b);
  EXPECT_EQ(platform::WaitSockets(&write, 1, 5000), 1);
  EXPECT_TRUE(write.writable);

  char buffer[16];
  // The receive comes last because it uses up the socket's pending error. Getting ECONNRESET here
  // also shows that both waits and HasPendingTrouble left that error in place.
  EXPECT_EQ(platform::Receive(pair.b, buffer, sizeof buffer), -1);
  EXPECT_EQ(platform::LastError(), ECONNRESET);
}

TEST(WaitSockets, OrderlyCloseMakesTheSocketReadableWithEndOfStream) {
  Pair pair;
  CloseHandle(pair.a);
  pair.a = NoSocket;
  SocketWait wait = ReadWait(pair.b);
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_TRUE(wait.readable);
  char buffer[16];
  // Zero is the end of the stream, as opposed to the -1 that a reset gives.
  EXPECT_EQ(platform::Receive(pair.b, buffer, sizeof buffer), 0);
}

TEST(WaitSockets, ErrorOnASocketWatchedOnlyForOutOfBandDataDoesNotEndTheWait) {
  // select reports nothing for such a socket; the wait lasts its time limit.
  Pair pair;
  platform::AbortConnection(pair.a);
  pair.a = NoSocket;
  // Waits until the reset has reached this end. Without this step the timed wait below could run
  // to its limit merely because nothing had arrived yet.
  SocketWait arrived = ReadWait(pair.b);
  ASSERT_EQ(platform::WaitSockets(&arrived, 1, 5000), 1);
  ASSERT_TRUE(platform::HasPendingTrouble(pair.b));
  SocketWait wait;
  wait.socket = pair.b;
  wait.wantException = true;
  auto start = Clock::now();
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 200), 0);
  EXPECT_GE(MillisecondsSince(start), 200);
}

TEST(WaitSockets, BadDescriptorsMakeTheWaitFail) {
  Socket closed = platform::OpenStreamSocket();
  ASSERT_NE(closed, NoSocket);
  // The number was valid a moment ago and now names no open descriptor, which is the state this
  // test needs. Opening anything before the wait could hand the same number out again.
  CloseHandle(closed);
  SocketWait wait = ReadWait(closed);
  // Cleared so that the EBADF seen afterwards can only come from this wait.
  platform::SetLastError(0);
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 1000), -1);
  EXPECT_EQ(platform::LastError(), EBADF);

  // NoSocket is an error here because the entry asks for something; an entry with NoSocket that
  // asks for nothing is skipped instead.
  SocketWait none = ReadWait(NoSocket);
  platform::SetLastError(0);
  EXPECT_EQ(platform::WaitSockets(&none, 1, 1000), -1);
  EXPECT_EQ(platform::LastError(), EBADF);
}

TEST(WaitSockets, DescriptorAbove1023Works) {
  Pair pair;
  // select's descriptor set ends at 1023, so 1500 is out of its reach. The duplicate refers to the
  // same connection as pair.b, so what pair.a sends can be read through it.
  Socket high = testing::DuplicateAbove(pair.b, 1500);
  ASSERT_NE(high, NoSocket);
  ASSERT_GE(high, 1500);
  // Several high entries, as a busy proxy would have.
  Socket higher = testing::DuplicateAbove(pair.a, 2100);
  ASSERT_NE(higher, NoSocket);
  ASSERT_TRUE(testing::SendAll(pair.a, "over select's limit"));
  SocketWait waits[2] = {ReadWait(high), WriteWait(higher)};
  EXPECT_EQ(platform::WaitSockets(waits, 2, 5000), 2);
  EXPECT_TRUE(waits[0].readable);
  EXPECT_TRUE(waits[1].writable);
  EXPECT_EQ(testing::ReceiveUntil(high, "limit", 5000), "over select's limit");
  CloseHandle(high);
  CloseHandle(higher);
}

TEST(WaitSockets, WakerEndsAWaitEarlyAndIsDrainedByIt) {
  Pair pair;
  platform::Waker* waker = platform::CreateWaker();
  ASSERT_NE(waker, nullptr);

  // The wake comes about 100 ms into a wait of 30 seconds, so ending in under 10 seconds can only
  // be the waker's doing.
  std::thread waking([waker] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::Wake(waker);
  });
  SocketWait wait = ReadWait(pair.b);
  auto start = Clock::now();
  // A wake returns 0, just as a timeout does, because the count covers ready sockets only. The
  // caller has to tell the two apart by other means, here by the time taken.
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 30000, waker), 0);
  EXPECT_LT(MillisecondsSince(start), 10000);
  waking.join();

  // A wake that comes before the wait ends the next wait at once ...
  platform::Wake(waker);
  platform::Wake(waker);
  start = Clock::now();
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 30000, waker), 0);
  EXPECT_LT(MillisecondsSince(start), 10000);
  // ... and that wait used it up, however many wakes came before.
  start = Clock::now();
  // Had one of the two wakes been left over, this wait would end at once instead of lasting its
  // 100 ms.
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 100, waker), 0);
  EXPECT_GE(MillisecondsSince(start), 100);

  // Ready sockets are still reported with a waker that nobody woke.
  ASSERT_TRUE(testing::SendAll(pair.a, "x"));
  EXPECT_EQ(platform::WaitSockets(&wait, 1, 5000, waker), 1);
  EXPECT_TRUE(wait.readable);
  // Destroyed only after the waking thread has been joined and the last wait has returned, so
  // nothing can still be using it.
  platform::DestroyWaker(waker);
}

TEST(WaitSockets, InterruptedWaitsAndReceivesResumeWithTheRemainingTime) {
  Pair pair;
  testing::Interrupter* interrupter = testing::StartInterrupting(10);
  ASSERT_NE(interrupter, nullptr);
  SocketWait wait = ReadWait(pair.b);
  auto start = Clock::now();
  int ready = platform::WaitSockets(&wait, 1, 300);
  long long waited = MillisecondsSince(start);

  // Sends only after 200 ms, so the receive below is blocked while interruptions keep coming. A
  // receive that did not resume would return -1 instead of the 4 bytes of "late".
  std::thread sender([&pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testing::SendAll(pair.a, "late");
  });
  char buffer[16];
  int received = platform::Receive(pair.b, buffer, sizeof buffer);
  sender.join();
  int interruptions = testing::StopInterrupting(interrupter);

  EXPECT_EQ(ready, 0);
  EXPECT_GE(waited, 300);
  // A wait that began its 300 ms afresh after each interruption would overrun this bound, and one
  // that gave up at the first would miss the lower bound.
  EXPECT_LT(waited, 3000);
  EXPECT_EQ(received, 4);
  // Guards against an empty success: with few or no interruptions the checks above would prove
  // nothing.
  EXPECT_GT(interruptions, 5);
}

// A receive that must not wait: nothing there is EAGAIN at once, what has
// arrived is taken, and the peer's close is the end of the stream; the
// socket still blocks for an ordinary receive afterwards.
TEST(Sockets, ReceiveNowTakesWhatArrivedAndNeverWaits) {
  Pair pair;
  char buffer[16];
  auto start = Clock::now();
  EXPECT_EQ(platform::ReceiveNow(pair.b, buffer, sizeof buffer), -1);
  EXPECT_EQ(platform::LastError(), EAGAIN);
  EXPECT_LT(MillisecondsSince(start), 1000);

  ASSERT_EQ(platform::Send(pair.a, "GET", 3), 3);
  SocketWait wait = ReadWait(pair.b);
  ASSERT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_EQ(platform::ReceiveNow(pair.b, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "GET");

  // The byte is sent after 50 ms, so the receive below has to block for it. Had ReceiveNow left
  // the socket non-blocking, that receive would return -1 at once.
  std::thread late([&] {
    platform::SleepMilliseconds(50);
    platform::Send(pair.a, "x", 1);
  });
  EXPECT_EQ(platform::Receive(pair.b, buffer, sizeof buffer), 1) << "a plain receive still waits";
  late.join();

  CloseHandle(pair.a);
  pair.a = NoSocket;
  wait = ReadWait(pair.b);
  ASSERT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_EQ(platform::ReceiveNow(pair.b, buffer, sizeof buffer), 0);
}

// What sends took stays unacknowledged while the peer's system has no room
// for it, also once the peer has reset the connection; once the peer has
// read it all, none is.
TEST(Sockets, UnacknowledgedBytesAreThoseThePeerHasNotTaken) {
  Pair pair;
  EXPECT_EQ(platform::UnacknowledgedBytes(pair.a), 0);
  ASSERT_TRUE(platform::SetReceiveBufferSize(pair.b, 4096));
  // One mebibyte a send, against a peer that reads nothing and has a small receive buffer, so the
  // bytes soon pile up on the sending side.
  const std::string data(1 << 20, 'u');
  std::size_t sent = 0;
  for (int i = 0; i < 50; ++i) {
    int count = platform::Send(pair.a, data.data(), static_cast<int>(data.size()));
    // Once there is no room a send may take nothing; such results are skipped and do not end the
    // loop. The pauses let the kernel pass on what it can, so the figure read afterwards has
    // settled.
    if (count > 0) sent += static_cast<std::size_t>(count);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(sent, 0u);
  std::int64_t waiting = platform::UnacknowledgedBytes(pair.a);
  EXPECT_GT(waiting, 0);
  // Less than the sum is normal: bytes that the peer's kernel has accepted are acknowledged even
  // though pair.b never reads them.
  EXPECT_LE(waiting, static_cast<std::int64_t>(sent));

  Pair drained;
  ASSERT_EQ(platform::Send(drained.a, "abc", 3), 3);
  EXPECT_EQ(testing::ReceiveFor(drained.b, 5000, 3), "abc");
  auto start = Clock::now();
  // The acknowledgement may arrive a little after the peer has read the data, so the count is
  // polled for up to 5 seconds.
  while (platform::UnacknowledgedBytes(drained.a) != 0 && MillisecondsSince(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(platform::UnacknowledgedBytes(drained.a), 0);

  // The peer leaves with bytes unread: a reset, after which those waiting
  // are still told.
  platform::AbortConnection(pair.b);
  pair.b = NoSocket;
  SocketWait wait = ReadWait(pair.a);
  ASSERT_EQ(platform::WaitSockets(&wait, 1, 5000), 1);
  EXPECT_EQ(platform::UnacknowledgedBytes(pair.a), waiting);
  EXPECT_EQ(platform::UnacknowledgedBytes(NoSocket), 0);
}

TEST(Sockets, SendToAClosedPeerFailsWithoutSignal) {
  // Without MSG_NOSIGNAL the first failing send would end this process.
  Pair pair;
  CloseHandle(pair.b);
  pair.b = NoSocket;
  const std::string data(4096, 'p');
  int result = 0;
  // The first send can still succeed, because the peer answers with a reset only after data
  // reaches it. Up to 100 tries, 10 ms apart, give that reset about a second to arrive.
  for (int i = 0; i < 100 && result >= 0; ++i) {
    result = platform::Send(pair.a, data.data(), static_cast<int>(data.size()));
    if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, -1);
  // Read before the expectation prints or calls anything that might change it. Which of the two
  // errors comes first depends on how the close and the reset were seen.
  int error = platform::LastError();
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST(Sockets, EveryCreatedDescriptorIsCloseOnExec) {
  std::vector<Socket> before = testing::OpenDescriptors();
  Socket listener = platform::OpenStreamSocket();
  ASSERT_NE(listener, NoSocket);
  ASSERT_TRUE(platform::BindLoopback(listener, 0));
  ASSERT_TRUE(platform::Listen(listener, 16));
  Socket client = platform::OpenStreamSocket();
  ASSERT_NE(client, NoSocket);
  // One thread can connect and then accept, because the kernel completes the connection into the
  // listener's backlog without waiting for Accept.
  ASSERT_TRUE(platform::ConnectIpv4(client, platform::ParseDottedIpv4("127.0.0.1"),
                                    platform::LocalPort(listener)));
  Socket accepted = platform::Accept(listener);
  ASSERT_NE(accepted, NoSocket);
  platform::Waker* waker = platform::CreateWaker();
  ASSERT_NE(waker, nullptr);

  std::vector<Socket> after = testing::OpenDescriptors();
  std::vector<Socket> created;
  // Needs both lists in ascending order, so it relies on OpenDescriptors returning them sorted.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(created));
  // The listener, the client, the accepted socket and one for the waker. A waker that held two
  // descriptors would fail here.
  EXPECT_EQ(created.size(), 4u);
  for (Socket fd : created) EXPECT_TRUE(testing::IsCloseOnExec(fd)) << "descriptor " << fd;

  platform::DestroyWaker(waker);
  CloseHandle(accepted);
  CloseHandle(client);
  CloseHandle(listener);
}

TEST(Sockets, ListenBindConnectAndTheirFailures) {
  Socket first = platform::OpenStreamSocket();
  ASSERT_NE(first, NoSocket);
  ASSERT_TRUE(platform::SetReuseAddress(first));
  ASSERT_TRUE(platform::BindLoopback(first, 0));
  // The proxy asks for the largest backlog; the kernel caps it.
  EXPECT_TRUE(platform::Listen(first, 2147483647));
  std::uint16_t port = platform::LocalPort(first);
  EXPECT_NE(port, 0);

  Socket second = platform::OpenStreamSocket();
  ASSERT_NE(second, NoSocket);
  // The second socket did not ask for address reuse and the first is still listening, so the port
  // is refused.
  EXPECT_FALSE(platform::BindLoopback(second, port));
  EXPECT_EQ(platform::LastError(), EADDRINUSE);
  CloseHandle(second);

  Socket client = platform::OpenStreamSocket();
  std::uint16_t closedPort = testing::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  EXPECT_FALSE(platform::ConnectIpv4(client, platform::ParseDottedIpv4("127.0.0.1"), closedPort));
  EXPECT_EQ(platform::LastError(), ECONNREFUSED);
  CloseHandle(client);
  CloseHandle(first);
}

TEST(Sockets, BindIpv4TakesTheAddressInHostOrderAndAcceptTellsThePeer) {
  // A listener on 127.0.0.2 alone: reached there, not on 127.0.0.1's same
  // port; each client's source address comes out of Accept in host order.
  Socket listener = platform::OpenStreamSocket();
  ASSERT_NE(listener, NoSocket);
  ASSERT_TRUE(platform::BindIpv4(listener, 0x7f000002, 0));
  ASSERT_TRUE(platform::Listen(listener, 16));
  std::uint16_t port = platform::LocalPort(listener);
  ASSERT_NE(port, 0);

  Socket elsewhere = platform::OpenStreamSocket();
  EXPECT_FALSE(platform::ConnectIpv4(elsewhere, platform::ParseDottedIpv4("127.0.0.1"), port));
  EXPECT_EQ(platform::LastError(), ECONNREFUSED);
  CloseHandle(elsewhere);

  for (std::uint32_t source : {0x7f000003u, 0x7f000002u}) {
    Socket client = platform::OpenStreamSocket();
    ASSERT_TRUE(platform::BindIpv4(client, source, 0));
    ASSERT_TRUE(platform::ConnectIpv4(client, platform::ParseDottedIpv4("127.0.0.2"), port));
    platform::SocketAddress peer;
    Socket accepted = platform::Accept(listener, &peer);
    ASSERT_NE(accepted, NoSocket);
    EXPECT_EQ(peer.address, platform::IpAddress::Ipv4(source));
    CloseHandle(accepted);
    CloseHandle(client);
  }
  // Address 0 is every local address.
  Socket any = platform::OpenStreamSocket();
  ASSERT_TRUE(platform::BindIpv4(any, 0, 0));
  ASSERT_TRUE(platform::Listen(any, 16));
  for (const char* address : {"127.0.0.1", "127.0.0.4"}) {
    Socket client = platform::OpenStreamSocket();
    EXPECT_TRUE(
        platform::ConnectIpv4(client, platform::ParseDottedIpv4(address), platform::LocalPort(any)))
        << address;
    CloseHandle(client);
  }
  CloseHandle(any);
  CloseHandle(listener);
}

// A connect with a time limit: done or refused as the blocking connect
// would be, given up with ETIMEDOUT on a peer that never answers (a full
// accept queue drops the SYNs), and blocking again afterwards in every case.
TEST(Sockets, ConnectWithinATimeLimit) {
  std::uint16_t listeningPort = 0;
  Socket listener = testing::ListenLoopback(&listeningPort);
  ASSERT_NE(listener, NoSocket);
  std::uint16_t stalledPort = 0;
  // These connections occupy the stalled listener's queue. They must stay open until all cases
  // have run, or room in the queue would let a connect succeed.
  std::vector<Socket> fillers;
  Socket stalled = testing::ListenWithFullQueue(&stalledPort, &fillers);
  ASSERT_NE(stalled, NoSocket);
  std::uint16_t closedPort = testing::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);

  // The time taken must lie from atLeastMs up to but not including belowMs. For the full queue
  // with a 300 ms limit that is 300 to 1299 ms: not given up early, nor long after the limit. A
  // limit of -1 means none, and 0 means no waiting.
  struct Case {
    const char* name;
    std::uint16_t port;
    int limitMs;
    bool connected;
    int error;  // when not connected
    long long atLeastMs;
    long long belowMs;
  };
  const Case cases[] = {
      {"listening peer", listeningPort, 2000, true, 0, 0, 1000},
      {"listening peer, no limit", listeningPort, -1, true, 0, 0, 1000},
      {"nobody listens", closedPort, 2000, false, ECONNREFUSED, 0, 1000},
      {"full accept queue", stalledPort, 300, false, ETIMEDOUT, 300, 1300},
      {"full accept queue, no time at all", stalledPort, 0, false, ETIMEDOUT, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket client = platform::OpenStreamSocket();
    ASSERT_NE(client, NoSocket);
    auto start = Clock::now();
    bool connected = platform::ConnectIpv4Within(client, platform::ParseDottedIpv4("127.0.0.1"),
                                                 c.port, c.limitMs);
    // Saved at once, since the calls that follow may overwrite the last error.
    int error = platform::LastError();
    long long took = MillisecondsSince(start);
    EXPECT_EQ(connected, c.connected);
    // A successful call need not reset the last error, so it is compared only after a failure.
    if (!c.connected) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.belowMs);
    EXPECT_TRUE(testing::IsBlocking(client));
    CloseHandle(client);
  }
  for (Socket filler : fillers) CloseHandle(filler);
  CloseHandle(stalled);
  CloseHandle(listener);
}

// The wait for a peer's departure: every way of leaving ends it at once,
// data alone does not (and stays to be received), a quiet peer lets it run
// to its limit.
TEST(Sockets, WaitPeerLeavingSeesEveryWayOfLeavingButNotData) {
  enum class Peer { Quiet, SendsData, Closes, ShutsDownSending, Resets, ClosesDuringTheWait };
  struct Case {
    const char* name;
    Peer peer;
    bool left;
  };
  const Case cases[] = {
      {"quiet", Peer::Quiet, false},
      {"sends data", Peer::SendsData, false},
      {"closes", Peer::Closes, true},
      {"shuts down its sending side", Peer::ShutsDownSending, true},
      {"resets", Peer::Resets, true},
      {"closes while the wait runs", Peer::ClosesDuringTheWait, true},
  };
  constexpr int LimitMs = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::thread peer;
    switch (c.peer) {
      case Peer::Quiet:
        break;
      case Peer::SendsData:
        ASSERT_TRUE(testing::SendAll(pair.a, "data"));
        break;
      case Peer::Closes:
        CloseHandle(pair.a);
        pair.a = NoSocket;
        break;
      case Peer::ShutsDownSending:
        // Only the sending direction ends, so pair.a could still receive; this counts as leaving
        // all the same.
        ASSERT_TRUE(testing::ShutdownSending(pair.a));
        break;
      case Peer::Resets:
        platform::AbortConnection(pair.a);
        pair.a = NoSocket;
        break;
      case Peer::ClosesDuringTheWait:
        peer = std::thread([&pair] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          // Shuts down instead of closing, so pair.a keeps its descriptor and this thread does not
          // write to the field while the main thread works with the pair.
          platform::ShutdownBoth(pair.a);
        });
        break;
    }
    auto start = Clock::now();
    bool left = platform::WaitPeerLeaving(pair.b, LimitMs);
    long long took = MillisecondsSince(start);
    // Just one case starts the thread. It has to be joined before the pair goes away, and
    // destroying a joinable std::thread would end the process.
    if (peer.joinable()) peer.join();
    EXPECT_EQ(left, c.left);
    if (c.left) {
      EXPECT_LT(took, LimitMs);
    } else {
      EXPECT_GE(took, LimitMs);
    }
    if (c.peer == Peer::SendsData) {
      char buffer[16];
      // All 4 bytes must come back, so the wait may look at the data but not consume it.
      EXPECT_EQ(platform::Receive(pair.b, buffer, sizeof buffer), 4) << "the data is still there";
    }
  }
  // No socket at all counts as a peer that has already left, so a caller does not wait for one.
  EXPECT_TRUE(platform::WaitPeerLeaving(NoSocket, LimitMs));
}

TEST(Sockets, CloseKeepsTheErrorThatTheCallerIsAboutToReport) {
  // Set to a value that neither call would produce itself, then read back after both have been
  // given NoSocket.
  platform::SetLastError(EADDRINUSE);
  CloseHandle(NoSocket);
  platform::ShutdownBoth(NoSocket);
  EXPECT_EQ(platform::LastError(), EADDRINUSE);
}

TEST(Addresses, DottedTextIsReadAsInetAddrReadsIt) {
  struct Case {
    const char* text;
    const char* formatted;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"1.2.3", "1.2.0.3"},      // the last part fills the lower 16 bits
      {"1.2", "1.0.0.2"},        // ... or the lower 24 bits
      {"16909060", "1.2.3.4"},   // one 32-bit number
      {"0x7f.1", "127.0.0.1"},   // hexadecimal parts
      {"010.0.0.1", "8.0.0.1"},  // octal parts
      {"256.1.1.1", "255.255.255.255"},
      {"1.2.3.4.5", "255.255.255.255"},
      {"8080", "0.0.31.144"},
      {"1a.2.3.4", "255.255.255.255"},
      {"", "255.255.255.255"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FormatDottedIpv4(platform::ParseDottedIpv4(c.text)), c.formatted)
        << "text \"" << c.text << "\"";
  }
}

TEST(Addresses, LookupAndFormattingFromManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop variable changes while threads run; the counter
    // is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<platform::IpAddress> addresses;
        if (!platform::LookupAddresses("localhost", &addresses) || !addresses[0].IsLoopback()) {
          ++failures;
        }
        std::string text = "10." + std::to_string(t) + ".0." + std::to_string(i);
        if (platform::FormatDottedIpv4(platform::ParseDottedIpv4(text.c_str())) != text) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace inetproxy
