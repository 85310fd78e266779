/*
 * Puts the process-wide proxy settings back to defaults around a test and wires Connection records
 * to loopback socket pairs, keeping the peer's end for the test to drive.
 */
#include "tests/support/test_connection.h"

#include <gtest/gtest.h>

#include "platform/testing/loopback.h"
#include "proxy/settings.h"
#include "proxy/signing_key.h"
#include "tests/support/proxy_process.h"

namespace inetproxy::testing {

ConnectionEnvironment::ConnectionEnvironment() {
  proxySettings = ProxySettings{};
  SetSigningKeyForTesting(TestSigningKey);
}

ConnectionEnvironment::~ConnectionEnvironment() {
  // Runs before the base destructor, so the settings are back to defaults when the recordings are
  // cleared.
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

// The returned end is a plain handle that the caller must close.
platform::Socket AttachServer(Connection* connection) {
  platform::Socket proxySide = platform::NoSocket;
  platform::Socket serverSide = platform::NoSocket;
  EXPECT_TRUE(ConnectedPair(&proxySide, &serverSide));
  connection->serverSocket = proxySide;
  return serverSide;
}

}  // namespace inetproxy::testing
