// The poller on real loopback connections: readiness as level-triggered
// reports with their tags, hang-ups and resets as readiness, interest
// changes, removal, and the waker.
#include "platform/poller.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"

namespace inetproxy {
namespace {

using platform::CloseHandle;
using platform::NoInterest;
using platform::NoSocket;
using platform::Poller;
using platform::PollEvent;
using platform::ReadInterest;
using platform::Socket;
using platform::WriteInterest;

// Long enough for loopback bytes to arrive on a loaded machine; a correct
// poller returns as soon as they have.
constexpr int ArrivalMs = 10000;

struct Pair : testing::LoopbackPair {
  Pair() { EXPECT_TRUE(connected); }
};

void* Tag(int n) {
  static int tags[16];
  return &tags[n];
}

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    poller = Poller::Create();
    ASSERT_NE(poller, nullptr);
  }

  // One wait; its events in `events`.
  int Wait(int timeoutMs, int capacity = 8) {
    events.assign(static_cast<std::size_t>(capacity), PollEvent{});
    int count = poller->Wait(events.data(), capacity, timeoutMs);
    if (count >= 0) events.resize(static_cast<std::size_t>(count));
    return count;
  }

  std::unique_ptr<Poller> poller;
  std::vector<PollEvent> events;
};

TEST_F(PollerTest, ReadableOnceThePeerSendsAndAgainInEveryWaitUntilRead) {
  Pair pair;
  ASSERT_TRUE(poller->Add(pair.a, ReadInterest, Tag(1)));
  EXPECT_EQ(Wait(0), 0);

  ASSERT_TRUE(testing::SendAll(pair.b, "ab"));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Wait(ArrivalMs), 1) << "round " << round;
    EXPECT_EQ(events[0].tag, Tag(1));
    EXPECT_TRUE(events[0].readable);
    EXPECT_FALSE(events[0].writable);
  }
  // One byte taken of two: still readable.
  char byte = 0;
  ASSERT_EQ(platform::Receive(pair.a, &byte, 1), 1);
  ASSERT_EQ(Wait(0), 1);
  ASSERT_EQ(platform::Receive(pair.a, &byte, 1), 1);
  EXPECT_EQ(Wait(0), 0);
}

TEST_F(PollerTest, InterestChangesWhatIsReportedAndNoInterestReportsNothing) {
  Pair pair;
  ASSERT_TRUE(poller->Add(pair.a, WriteInterest, Tag(1)));
  ASSERT_EQ(Wait(ArrivalMs), 1);
  EXPECT_EQ(events[0].tag, Tag(1));
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);

  ASSERT_TRUE(testing::SendAll(pair.b, "x"));
  ASSERT_TRUE(poller->Modify(pair.a, ReadInterest | WriteInterest, Tag(2)));
  ASSERT_EQ(Wait(ArrivalMs), 1);
  EXPECT_EQ(events[0].tag, Tag(2));
  EXPECT_TRUE(events[0].writable);
  EXPECT_TRUE(events[0].readable);

  // Registered and ready both ways, yet asking for nothing: no report,
  // even once the peer has gone.
  ASSERT_TRUE(poller->Modify(pair.a, NoInterest, Tag(3)));
  EXPECT_EQ(Wait(20), 0);
  CloseHandle(pair.b);
  pair.b = NoSocket;
  EXPECT_EQ(Wait(20), 0);

  ASSERT_TRUE(poller->Modify(pair.a, ReadInterest, Tag(4)));
  ASSERT_EQ(Wait(ArrivalMs), 1);
  EXPECT_EQ(events[0].tag, Tag(4));
  EXPECT_TRUE(events[0].readable);
}

