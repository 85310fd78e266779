#include "tests/support/test_connection.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/event_loop.h"
#include "base/stop.h"
#include "base/work_pool.h"
#include "platform/testing/loopback.h"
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

TestConnection::TestConnection(ConnectionMode mode) {
  InitConnection(&connection, mode);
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

Served ServeHere(Connection* connection, ServeFrom from, Clock clock) {
  std::unique_ptr<EventLoop> loop = EventLoop::Create(clock);
  EXPECT_NE(loop, nullptr);
  if (loop == nullptr) return Served::Closed;
  WorkPool pool(1);
  LoopServices services;
  services.loop = loop.get();
  services.pool = &pool;
  bool closed = false;
  LiveConnection live(services, connection, [&closed](LiveConnection*) { closed = true; });
  if (from == ServeFrom::FirstRequest) {
    live.Begin();
  } else {
    live.Resume();
  }
  while (!closed) {
    if (StopRequested() && live.phase() != Phase::Closed) {
      live.Stop();
      return Served::Stopped;
    }
    loop->RunOnce(20);
  }
  return Served::Closed;
}

}  // namespace inetproxy::testing
