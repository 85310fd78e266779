// In-process scaffolding for tests of a connection's pieces: a Connection
// whose client is one end of a loopback pair, the process state a connection
// needs (the store's environment, the test signing key, default proxy
// settings), and a loop that serves the record as a worker would.
//
// Owns: TestConnection owns its record (destroyed with DestroyConnection)
// and the client's end of the pair; ConnectionEnvironment owns its temporary
// directory and removes it with everything in it; ServedConnection owns its
// serving thread and joins it.
// Threads: the thread of the test; a connection under test may be served on
// a second thread (ServedConnection) while the test drives the peers and
// the clock. The record belongs to that thread until it has been joined.
// Failures: a pair or directory that cannot be had fails the test (gtest
// assertions inside the constructors record it); so does a served
// connection that outlives the time a test gives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/clock.h"
#include "platform/net.h"
#include "proxy/connection.h"
#include "proxy/proxy_context.h"
#include "tests/support/store_environment.h"

namespace inetproxy::testing {

struct ConnectionEnvironment : StoreEnvironment {
  ConnectionEnvironment();
  ~ConnectionEnvironment();
  ConnectionEnvironment(const ConnectionEnvironment&) = delete;
  ConnectionEnvironment& operator=(const ConnectionEnvironment&) = delete;
};

// A context with the production defaults, for records a test builds by
// hand and serves with no seam changed.
const ProxyContext& DefaultContext();

// The record's context is the test's own, with the production defaults: a
// test changes a seam there before the connection is served (the queue
// allocation before the record is made: InitConnection copies it, so
// later changes go to connection.toClient/toServer.reallocate).
struct TestConnection {
  explicit TestConnection(ConnectionMode mode, const ProxyContext& proxyContext = ProxyContext{});
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  ProxyContext context;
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
// What a test may watch of a ServeHere on another thread: the turns its
// loop has run, and whether the connection is over (closed, or stopped).
// The end comes before ServeHere returns while work on the pool (a lookup
// that was given up) has still to end.
struct ServeProgress {
  std::atomic<std::int64_t> turns{0};
  std::atomic<bool> over{false};
};

// Serves the connection on an event loop of the calling thread (with a pool
// of one thread for its lookups), as a worker would, with the record's
// context, until it closes or the
// proxy's `running` flag is cleared (looked at after every turn, which lasts
// at most 20 ms). The record stays the caller's. `progress`, when given, is
// kept up to date as the connection is served. A non-negative
// `registrationsAllowed` makes the loop refuse every socket registration
// after that many (EventLoop::RefuseRegistrationsAfter).
Served ServeHere(Connection* connection, ServeFrom from, Clock clock = Clock(),
                 ServeProgress* progress = nullptr, int registrationsAllowed = -1);

// ServeHere on a thread of its own, begun by the constructor, with a manual
// clock (base/clock.h) that only the test moves: a time limit is passed with
// Advance rather than waited for, and no limit runs out while the test looks
// elsewhere. Every time limit a connection starts counts from the clock's
// reading when it starts, so a test settles the connection into the phase
// it means before it moves the clock.
class ServedConnection {
 public:
  ServedConnection(Connection* connection, ServeFrom from, Clock clock = Clock::Manual(),
                   int registrationsAllowed = -1);
  // Joins (as Join) when the test has not.
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  const Clock& clock() const { return clock_; }
  // Returns once the loop has run two whole turns that began after the call
  // (or the connection is over): what was ready or due when it was called
  // has been handled. Work on the pool (a name lookup) is not waited for.
  void Settle();
  // Moves the clock forward, then settles.
  void Advance(std::int64_t milliseconds);
  // True once the connection is over (closed, or stopped).
  bool Ended() const { return progress_.over.load(); }
  // Waits for ServeHere to return and says how it ended. A connection that
  // is still served after `withinMilliseconds` of real time fails the test
  // and is stopped (the proxy's `running` is cleared), so that no test hangs.
  Served Join(int withinMilliseconds = 10000);

 private:
  Clock clock_;
  ServeProgress progress_;
  Served served_ = Served::Closed;  // written by the thread, read after the join
  std::thread thread_;
};

// Accepts the next connection to the listener, waiting for it at most
// `milliseconds`; NoSocket when none came (or it could not be accepted).
platform::Socket AcceptWithin(platform::Socket listener, int milliseconds,
                              platform::SocketAddress* peer = nullptr);

// One end of a fresh loopback pair stands in for a server: the proxy's end
// goes into connection.serverSocket, the server's end is returned.
platform::Socket AttachServer(Connection* connection);

}  // namespace inetproxy::testing
