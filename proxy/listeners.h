// The acceptor: the two listeners (fetch and replay ports of the context's
// settings, both on its listening address), the admin listener when -m
// names one (on its own address: proxy/admin.h), and the accept loop's step
// with the admission of each client, which it hands to the engine's workers
// (proxy/engine.h); and the janitor's thread. An admin listener that cannot
// be had fails the start as the other two do.
//
// Without -b each listener is one IPv6 socket with IPV6_V6ONLY off, serving
// both families; an IPv4 client arrives IPv4-mapped and is taken as the
// IPv4 address it is (for admission and the access log). A host without
// IPv6 (no IPv6 socket, or none that serves IPv4 too) gets IPv4 listeners
// on every address instead, said once (per Listeners) in event 107. A -b
// that could not be read opens nothing: the start fails with EINVAL. Every
// accepted client's socket has TCP_NODELAY.
//
// Admission, in order, of each accepted client (on the admin listener too,
// whose refusals are counted but get no access-log line):
//  1. a client whose address ClientAdmitted refuses gets the 403 page;
//  2. when connectionLimit connections are live, the 503 page;
//  3. else its Connection (with its address) goes to the next worker.
// A refusal never holds up the loop and reaches no worker: the page, signed
// as every response is, goes out in one non-blocking send (a fresh socket's
// send buffer always has room for a page of under 1 KB; should the send
// still be short, the rest is dropped), whatever the client sent by then is
// read and dropped without waiting (a close with unread bytes would reset the
// connection, and the reset could cost the client its page), the socket is
// closed, and the access log gets a line with the reason "refused" (1) or
// "over-capacity" (2), and the page's status (000 when not even its first
// byte went out).
//
// The connection cap is the settings' connectionLimit. When it is 0 at the
// start, Start derives it from the process's descriptor limit
// (whose soft value it first raises to the hard one): a fetch holds up to
// DescriptorsPerConnection descriptors (client, server, recording file), and
// ReservedDescriptors stay for the rest of the process (listeners, the
// accept waker, the spare descriptor, the event and access logs, standard
// streams), so the cap is (soft limit - ReservedDescriptors) /
// DescriptorsPerConnection, at least 1 and at most MaximumConnectionLimit.
//
// Out of descriptors: an accept that fails with EMFILE or ENFILE leaves its
// client waiting in the listener's queue and the listener readable. The
// loop holds a spare descriptor for that moment: it gives it up, accepts
// the waiting client with the room it made, refuses it with the 503 page
// (reason "no-descriptors"; the 403 page, "refused", when the client is not
// admitted anyway) and takes the spare again. When no spare can be had, or
// the accept fails even so, the loop pauses OutOfDescriptorsPauseMilliseconds
// (a wait that a stop still wakes) instead of trying again at once. Each
// episode, from the first such failure to the next accept that succeeds
// normally, reports one event 107.
//
// Owns: the two listening sockets, the waker of the accept wait and the
// spare descriptor; it uses the engine (proxy/engine.h), which counts the
// live connections.
// Threads: Start from Init; AcceptStep on the thread that runs the
// service; Close from the stop, which wakes and waits for an accept wait in
// progress (a pause included) before closing anything; StartJanitor once
// per process, before any worker exists; the counts from any thread. The
// destructor once no accept step runs.
// Failures: Start returns 0 after event 107, with the failing call's error
// as the last error; accept and wait errors are silent but for the event of
// running out of descriptors; a thread that cannot be started is reported
// (event 107) and nothing else.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"
#include "proxy/connection.h"
#include "proxy/engine.h"
#include "proxy/metrics.h"

namespace inetproxy {

// Descriptors a fetch connection holds at most: client, server, recording.
inline constexpr int DescriptorsPerConnection = 3;
// Descriptors left to the rest of the process when the cap is derived.
inline constexpr int ReservedDescriptors = 64;
// The pause of the accept loop when not even the spare descriptor lets it
// take a waiting client.
inline constexpr int OutOfDescriptorsPauseMilliseconds = 200;

class Listeners {
 public:
  // The context and the engine must outlive the object.
  Listeners(const ProxyContext* context, Engine* engine);
  // Closes the listeners (as Close) and frees the waker.
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Raises the descriptor limit, derives the connection cap when none is
  // set, takes the spare descriptor and opens both listeners; 0 (after
  // event 107) when a listener cannot be had.
  int Start() EXCLUDES(guard_);
  // One wait of at most 5 seconds and at most one accept per listener.
  int AcceptStep() EXCLUDES(guard_);
  // Closes both listeners once no accept wait uses them, and gives the
  // spare descriptor back. Returns 1. The stop closes the recording table
  // right after (base/stop.h).
  int Close() EXCLUDES(guard_);
  // The connection cap: the settings' connectionLimit, or once a start has
  // derived it, the derived one; 0 before.
  int ConnectionLimit() const { return connectionLimit_.load(); }
  // Connections handed to a worker that have not closed (Engine).
  int LiveConnections() const;
  // Whether the fetch and the replay listeners are open and no stop is
  // closing them (the admin listener's health). Any thread.
  bool Serving() const EXCLUDES(guard_);
  // The acceptor's counters (proxy/metrics.h), written by the thread that
  // runs the accept loop alone.
  const LoopCounters& Counters() const { return counters_; }

