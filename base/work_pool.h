// A small pool of threads for the calls that block and have no
// non-blocking form: name resolution (getaddrinfo) and the fleet's reads
// from Redis. A loop hands such a call to the pool and gets the result back
// through EventLoop::Post, so no loop ever waits on it.
//
// A fixed number of threads, started by the constructor; work runs in the
// order it was submitted, on whichever thread is free. A piece of work the
// caller gave up on (its connection ended) still runs to its end; whatever
// it delivers is for the caller to ignore (a shared cancellation flag, or a
// posted task that finds its connection gone).
//
// Owns: its threads and its queue.
// Threads: Submit from any thread; the destructor from one that is not a
// pool thread.
// Failures: the constructor starts as many threads as it can (at least one,
// or Submit runs nothing and returns false); Submit returns false after
// Shutdown or without a thread.
#pragma once

#include <functional>
#include <memory>

namespace inetproxy {

class WorkPool {
 public:
  explicit WorkPool(int threads);
  // Shuts down, then waits for the work in progress to end.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  bool Submit(std::function<void()> work);
  // Work still queued is dropped (destroyed without running); work in
  // progress continues; later submissions are refused. Does not wait.
  void Shutdown();
  // Shutdown, then the threads run on without anybody waiting for them: for
  // a pool that lives as long as the process, whose threads may still be in
  // a call that blocks (a name lookup) when the process stops. Its threads
  // keep using the pool's state, so a detached pool is never destroyed.
  void Detach();
  int ThreadCount() const;
  // Work queued and not yet begun (tests).
  int QueuedCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace inetproxy
