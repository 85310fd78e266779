/*
 * Builds connections over loopback socket pairs and serves them on an event loop, either on the
 * calling thread (ServeHere) or on a thread of its own (ServedConnection). The two threads share a
 * ServeProgress: the loop counts its finished turns and marks the end, and Settle, Advance and
 * Join poll these from the test's side. The outcome itself is read after the thread has been
 * joined.
 */
#include "tests/support/test_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/event_loop.h"
#include "base/stop.h"
#include "base/work_pool.h"
#include "platform/files.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "proxy/live_connection.h"
#include "proxy/settings.h"
#include "proxy/signing_key.h"
#include "tests/support/proxy_process.h"

namespace inetproxy::testing {

ConnectionEnvironment::ConnectionEnvironment() {
  proxySettings = ProxySettings{};
  SetSigningKeyForTesting(TestSigningKey);
}

ConnectionEnvironment::~ConnectionEnvironment() {
  proxySettings = ProxySettings{};
}

const ProxyContext& DefaultContext() {
  static const ProxyContext defaults;
  return defaults;
}

TestConnection::TestConnection(ConnectionMode mode, const ProxyContext& proxyContext)
    : context(proxyContext) {
  // The record is given the address of this object's own copy of the context, so changes a test
  // makes there reach it.
  InitConnection(&connection, mode, &context);
  platform::Socket proxySide = platform::NoSocket;
  EXPECT_TRUE(ConnectedPair(&proxySide, &client));
  connection.clientSocket = proxySide;
}

TestConnection::~TestConnection() {
  DestroyConnection(&connection);
  if (client != platform::NoSocket) platform::CloseHandle(client);
}

platform::Socket AttachServer(Connection* connection) {
  platform::Socket proxySide = platform::NoSocket;
  platform::Socket serverSide = platform::NoSocket;
  EXPECT_TRUE(ConnectedPair(&proxySide, &serverSide));
  connection->serverSocket = proxySide;
  return serverSide;
}

Served ServeHere(Connection* connection, ServeFrom from, Clock clock, ServeProgress* progress,
                 int registrationsAllowed) {
  std::unique_ptr<EventLoop> loop = EventLoop::Create(clock);
  EXPECT_NE(loop, nullptr);
  if (loop == nullptr) return Served::Closed;
  loop->RefuseRegistrationsAfter(registrationsAllowed);
  // Declared after the loop and before the connection: destruction runs in reverse, so the
  // connection goes first, then the pool, then the loop.
  WorkPool pool(1);
  LoopServices services;
  services.context = connection->context;
  services.loop = loop.get();
  services.pool = &pool;
  std::vector<char> receiveBuffer(RelayReceiveSize + 1);
  services.receiveBuffer = receiveBuffer.data();
  bool closed = false;
  LiveConnection live(services, connection, [&closed](LiveConnection*) { closed = true; });
  if (from == ServeFrom::FirstRequest) {
    live.Begin();
  } else {
    live.Resume();
  }
  Served served = Served::Closed;
  while (!closed) {
    // Looked at before each turn, so a stop requested before the first one is honoured without
    // running the loop.
    if (StopRequested() && live.phase() != Phase::Closed) {
      live.Stop();
      served = Served::Stopped;
      break;
    }
    loop->RunOnce(20);
    // Counted after the turn is finished; Settle relies on that when it works out which turn began
    // after its call.
    if (progress != nullptr) progress->turns.fetch_add(1);
  }
  // Before the pool's end, which waits for a lookup still under way.
  if (progress != nullptr) progress->over.store(true);
  return served;
}

ServedConnection::ServedConnection(Connection* connection, ServeFrom from, Clock clock,
                                   int registrationsAllowed)
    : clock_(std::move(clock)) {
  // Started in the constructor's body, when the clock and the progress that the thread uses are
  // already constructed.
  thread_ = std::thread([this, connection, from, registrationsAllowed] {
    served_ = ServeHere(connection, from, clock_, &progress_, registrationsAllowed);
  });
}

ServedConnection::~ServedConnection() {
  if (thread_.joinable()) Join();
}

void ServedConnection::Settle() {
  // A turn that was under way at the call may have begun before it: the one
  // after it is the first that certainly began later.
  const std::int64_t until = progress_.turns.load() + 2;
  // Real time, since a manual clock stands still while the test waits here.
  const std::int64_t giveUp = platform::SteadyMilliseconds() + 10000;
  // With 7 turns counted at the call it waits for 9: the eighth may have been under way already,
  // the ninth began later.
  while (progress_.turns.load() < until && !progress_.over.load()) {
    if (platform::SteadyMilliseconds() > giveUp) {
      ADD_FAILURE() << "the serving loop ran no turn for 10 s";
      return;
    }
    platform::SleepMilliseconds(1);
  }
}

void ServedConnection::Advance(std::int64_t milliseconds) {
  clock_.Advance(milliseconds);
  Settle();
}

Served ServedConnection::Join(int withinMilliseconds) {
  // After an earlier Join the stored outcome is returned again.
  if (!thread_.joinable()) return served_;
  const std::int64_t giveUp = platform::SteadyMilliseconds() + withinMilliseconds;
  while (!progress_.over.load() && platform::SteadyMilliseconds() < giveUp) {
    platform::SleepMilliseconds(1);
  }
  if (!progress_.over.load()) {
    ADD_FAILURE() << "the connection was still served after " << withinMilliseconds << " ms";
    // Makes ServeHere leave its loop at the next check, so that the join below can return.
    running.store(0);
  }
  thread_.join();
  return served_;
}

platform::Socket AcceptWithin(platform::Socket listener, int milliseconds,
                              platform::SocketAddress* peer) {
  platform::SocketWait wait;
  wait.socket = listener;
  wait.wantRead = true;
  // Waiting first keeps the accept from blocking past the limit when nobody connects.
  if (platform::WaitSockets(&wait, 1, milliseconds) <= 0 || !wait.readable) {
    return platform::NoSocket;
  }
  return platform::Accept(listener, peer);
}

}  // namespace inetproxy::testing
