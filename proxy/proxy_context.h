// The proxy's context: the one record through which the service's objects
// and the test seams reach the code that uses them, instead of globals. The
// service (host/proxy_service.h) fills one before anything starts and hands
// it down: to the acceptor (proxy/listeners.h), to the workers
// (proxy/engine.h), which lend it to each connection through LoopServices
// (proxy/live_connection.h), and to every connection record
// (Connection::context). A test builds its own, changes the seams it means
// to, and hands it to what it tests; a default-built one is the production
// proxy's.
//
// Owns: nothing. It points at objects the service owns, which outlive every
// user of the context.
// Threads: any thread may read it. It is filled before the workers start and
// read-only afterwards, so it needs no lock; a test changes a seam only
// while nothing that reads it runs.
// Failures: none.
#pragma once

#include <cstdlib>

#include "base/clock.h"
#include "platform/tls.h"
#include "proxy/byte_queue.h"
#include "proxy/connection.h"
#include "proxy/response_intake.h"
#include "proxy/settings.h"

namespace inetproxy {

class AccessLog;
class Engine;
class LeafCache;
class Listeners;

struct ProxyContext {
  // The settings, read once at the start (proxy/settings.h).
  const ProxySettings* settings = &proxySettings;
  // The time source of the workers' loops and of every time limit they
  // measure. A Clock is a small value whose copies share one source, so the
  // context holds it rather than a pointer.
  Clock clock;
  // Where the access lines go (the service's log, open or not); nullptr:
  // nowhere, and nothing is gathered for one.
  AccessLog* accessLog = nullptr;
  // The service's engine and listeners, whose counters and state the admin
  // listener reads (proxy/admin.h); nullptr: none to read.
  const Engine* engine = nullptr;
  const Listeners* listeners = nullptr;
  // TLS towards origins (what https fetches trust: the system's store and
  // -T's anchors, and their resumable sessions) and towards clients (what a
  // session presenting one of the proxy's leaves speaks); nullptr: that
  // side has no TLS in this build or this start, and an https target gets
  // the 501 page.
  const platform::TlsClientConfig* tlsClient = nullptr;
  const platform::TlsServerConfig* tlsServer = nullptr;
  // With -M: the leaves presented to intercepted clients; nullptr: nothing
  // is intercepted.
  LeafCache* leaves = nullptr;

  // The length of one wait for a client (or a tunnel's peer) to take queued
  // bytes, in milliseconds: WritableWaitSeconds, unless a test shortens it
  // to see a client that never drains.
  int writableWaitMilliseconds = WritableWaitSeconds * 1000;
  // What a connection's queues grow with (ByteQueue::reallocate, set by
  // InitConnection): std::realloc, unless a test makes growth fail.
  ReallocateFunction queueReallocate = std::realloc;
  // Where AppendResponse records in Fetch mode: RecordResponsePieces,
  // unless a test captures the pieces instead; nullptr records nothing.
  RecordFunction recordResponse = RecordResponsePieces;
};

}  // namespace inetproxy