 private:
  enum class AcceptStart : std::uint8_t;
  // A client accepted on the listener of a mode, with its address (an IPv4
  // client of a dual-stack listener as IPv4).
  struct AcceptedClient {
    platform::Socket socket = platform::NoSocket;
    platform::IpAddress address;
  };

  static platform::Socket AcceptFrom(platform::Socket listener, AcceptedClient* client);

  void TakeSpareLocked() REQUIRES(guard_);
  void TakeSpare() EXCLUDES(guard_);
  bool ReleaseSpare() EXCLUDES(guard_);
  void CloseListenersLocked() REQUIRES(guard_);
  bool OpenListener(platform::Socket listener, const platform::IpAddress& address,
                    std::uint16_t port) REQUIRES(guard_);
  bool StartLocked() REQUIRES(guard_);
  AcceptStart BeginAcceptWait(platform::SocketWait waits[3], int* count, platform::Waker** waker)
      EXCLUDES(guard_);
  bool RefuseOverDescriptorLimit(platform::Socket listener, ConnectionMode mode, int error);
  bool AcceptClient(platform::Socket listener, ConnectionMode mode, AcceptedClient* client);
  void ServeAccepted(const AcceptedClient& client, ConnectionMode mode);

  const ProxyContext* const context_;
  Engine* const engine_;
  // The listeners are opened by Start or the accept loop and closed by the
  // stop, which runs on another thread. The accept loop copies them out
  // under the guard and marks its wait in progress; Close wakes that wait
  // and closes nothing until it has ended, so a closed descriptor (whose
  // number may already belong to a new socket) is never waited on or
  // accepted from.
  mutable platform::Mutex guard_;
  platform::Socket fetchListener_ GUARDED_BY(guard_) = platform::NoSocket;
  platform::Socket replayListener_ GUARDED_BY(guard_) = platform::NoSocket;
  platform::Socket adminListener_ GUARDED_BY(guard_) = platform::NoSocket;
  bool acceptInProgress_ GUARDED_BY(guard_) = false;
  bool closing_ GUARDED_BY(guard_) = false;
  // Signalled when an accept wait has ended; waited on by Close.
  platform::CondVar acceptEnded_ GUARDED_BY(guard_){&guard_};
  // Created by the first start or step, destroyed with the object: a wait
  // may name it at any time before.
  platform::Waker* waker_ GUARDED_BY(guard_) = nullptr;
  // Given up by the accept loop when descriptors run out, so that the
  // client then waiting can still be taken and answered; none while given
  // up, or when it could not be had.
  platform::SpareDescriptor spare_ GUARDED_BY(guard_) = platform::NoSpareDescriptor;
  // Whether a start found no IPv6 and said so (event 107, once).
  bool ipv6MissingReported_ GUARDED_BY(guard_) = false;
  // Written by a start (under the guard), read by the accept loop.
  std::atomic<int> connectionLimit_{0};
  // Whether the accept loop is in an episode of running out of
  // descriptors, whose one event has been reported. Touched only by the
  // thread that runs the accept loop.
  bool outOfDescriptors_ = false;
  LoopCounters counters_;
};

// Starts the janitor thread. Returns 1.
int StartJanitor();

// The connection cap for a soft descriptor limit (-1: unknown, taken as
// 1024), as described above.
int DerivedConnectionLimit(std::int64_t descriptorLimit);
// Whether a connect to the target would reach one of this proxy's own
// listeners: its port is the fetch or the replay port, and its address is
// the listening address, or with the default listeners any address of this
// machine. The port is compared first, so only a target on one of those two
// ports costs a look at the address (platform::IsLocalAddress: one socket
// bound and closed). Any thread, once the settings are read.
bool IsOwnListeningAddress(const platform::SocketAddress& target);

}  // namespace inetproxy
