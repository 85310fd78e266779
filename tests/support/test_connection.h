// In-process scaffolding for tests of the connection thread's pieces: a
// Connection whose client is one end of a loopback pair, and the process
// state a connection needs (the store's environment, the test signing key,
// default proxy settings).
//
// Owns: TestConnection owns its record (destroyed with DestroyConnection)
// and the client's end of the pair; ConnectionEnvironment owns its temporary
// directory and removes it with everything in it.
// Threads: the thread of the test; a relay under test may run on a second
// thread while the test drives the peers.
// Failures: a pair or directory that cannot be had fails the test (gtest
// assertions inside the constructors record it).
#pragma once

#include <string>

#include "platform/net.h"
#include "proxy/connection.h"
#include "tests/support/store_environment.h"

namespace inetproxy::testing {

struct ConnectionEnvironment : StoreEnvironment {
  ConnectionEnvironment();
  ~ConnectionEnvironment();
  ConnectionEnvironment(const ConnectionEnvironment&) = delete;
  ConnectionEnvironment& operator=(const ConnectionEnvironment&) = delete;
};

struct TestConnection {
  explicit TestConnection(ConnectionMode mode);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  Connection connection;
  platform::Socket client = platform::NoSocket;  // the client's end
};

// One end of a fresh loopback pair stands in for a server: the proxy's end
// goes into connection.serverSocket, the server's end is returned.
platform::Socket AttachServer(Connection* connection);

}  // namespace inetproxy::testing
