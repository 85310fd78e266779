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
// Threads: `count` workers and WorkerPoolThreads pool threads, started once
// per process by StartWorkers and never ended before the process ends (the
// stop leaves the workers' loops and the pool idle).
// The stop (base/stop.h): StopWorkers wakes every loop, which ends each of
// its connections where it stands (LiveConnection::Stop: the access-log line
// with "stopped", nothing more sent by a replay or a tunnel) and leaves its
// turns; StopWorkers returns once every loop has. The connections' records
// and sockets are left for the process end.
// Failures: StartWorkers returns 0 (after event 107) when not even one worker
// could start; HandOffConnection never fails (before StartWorkers, or after
// the stop, it closes the client).
#pragma once

#include "proxy/connection.h"

namespace inetproxy {

// Threads of the pool: lookups that block for the resolver's whole time-out
// hold one each, so a few keep a slow name from holding up the others.
inline constexpr int WorkerPoolThreads = 4;
// Starts the workers and the pool, once per process; later calls return 1.
// A worker count (proxySettings.workerCount) of 0 becomes one per processor
// first (DerivedWorkerCount, proxy/settings.h).
int StartWorkers();
// Takes ownership of an admitted client's record and gives it to the next
// worker, which begins with its first request. The connection counts as live
// until its close (ConnectionEnded, proxy/listeners.h).
void HandOffConnection(Connection* connection);
// The stop: see above.
void StopWorkers();
// The workers running (0 before the start).
int WorkerCount();

}  // namespace inetproxy
