// The workers: one event loop per worker thread, each owning the connections
// handed to it from the accept to the close (proxy/live_connection.h), and
// the small pool that takes the calls which block (name lookups, the
// fleet's remote work) off every loop.
//
// One acceptor, the service's thread (proxy/listeners.h), admits each client
// and hands its connection to the next worker in turn, through the worker's
// loop (EventLoop::Post: a queue and a wake). One acceptor rather than a
// listener per worker with SO_REUSEPORT: the admission rules, the connection
// cap, the descriptor-exhaustion refusals and the stop stay in one place,
// Windows has no such option and needs the hand-off anyway, and an accept
// costs little beside a request; the kernel's spreading of SO_REUSEPORT is
// also by hash, which leaves one worker with most connections of a few
// clients, where turns spread them evenly.
//
// Owns: the workers, their loops and connections, each worker's idle server
// connections (proxy/origin_pool.h, closed by the stop), and the pool. A started
// engine's workers and pool outlive the engine, as long as the process:
// after the stop a pool thread may still deliver a lookup's answer to a
// loop, and the stopped connections' records and sockets are left for the
// process end (base/stop.h). Its destruction hands them to the process's
// list of remains (proxy/engine.cc), where they stay reachable; only an
// engine that never started frees everything itself.
// Threads: Start from the service's start, HandOff from the acceptor alone,
// Stop from the stop (after Start has returned), WorkerCount and
// LiveConnections from any thread. Start makes `count` workers and
// WorkerPoolThreads pool threads.
// The stop (base/stop.h): Stop wakes every loop, which ends each of
// its connections where it stands (LiveConnection::Stop: the access-log line
// with "stopped", nothing more sent by a replay or a tunnel) and leaves its
// turns; Stop returns once every loop has. The connections' records
// and sockets are left for the process end.
// Failures: Start returns 0 (after event 107) when not even one worker
// could start; HandOff never fails (before Start, or after the stop, it
// closes the client).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "proxy/connection.h"
#include "proxy/metrics.h"

namespace inetproxy {

// Threads of the pool: lookups that block for the resolver's whole time-out
// hold one each, so a few keep a slow name from holding up the others.
inline constexpr int WorkerPoolThreads = 4;

class Engine {
 public:
  // The context is lent to every connection and must outlive the engine.
  explicit Engine(const ProxyContext* context);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the workers and the pool, once; later calls return 1. A worker
  // count (ProxySettings::workerCount) of 0 means one per processor
  // (DerivedWorkerCount, proxy/settings.h).
  int Start() EXCLUDES(guard_);
  // Takes ownership of an admitted client's record and gives it to the next
  // worker, which begins with its first request. The connection counts as
  // live until its close (a connection the stop ends stays counted).
  void HandOff(Connection* connection);
  // The stop: see above. Nothing before Start; a second call does nothing.
  void Stop() EXCLUDES(guard_);
  // The workers running (0 before the start).
  int WorkerCount() const;
  // Connections handed off that have not closed.
  int LiveConnections() const { return live_.load(); }
  // Calls `visit` with each worker's counters (proxy/metrics.h); nothing
  // before the start. Any thread.
  void VisitCounters(const std::function<void(const LoopCounters&)>& visit) const;

  // The workers and the pool (proxy/engine.cc).
  struct State;

 private:
  const ProxyContext* const context_;
  platform::Mutex guard_;
  // Made by Start; see Owns above for why a started one is never freed.
  State* state_ GUARDED_BY(guard_) = nullptr;
  bool stopped_ GUARDED_BY(guard_) = false;
  // Set once, under the guard, when the state is complete; read without it
  // by the hand-off, which the acceptor calls only after the start.
  std::atomic<State*> started_{nullptr};
  // Only the hand-off adds to it (the acceptor's thread), so the acceptor's
  // look at the count before it hands off is never outrun by another
  // addition; the workers only take away.
  std::atomic<int> live_{0};
};

}  // namespace inetproxy
