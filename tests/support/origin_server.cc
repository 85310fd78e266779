/*
 * Plays an origin whose replies a test scripts as lists of steps. Both start methods open a
 * listener and pass to Begin, which runs the accept loop on a detached thread; that loop hands
 * accepted connections to detached threads of their own. Such a thread cuts complete requests out
 * of the received bytes, records them, asks the responder for steps and carries them out. The
 * threads all use the one server record, so each is counted before it starts and the destructor
 * waits for the count to reach zero.
 */
#include "tests/support/origin_server.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "platform/testing/loopback.h"
#include "platform/thread.h"

namespace inetproxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait of the server's threads is cut into slices of this length, so
// that a stop is noticed quickly.
constexpr int SliceMs = 20;
// How long the destructor waits for the threads to leave.
constexpr int StopWaitMs = 15000;

// Carries three values through the single pointer a thread routine takes. ServeRoutine frees it;
// if the thread cannot start, AcceptLoop does.
struct ConnectionStart {
  OriginServer* server;
  platform::Socket socket;
  int index;
};

void AcceptRoutine(void* argument) {
  static_cast<OriginServer*>(argument)->AcceptLoop();
}

void ServeRoutine(void* argument) {
  ConnectionStart* start = static_cast<ConnectionStart*>(argument);
  OriginServer* server = start->server;
  platform::Socket socket = start->socket;
  int index = start->index;
  delete start;
  server->Serve(socket, index);
  // Must be the last use of the server: once the count is zero, the destructor may finish.
  server->ThreadEnded();
}

// The length of a complete request at the front of `pending`, or 0 while it
// is incomplete: its header block, then a body of "Content-Length: " bytes.
std::size_t CompleteRequestLength(const std::string& pending) {
  std::size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // For "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello" the blank line is found at 34, so the
  // header takes 38 bytes and the request 43; with fewer bytes pending the result is 0.
  std::size_t headerLength = end + 4;
  std::size_t bodyLength = 0;
  std::size_t field = pending.find("\r\nContent-Length: ");
  // A match behind the header's end belongs to the body or to a later request. The name is matched
  // exactly as spelled here; without a match the body counts as empty.
  if (field != std::string::npos && field < end) {
    bodyLength = std::strtoul(pending.c_str() + field + 18, nullptr, 10);
  }
  if (pending.size() < headerLength + bodyLength) return 0;
  return headerLength + bodyLength;
}

}  // namespace

OriginAction SendBytes(std::string bytes) {
  OriginAction action;
  action.kind = OriginAction::Send;
  action.bytes = std::move(bytes);
  return action;
}

OriginAction PauseFor(int milliseconds) {
  OriginAction action;
  action.kind = OriginAction::Pause;
  action.milliseconds = milliseconds;
  return action;
}

OriginAction CloseConnection() {
  OriginAction action;
  action.kind = OriginAction::Close;
  return action;
}

OriginAction ResetConnection() {
  OriginAction action;
  action.kind = OriginAction::Reset;
  return action;
}

std::vector<OriginAction> Trickle(const std::string& bytes, std::size_t chunk, int pauseMs) {
  std::vector<OriginAction> actions;
  // "hello" in chunks of 2 gives "he", "ll" and "o", each with its pause, six actions in all. The
  // chunk must be above 0, or the loop would not advance.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    actions.push_back(SendBytes(bytes.substr(at, chunk)));
    actions.push_back(PauseFor(pauseMs));
  }
  return actions;
}

OriginReply PlainResponse(const std::string& body) {
  return {SendBytes("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body),
          CloseConnection()};
}

OriginServer::~OriginServer() {
  std::unique_lock<std::mutex> lock(guard);
  // No notification is needed: the threads look at this mark between their short waits.
  stopping = true;
  changed.wait_for(lock, std::chrono::milliseconds(StopWaitMs),
                   [this] { return liveThreads == 0; });
  lock.unlock();
  // Closed only after the wait, because the accept loop polls this handle until it leaves.
  if (listener != platform::NoSocket) platform::CloseHandle(listener);
}

bool OriginServer::StartIpv6(OriginResponder reply) {
  if (listener != platform::NoSocket) return false;
  platform::IpAddress loopback;
  platform::ParseIpv6("::1", &loopback);
  listener = platform::OpenStreamSocket(platform::IpFamily::V6);
  if (listener == platform::NoSocket) return false;
  // Port 0 lets the system choose a free port, which LocalPort reads back after the bind.
  if (!platform::Bind(listener, platform::SocketAddress{loopback, 0}) ||
      !platform::Listen(listener, 128)) {
    platform::CloseHandle(listener);
    // Reset so that the destructor does not close the handle a second time.
    listener = platform::NoSocket;
    return false;
  }
  port = platform::LocalPort(listener);
  return Begin(std::move(reply));
}

bool OriginServer::Start(OriginResponder reply) {
  if (listener != platform::NoSocket) return false;
  listener = ListenLoopback(&port);
  if (listener == platform::NoSocket) return false;
  return Begin(std::move(reply));
}

bool OriginServer::Begin(OriginResponder reply) {
  responder = std::move(reply);
  {
    std::lock_guard<std::mutex> lock(guard);
    // Counted before the thread exists; counted by the thread itself, a destructor running early
    // could see zero and let go of a record still about to be used.
    ++liveThreads;
  }
  if (!platform::StartDetachedThread(AcceptRoutine, this)) {
    ThreadEnded();
    return false;
  }
  return true;
}

std::vector<OriginRequest> OriginServer::Requests() {
  std::lock_guard<std::mutex> lock(guard);
  return requests;
}

int OriginServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(guard);
  return connections;
}

