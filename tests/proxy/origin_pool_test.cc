// The pool of idle server connections on a loop with a manual clock and real
// loopback connections: its idle limit, its bounds, and that a connection the
// server closed or sent anything on while idle is closed, never handed out.
#include "proxy/origin_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/event_loop.h"
#include "platform/testing/loopback.h"

namespace inetproxy {
namespace {

using testing::NoSocket;
using testing::Socket;

// A connection given to the pool: `proxySide` is the pool's from the Give
// on, `serverSide` stays the test's.
struct Server {
  Server() { connected = testing::ConnectedPair(&proxySide, &serverSide); }
  ~Server() {
    if (serverSide != NoSocket) platform::CloseHandle(serverSide);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Whether the pool closed its side: the server sees the end at once.
  bool ClosedByPool() const { return testing::WaitForClose(serverSide, 200); }
  Socket proxySide = NoSocket;
  Socket serverSide = NoSocket;
  bool connected = false;
};

class OriginPoolTest : public ::testing::Test {
 protected:
  void MakePool(OriginPoolLimits limits = OriginPoolLimits()) {
    pool = std::make_unique<OriginPool>(loop.get(), limits);
  }
  void Give(Server* server, const char* host = "origin.test", std::uint16_t port = 80) {
    ASSERT_TRUE(server->connected);
    pool->Give(host, port, server->proxySide);
  }
  void Turn() { loop->RunOnce(0); }

