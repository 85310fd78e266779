// A scripted origin server for tests, on 127.0.0.1 (or ::1) at a port the
// kernel picks. Per connection it reads each request (its header block up to
// "\r\n\r\n" and a body as long as its "Content-Length: "), records it, and
// answers with exact bytes chosen by the test: any header block, "\r\r" or
// bare LF line ends, bodies trickled with pauses, a close or a reset in the
// middle, several responses on one kept-alive connection.
//
//   OriginServer origin;
//   ASSERT_TRUE(origin.Start([](const OriginRequest&) {
//     return OriginReply{SendBytes("HTTP/1.0 200 OK\r\n\r\nhello"), CloseConnection()};
//   }));
//   ... origin.port ...
//
// A reply that ends without CloseConnection or ResetConnection leaves the
// connection open for the next request; a client that closes ends it.
//
// Owns: its listener, every accepted connection and the threads that serve
// them; the destructor stops them all and waits (bounded) until every thread
// has left, even when an assertion failed.
// Threads: the responder runs on the connection threads, several at once,
// and must be safe for that. The other methods may be called from any thread;
// the recorded requests are guarded by guard.
// Failures: Start returns false when no listener can be had; the waits return
// false when their time runs out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.h"

namespace inetproxy::testing {

// One step of a reply.
struct OriginAction {
  enum Kind : std::uint8_t { Send, Pause, Close, Reset };
  Kind kind = Send;
  std::string bytes;     // Send: sent whole, retrying partial sends
  int milliseconds = 0;  // Pause
};

OriginAction SendBytes(std::string bytes);
OriginAction PauseFor(int milliseconds);
// An orderly close of the connection (the client sees the end of the data).
OriginAction CloseConnection();
// A reset: the client's next receive fails instead of seeing an end.
OriginAction ResetConnection();
// The bytes in pieces of `chunk` bytes, each followed by a pause.
std::vector<OriginAction> Trickle(const std::string& bytes, std::size_t chunk, int pauseMs);

using OriginReply = std::vector<OriginAction>;

// A request as it arrived: on which accepted connection (0 for the first),
// its position among that connection's requests (0 for the first) and its
// bytes.
struct OriginRequest {
  int connection = 0;
  int sequence = 0;
  std::string bytes;
  // Some of its bytes had come before the reply to the request in front of
  // it had been wholly sent (looked for before each send of that reply): the
  // client did not wait for one response before sending the next request.
  bool beforeReplyEnded = false;
};

using OriginResponder = std::function<OriginReply(const OriginRequest& request)>;

// A complete HTTP/1.0 response with a Content-Length header, and a close.
OriginReply PlainResponse(const std::string& body);

struct OriginServer {
  OriginServer() = default;
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  // Listens and serves until destroyed. One start per record.
  bool Start(OriginResponder responder);
  // The same on ::1 instead of 127.0.0.1: an origin only IPv6 reaches.
  bool StartIpv6(OriginResponder responder);

  // Every request received so far, in the order they were complete.
  std::vector<OriginRequest> Requests();
  // How many connections were accepted so far.
  int ConnectionCount();
  // Waits until at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, int timeoutMs);

  std::uint16_t port = 0;

  // Used by the server's own threads.
  void AcceptLoop();
  void Serve(platform::Socket socket, int index);
  bool Stopping();
  void ThreadEnded();

 private:
  // Serves on the listener just opened; false when the accept thread
  // cannot start.
  bool Begin(OriginResponder reply);

  platform::Socket listener = platform::NoSocket;
  OriginResponder responder;
  std::mutex guard;
  std::condition_variable changed;      // notified under guard
  std::vector<OriginRequest> requests;  // guarded by guard
  int connections = 0;                  // guarded by guard
  int liveThreads = 0;                  // guarded by guard
  bool stopping = false;                // guarded by guard
};

}  // namespace inetproxy::testing