TEST_F(PollerTest, APeerThatLeavesMakesTheSocketReadableAndAResetWritableWhenAsked) {
  struct Case {
    const char* name;
    bool reset;
    unsigned interest;
    bool readable;
    bool writable;
  } cases[] = {
      {"close, read asked", false, ReadInterest, true, false},
      {"reset, read asked", true, ReadInterest, true, false},
      {"reset, write asked", true, WriteInterest, true, true},
      {"reset, both asked", true, ReadInterest | WriteInterest, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    if (c.reset) {
      platform::AbortConnection(pair.b);
    } else {
      CloseHandle(pair.b);
    }
    pair.b = NoSocket;
    ASSERT_TRUE(testing::WaitForClose(pair.a, ArrivalMs));
    ASSERT_TRUE(poller->Add(pair.a, c.interest, Tag(1)));
    ASSERT_EQ(Wait(ArrivalMs), 1);
    EXPECT_EQ(events[0].readable, c.readable);
    EXPECT_EQ(events[0].writable, c.writable);
    poller->Remove(pair.a);
  }
}

TEST_F(PollerTest, AWakeFromAnotherThreadEndsAWaitAndIsConsumed) {
  Pair pair;
  ASSERT_TRUE(poller->Add(pair.a, ReadInterest, Tag(1)));
  std::thread waker([&] {
    platform::SleepMilliseconds(20);
    poller->Wake();
  });
  EXPECT_EQ(Wait(ArrivalMs), 0);
  waker.join();

  // Wakes that come together merge into one; once consumed, the next wait
  // ends only for the bytes a thread sends later.
  poller->Wake();
  poller->Wake();
  EXPECT_EQ(Wait(ArrivalMs), 0);
  std::thread sender([&] {
    platform::SleepMilliseconds(20);
    EXPECT_TRUE(testing::SendAll(pair.b, "x"));
  });
  EXPECT_EQ(Wait(ArrivalMs), 1);
  sender.join();
}

TEST_F(PollerTest, ARemovedSocketReportsNothingAndItsDescriptorCanBeClosedAndReused) {
  Pair first;
  ASSERT_TRUE(poller->Add(first.a, ReadInterest, Tag(1)));
  ASSERT_TRUE(testing::SendAll(first.b, "x"));
  ASSERT_EQ(Wait(ArrivalMs), 1);
  poller->Remove(first.a);
  EXPECT_EQ(Wait(20), 0);
  poller->Remove(first.a);  // not registered any more: ignored
  CloseHandle(first.a);
  first.a = NoSocket;

  // The next socket may well get the same descriptor number.
  Pair second;
  ASSERT_TRUE(poller->Add(second.a, ReadInterest, Tag(2)));
  ASSERT_TRUE(testing::SendAll(second.b, "y"));
  ASSERT_EQ(Wait(ArrivalMs), 1);
  EXPECT_EQ(events[0].tag, Tag(2));
}

TEST_F(PollerTest, RegistrationsAreCheckedAndFailuresSayWhy) {
  Pair pair;
  ASSERT_TRUE(poller->Add(pair.a, ReadInterest, Tag(1)));
  EXPECT_FALSE(poller->Add(pair.a, ReadInterest, Tag(1)));
  EXPECT_EQ(platform::LastError(), EEXIST);
  EXPECT_FALSE(poller->Modify(pair.b, ReadInterest, Tag(2)));
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_FALSE(poller->Add(NoSocket, ReadInterest, Tag(2)));
  EXPECT_EQ(platform::LastError(), EBADF);
  PollEvent event;
  EXPECT_EQ(poller->Wait(&event, 0, 0), -1);
  EXPECT_EQ(platform::LastError(), EINVAL);
}

// More ready sockets than one wait may report: each is reported within a
// few waits, with its own tag, also after another's removal has moved the
// registrations around.
TEST_F(PollerTest, EveryReadySocketIsReportedWhenMoreAreReadyThanAWaitTakes) {
  constexpr int Count = 5;
  Pair pairs[Count];
  for (int i = 0; i < Count; ++i) {
    ASSERT_TRUE(poller->Add(pairs[i].a, ReadInterest, Tag(i)));
    ASSERT_TRUE(testing::SendAll(pairs[i].b, "x"));
  }
  poller->Remove(pairs[1].a);

  std::set<void*> seen;
  for (int wait = 0; wait < 2 * Count && seen.size() < Count - 1; ++wait) {
    int count = Wait(ArrivalMs, 2);
    ASSERT_GT(count, 0);
    ASSERT_LE(count, 2);
    for (const PollEvent& event : events) {
      EXPECT_TRUE(event.readable);
      seen.insert(event.tag);
    }
  }
  EXPECT_EQ(seen, (std::set<void*>{Tag(0), Tag(2), Tag(3), Tag(4)}));
}

}  // namespace
}  // namespace inetproxy
