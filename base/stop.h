// The stop flags, and the one place that says what a stop guarantees.
//
// `running` is 1 from a successful start until a stop request; every loop of
// the proxy reads it without a lock. Only the service object writes it
// (host/service_host.cc): set by EnterRunning, cleared by StopService.
// `stopBegun` tells a stop apart from a start still in progress, where
// `running` is 0 as well: it is set by StopService before anything else
// of the sequence and never cleared while that service object lives.
//
// The stop, in order. Each participant's code points here.
//  1. Who asks. Under the service manager, the platform dispatcher turns
//     SIGTERM/SIGINT into a stop request and keeps one that arrives before
//     the control handler is registered, delivering it once it is
//     (platform/service_manager_linux.cc). In a foreground run the stop-signal
//     thread asks (host/entry.cc); the entry waits for a stop in progress to
//     end before the service object goes, and a later signal finds none.
//  2. The service object (ServiceHost::StopService) runs the sequence at most
//     once: stop pending is reported, `stopBegun` is set and `running`
//     cleared under the status lock, the Stop hook runs, event 108 is
//     raised, the record is reported. A stop may come while the start is
//     still in progress (Init may wait on a slow key file): the stop wins.
//     The start then opens no listener (Listeners::Start finds `stopBegun`
//     under the listener lock, so either it opened them first and the Stop
//     hook closes them, or it opens none), and reports neither running nor
//     event 105, since it decides that under the status lock too.
//  3. The Stop hook (host/proxy_service.cc) closes the listeners: the accept
//     wait in progress is woken and has ended before any listener closes, and
//     an accept step that comes later finds `running` clear and reopens
//     nothing (proxy/listeners.cc). Then it stops the workers
//     (proxy/engine.h): a task posted to each loop (whose waker ends its wait
//     at once) ends every connection of that loop where it stands
//     (LiveConnection::Stop: "stopped" in its access-log line; a fetch's
//     queued bytes get one send that does not wait, a replay or a tunnel
//     sends nothing more; its record, sockets and recording are left as they
//     are for the process end), and the loop leaves its turns; the hook waits
//     for every worker thread to end, so that from here on no connection
//     touches anything. Tasks still queued for a loop (a lookup's answer)
//     are never run. Then it closes the recording table: under
//     the table lock a closed mark is set and every Recording removed, in one
//     step, so no Recording can be added in between. It then waits for the
//     store work that began before the mark (an append, a read, a
//     janitor's tidy, a fetch's start): a write or read already under way
//     finishes on its segment first. Then it takes the segment stores out
//     of service, closing and deleting the segments, and removes the
//     process's whole recording directory; the stored recordings stay
//     allocated for the connections that still point at them
//     (recording/recording_table.h). With a fleet, the
//     publisher's queue is dropped next (what it held stays local) and its thread ends on its own
//     within its current Redis command's time limit, waited for by nobody (fleet/publisher.h). Last
//     it closes the access log: its writer writes out every line queued so far and ends, before
//     event 108 (proxy/access_log.cc).
//  4. What the others may still touch afterwards:
//     - no worker runs a turn any more; a pool thread may still finish a
//       name lookup or a read of a remote recording, whose answer goes to a
//       loop that never runs it (a remote recording it leaves is given back
//       through the fleet, which finds the store closed);
//     - the janitor ends after the first sweep that follows the stop; that
//       sweep finds the closed mark (recording/janitor.cc), and a sweep whose
//       tidy was punching or deleting segments when the mark came has ended
//       before the directory goes;
//     - the connections' lines were written before that close; the
//       reopen-signal thread finds it closed and does nothing;
//     - the accept loop ends within its current wait; the service thread
//       reports stopped and the dispatcher returns.
//  The table lock and the table itself live as long as the process, and so
//  do the workers' loops and the pool, so no thread that comes late ever
//  touches freed memory.
//
// Threads: any thread may read `running`; see above for who writes it.
#pragma once

#include <atomic>

namespace inetproxy {

// Whether the proxy is to go on: 1 from a successful start until a stop
// request.
extern std::atomic<int> running;

// Set for good once a stop request began the stop sequence.
extern std::atomic<bool> stopBegun;

// True once a stop request has cleared `running` (and before the start).
inline bool StopRequested() {
  return running.load() == 0;
}

}  // namespace inetproxy