  const Clock clock = Clock::Manual();
  std::unique_ptr<EventLoop> loop = EventLoop::Create(clock);
  std::unique_ptr<OriginPool> pool;
};

TEST_F(OriginPoolTest, AnIdleConnectionClosesAtTheIdleLimitOnTheLoopsClock) {
  OriginPoolLimits limits;
  limits.idleMilliseconds = 30'000;
  MakePool(limits);
  Server older;
  Server newer;
  Give(&older);
  clock.Advance(10'000);
  Turn();
  Give(&newer);
  clock.Advance(19'999);
  Turn();
  EXPECT_EQ(pool->IdleCount(), 2);
  clock.Advance(1);
  Turn();
  EXPECT_EQ(pool->IdleCount(), 1) << "the older one's 30 s are up";
  EXPECT_TRUE(older.ClosedByPool());
  clock.Advance(9'999);
  Turn();
  EXPECT_EQ(pool->IdleCount(), 1);
  EXPECT_FALSE(newer.ClosedByPool());
  clock.Advance(1);
  Turn();
  EXPECT_EQ(pool->IdleCount(), 0);
  EXPECT_TRUE(newer.ClosedByPool());
  EXPECT_EQ(loop->ArmedTimerCount(), 0) << "nothing idle, nothing armed";
  EXPECT_EQ(loop->WatchCount(), 0);
}

TEST_F(OriginPoolTest, TakeGivesTheNewestOfThatServerOnlyAndItsIdleTimeEnds) {
  MakePool();
  Server first;
  Server second;
  Server elsewhere;
  Server overTls;
  Give(&first);
  // The address it reached comes back with it, for the access log.
  ASSERT_TRUE(second.connected);
  pool->Give("origin.test", 80, second.proxySide, platform::IpAddress::Ipv4(0x7f000002));
  Give(&elsewhere, "origin.test", 8080);
  // The same host and port over TLS is another server: its connection
  // serves https alone, and no https request gets a plain one.
  ASSERT_TRUE(overTls.connected);
  pool->Give("origin.test", 80, overTls.proxySide, platform::IpAddress(), UrlScheme::Https);
  EXPECT_EQ(pool->IdleCount("origin.test", 80, UrlScheme::Https), 1);
  EXPECT_EQ(pool->Take("origin.test", 80, nullptr, UrlScheme::Https), overTls.proxySide);
  EXPECT_EQ(pool->Take("origin.test", 80, nullptr, UrlScheme::Https), NoSocket);
  platform::CloseHandle(overTls.proxySide);
  EXPECT_EQ(pool->Take("other.test", 80), NoSocket);
  EXPECT_EQ(pool->Take("ORIGIN.test", 80), NoSocket) << "the host as connected to, exactly";
  platform::IpAddress address;
  Socket taken = pool->Take("origin.test", 80, &address);
  EXPECT_EQ(taken, second.proxySide);
  EXPECT_TRUE(address == platform::IpAddress::Ipv4(0x7f000002));
  EXPECT_EQ(pool->IdleCount("origin.test", 80), 1);
  EXPECT_EQ(pool->IdleCount("origin.test", 8080), 1);
  // The taken one is the caller's: no idle limit closes it.
  clock.Advance(OriginPoolLimits().idleMilliseconds);
  Turn();
  EXPECT_EQ(pool->IdleCount(), 0);
  EXPECT_FALSE(second.ClosedByPool());
  EXPECT_TRUE(first.ClosedByPool());
  platform::CloseHandle(taken);
}

TEST_F(OriginPoolTest, WhatAServerDoesToAnIdleConnectionClosesIt) {
  struct Case {
    const char* name;
    bool runLoop;  // the watch sees it, else Take's own look does
    bool close;    // the server closes, else sends bytes nobody asked for
  };
  for (Case c :
       {Case{"a close seen by the watch", true, true}, Case{"bytes seen by the watch", true, false},
        Case{"a close that came in this turn", false, true},
        Case{"bytes that came in this turn", false, false}}) {
    SCOPED_TRACE(c.name);
    MakePool();
    Server server;
    Give(&server);
    if (c.close) {
      platform::CloseHandle(server.serverSide);
      server.serverSide = NoSocket;
    } else {
      ASSERT_TRUE(testing::SendAll(server.serverSide, "HTTP/1.1 200 OK\r\n"));
    }
    // On loopback the bytes or the end are there once the call returns;
    // the pause only spares a loaded machine's scheduler.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.runLoop) {
      loop->RunOnce(100);
      EXPECT_EQ(pool->IdleCount(), 0);
    }
    EXPECT_EQ(pool->Take("origin.test", 80), NoSocket);
    EXPECT_EQ(pool->IdleCount(), 0);
    if (!c.close) {
      EXPECT_TRUE(server.ClosedByPool());
    }
    EXPECT_EQ(loop->WatchCount(), 0);
  }
}

TEST_F(OriginPoolTest, BeyondEitherBoundTheOldestGoes) {
  OriginPoolLimits limits;
  limits.perOrigin = 2;
  limits.total = 3;
  MakePool(limits);
  Server a1, a2, a3, b1, b2;
  Give(&a1, "a.test");
  Give(&a2, "a.test");
  Give(&a3, "a.test");
  EXPECT_TRUE(a1.ClosedByPool()) << "the oldest of its server";
  EXPECT_EQ(pool->IdleCount("a.test", 80), 2);
  Give(&b1, "b.test");
  Give(&b2, "b.test");
  EXPECT_TRUE(a2.ClosedByPool()) << "the oldest of the worker";
  EXPECT_FALSE(a3.ClosedByPool());
  EXPECT_FALSE(b1.ClosedByPool());
  EXPECT_EQ(pool->IdleCount(), 3);
  EXPECT_EQ(pool->Take("a.test", 80), a3.proxySide);
  platform::CloseHandle(a3.proxySide);
  pool->CloseAll();
  EXPECT_TRUE(b1.ClosedByPool());
  EXPECT_TRUE(b2.ClosedByPool());
  EXPECT_EQ(loop->WatchCount(), 0);
}

TEST(OriginPoolTotalTest, ASixteenthOfTheDescriptorsSharedByTheWorkersAtMost1024) {
  struct Case {
    std::int64_t descriptorLimit;
    int workers;
    int total;
  };
  for (Case c : {Case{1024, 2, 32}, Case{1024, 1, 64}, Case{65536, 2, 1024},
                 Case{1048576, 15, 1024}, Case{64, 8, 0}, Case{-1, 2, 1024}}) {
    SCOPED_TRACE(c.descriptorLimit);
    EXPECT_EQ(OriginPoolTotal(c.descriptorLimit, c.workers), c.total);
  }
}

}  // namespace
}  // namespace inetproxy
