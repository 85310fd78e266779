// An event loop: one thread's sockets, timers and posted tasks, and the one
// wait (platform/poller.h) that serves them all.
//
// Each turn of Run: wait for readiness, bounded by the nearest timer; run the
// handler of every socket found ready; run every timer now due (earliest
// first); run the tasks posted so far, in the order they were posted. The
// turn reads the clock once after its wait, and Now() returns that reading
// for the whole turn, as every handler of one wakeup shares one "now".
//
// Handlers are set per socket and per timer and may be replaced at any time,
// as a connection's phase moves. A handler may create, re-arm or destroy any
// SocketWatch or Timer of its loop, its own included, and a destroyed one is
// never called again, not even for an event already reported in the same
// turn. A handler that must destroy the object that owns its own handler
// (a connection closing itself) posts that destruction instead
// (Post from the loop's thread runs at the end of the turn, without a wake).
//
// Timers are a binary heap ordered by deadline and arming order; arming,
// re-arming and disarming are O(log n), and no timer costs anything while
// not due.
//
// Owns: its poller, its timer heap, its queue of posted tasks; never the
// sockets of its watches, which their owners close after the watch stops.
// Threads: everything on the loop's thread (the thread that runs Run or
// RunOnce), except Post, Quit and Wake, which any thread may call.
// Failures: Create returns null (platform::LastError() tells why); a watch
// whose registration fails returns false from Start or SetInterest and is
// left stopped; Post never fails (the task is kept until the loop runs it or
// is destroyed, which runs no task).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "platform/net.h"
#include "platform/poller.h"

namespace inetproxy {

class SocketWatch;
class Timer;

class EventLoop {
 public:
  static std::unique_ptr<EventLoop> Create(Clock clock = Clock());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const Clock& clock() const;
  // The steady clock as read at the start of this turn (before the first
  // turn: as read by Create).
  std::int64_t Now() const;

  // Turns until Quit is called; returns after the turn in which it was.
  void Run();
  // One turn, waiting at most `timeoutMilliseconds` (0: not at all) for
  // readiness or the nearest timer.
  void RunOnce(int timeoutMilliseconds);
  // Any thread: Run returns after its current or next turn.
  void Quit();
  // Any thread: the task runs on the loop's thread at the end of the current
  // or next turn, after every task posted before it.
  void Post(std::function<void()> task);
  // Any thread: the current or next wait returns at once.
  void Wake();
  // Whether the caller is the thread that last ran a turn of this loop.
  bool InLoopThread() const;

  // Registered sockets and armed timers, for tests and for the stop's count.
  int WatchCount() const;
  int ArmedTimerCount() const;
  // Tests: after `count` more registrations, SocketWatch::Start fails as it
  // does when the system has no memory for one; a negative count lifts it.
  void RefuseRegistrationsAfter(int count);

 private:
  friend class SocketWatch;
  friend class Timer;
  struct State;
  explicit EventLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One socket's registration with a loop: its interest and its handler. The
// destructor stops it. Not copyable or movable (the loop refers to it).
class SocketWatch {
 public:
  using Handler = std::function<void(bool readable, bool writable)>;

  SocketWatch() = default;
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Registers `socket` with `loop` (stopping an earlier registration first).
  bool Start(EventLoop* loop, platform::Socket socket, unsigned interest, Handler handler);
  // Changes what is asked; costs no system call when it does not change.
  bool SetInterest(unsigned interest);
  unsigned interest() const { return interest_; }
  void SetHandler(Handler handler);
  // Within a turn: true when read interest was asked before this turn's
  // wait and the wait did not report the socket (nor filled every slot it
  // had, which may leave a ready socket unreported), so that the socket had
  // nothing to read, nor its peer's end, when the wait returned. False
  // whenever that is not known.
  bool QuietForReading() const;
  // Deregisters; the socket stays open. Does nothing when not started.
  void Stop();
  bool started() const { return loop_ != nullptr; }
  platform::Socket socket() const { return socket_; }

 private:
  friend class EventLoop;
  EventLoop* loop_ = nullptr;
  platform::Socket socket_ = platform::NoSocket;
  unsigned interest_ = platform::NoInterest;
  std::uint64_t slot_ = 0;  // the loop's record of this watch
  // The loop's turn in which read interest was last asked, and the last
  // turn whose wait reported the socket.
  std::uint64_t readAskedTurn_ = 0;
  std::uint64_t reportedTurn_ = 0;
  Handler handler_;
};

// A one-shot timer of a loop. Arming an armed timer moves its deadline. The
// destructor disarms it. Not copyable or movable (the loop refers to it).
class Timer {
 public:
  Timer() = default;
  Timer(EventLoop* loop, std::function<void()> handler);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // For a default-constructed timer, or to change the handler.
  void Bind(EventLoop* loop, std::function<void()> handler);
  // Runs the handler in the first turn whose Now() is at or past `deadline`
  // (steady milliseconds of the loop's clock). A timer armed by a handler of
  // the timer phase for a time already past runs in the next turn. Arming a
  // timer bound to no loop does nothing.
  void ArmAt(std::int64_t deadline);
  // From Now() within a turn, from the clock's reading outside one.
  void ArmIn(std::int64_t milliseconds);
  void Disarm();
  bool armed() const { return heapIndex_ != -1; }
  std::int64_t deadline() const { return deadline_; }

 private:
  friend class EventLoop;
  EventLoop* loop_ = nullptr;
  std::function<void()> handler_;
  std::int64_t deadline_ = 0;
  std::uint64_t order_ = 0;  // arming order, to keep equal deadlines first-armed first
  // Position in the loop's heap; -1: not armed; below -1: due in the turn
  // under way, waiting in the loop's batch of due timers.
  int heapIndex_ = -1;
};

}  // namespace inetproxy