bool OriginServer::WaitForRequests(std::size_t count, int timeoutMs) {
  // Requests recorded before the call count too, so a fast client cannot slip past the wait.
  std::unique_lock<std::mutex> lock(guard);
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return requests.size() >= count; });
}

bool OriginServer::Stopping() {
  std::lock_guard<std::mutex> lock(guard);
  return stopping;
}

void OriginServer::ThreadEnded() {
  std::lock_guard<std::mutex> lock(guard);
  --liveThreads;
  // Notifying under the lock keeps the waiting destructor from going on, and the condition
  // variable from being destroyed, during this call.
  changed.notify_all();
}

void OriginServer::AcceptLoop() {
  while (!Stopping()) {
    platform::SocketWait wait;
    wait.socket = listener;
    wait.wantRead = true;
    // A timeout leads back to the loop condition, so a stop is seen within about one slice.
    if (platform::WaitSockets(&wait, 1, SliceMs) <= 0 || !wait.readable) continue;
    platform::Socket socket = platform::Accept(listener);
    if (socket == platform::NoSocket) continue;
    int index = 0;
    {
      std::lock_guard<std::mutex> lock(guard);
      // Connections are numbered in the order of their acceptance, from 0.
      index = connections++;
      ++liveThreads;
    }
    ConnectionStart* start = new ConnectionStart{this, socket, index};
    if (!platform::StartDetachedThread(ServeRoutine, start)) {
      delete start;
      platform::CloseHandle(socket);
      ThreadEnded();
    }
  }
  ThreadEnded();
}

void OriginServer::Serve(platform::Socket socket, int index) {
  // Sends everything unless the server stops first; false when the client
  // is gone.
  auto sendAll = [&](const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      if (Stopping()) return false;
      platform::SocketWait wait;
      wait.socket = socket;
      wait.wantWrite = true;
      if (platform::WaitSockets(&wait, 1, SliceMs) <= 0 || !wait.writable) continue;
      // The cap of 1048576 bytes keeps the size within an int. If each send takes all it is
      // offered, 2500000 bytes go out as 1048576, 1048576 and 402848.
      int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
      int sent = platform::Send(socket, bytes.data() + at, chunk);
      if (sent <= 0) return false;
      at += static_cast<std::size_t>(sent);
    }
    return true;
  };
  auto pause = [&](int milliseconds) {
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < end && !Stopping()) platform::SleepMilliseconds(SliceMs / 4);
  };

  std::string pending;
  int sequence = 0;
  bool open = true;
  bool nextBeforeReplyEnded = false;
  char buffer[16384];
  // Takes what has already come, without waiting: a next request that
  // begins to arrive while a reply is still being sent.
  auto takeEarly = [&] {
    for (;;) {
      int received = platform::ReceiveNow(socket, buffer, sizeof buffer);
      if (received <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(received));
    }
    // Pending bytes may also stem from the receive that completed the current request, when the
    // client sent two requests together.
    if (!pending.empty()) nextBeforeReplyEnded = true;
  };
  while (open && !Stopping()) {
    // Bytes left from the last receive are tried first, so a second request that came with the
    // first is served without another read.
    std::size_t length = CompleteRequestLength(pending);
    if (length == 0) {
      platform::SocketWait wait;
      wait.socket = socket;
      wait.wantRead = true;
      if (platform::WaitSockets(&wait, 1, SliceMs) <= 0 || !wait.readable) continue;
      int received = platform::Receive(socket, buffer, sizeof buffer);
      if (received <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(received));
      continue;
    }

    OriginRequest request{index, sequence++, pending.substr(0, length), nextBeforeReplyEnded};
    pending.erase(0, length);
    // The flag describes the request just cut out and is cleared before its reply starts; what
    // takeEarly finds during that reply marks the next one.
    nextBeforeReplyEnded = false;
    {
      std::lock_guard<std::mutex> lock(guard);
      // Recorded before the responder runs, so a test can see a request whose reply has not begun.
      requests.push_back(request);
      changed.notify_all();
    }
    // The guard is not held here, so connections can be answered at the same time and the
    // responder may itself call Requests or ConnectionCount.
    for (const OriginAction& action : responder(request)) {
      if (action.kind == OriginAction::Send) {
        takeEarly();
        if (!sendAll(action.bytes)) {
          open = false;
          break;
        }
      } else if (action.kind == OriginAction::Pause) {
        pause(action.milliseconds);
      } else if (action.kind == OriginAction::Close) {
        platform::ShutdownBoth(socket);
        // Steps listed after a close or a reset are not carried out.
        open = false;
        break;
      } else {
        platform::AbortConnection(socket);
        // Marks the socket as gone so that the final close skips it.
        socket = platform::NoSocket;
        open = false;
        break;
      }
    }
  }
  if (socket != platform::NoSocket) platform::CloseHandle(socket);
}

}  // namespace inetproxy::testing
