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

#include <cstdint>
#include <string>

#include "base/clock.h"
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

// How ServeHere ended.
enum class Served : std::uint8_t {
  Closed,   // the connection closed (its record released, DestroyConnection)
  Stopped,  // StopRequested() became true: it stopped as at the proxy's stop
};
// Where ServeHere begins.
enum class ServeFrom : std::uint8_t {
  FirstRequest,  // LiveConnection::Begin: the client's first request is read
  Resume,        // LiveConnection::Resume: the record's current request goes on
};
// Serves the connection on an event loop of the calling thread (with a pool
// of one thread for its lookups), as a worker would, until it closes or the
// proxy's `running` flag is cleared (looked at after every turn, which lasts
// at most 20 ms). The record stays the caller's.
Served ServeHere(Connection* connection, ServeFrom from, Clock clock = Clock());

// One end of a fresh loopback pair stands in for a server: the proxy's end
// goes into connection.serverSocket, the server's end is returned.
platform::Socket AttachServer(Connection* connection);

}  // namespace inetproxy::testing
