// Readiness of many sockets at once: the one wait an event loop makes.
//
// Level-triggered. A socket registered for an interest is reported in every
// wait while it stays ready for it, so a handler may take one bounded piece
// per wakeup (one receive, one send) and the loop stays fair between
// connections; nothing is lost when a handler leaves bytes unread. The cost
// is that a socket whose queue is full must drop its write interest, which
// the connection does whenever its queues say so.
//
// Linux: epoll (one epoll_ctl per change of interest, never per wait).
// Windows: WSAPoll over an array that the poller keeps; adding, changing or
// removing a socket is O(1) (swap with the last entry), a wait is O(n) in the
// registered sockets. IOCP would make a wait O(ready) and let sends and
// receives complete in the kernel, but it turns the readiness contract into
// a completion one (buffers handed to the kernel for the whole operation);
// it is the path to take if a Windows deployment ever serves thousands of
// connections per worker.
//
// The poller owns a waker: Wake(), from any thread, ends the current or the
// next Wait at once. That is how a stop, a result from a pool thread or a
// store notification reaches a loop.
//
// Owns: its kernel object and its waker (closed by its destructor); never the
// registered sockets, which must be removed before they are closed.
// Threads: Add, Modify, Remove and Wait on the thread that owns the poller;
// Wake from any thread.
// Failures: Create returns null, Add/Modify return false, Wait returns -1,
// each with the cause in platform::LastError().
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net.h"

namespace inetproxy::platform {

// What a registration asks for; a bit set.
enum Interest : std::uint8_t {
  NoInterest = 0,
  ReadInterest = 1,
  WriteInterest = 2,
};

// One ready socket as a wait reports it. An error or a hang-up on the socket
// reports it readable and, when it asked for that, writable, so that the next
// receive or send tells what happened.
struct PollEvent {
  void* tag = nullptr;  // as given to Add or Modify
  bool readable = false;
  bool writable = false;
};

class Poller {
 public:
  static std::unique_ptr<Poller> Create();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Registers a socket with an interest (NoInterest is allowed: the socket
  // stays registered and reports nothing) and the tag its events carry.
  bool Add(Socket socket, unsigned interest, void* tag);
  bool Modify(Socket socket, unsigned interest, void* tag);
  // Never fails for a registered socket; a socket not registered is ignored.
  void Remove(Socket socket);

  // Waits until a registered socket is ready, the waker is woken, or the time
  // passes (negative: no limit). Fills at most `capacity` events; returns
  // their count, 0 on time-out or wake (the wake is consumed), -1 on failure.
  // An interrupted wait returns 0.
  int Wait(PollEvent* events, int capacity, int timeoutMilliseconds);

  // Any thread: the current or next Wait returns. Wakes that come together
  // may be merged into one.
  void Wake();

 private:
  struct State;
  explicit Poller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace inetproxy::platform
