// The proxy's service object: Init opens the recording table, the access
// log, starts the workers and opens both listeners; Run drives the accept
// loop; Stop closes the listeners, stops the workers, and closes the
// recording table and the access log.
//
// Owns: the proxy's context (proxy/proxy_context.h) and the objects it
// points at, as members built with the service object, before any hook can
// run: a stop may come while Init is still in progress, and every object's
// own lock then decides (base/stop.h). The settings they read are filled
// in later, before Init (ParseProxyOptions).
// Threads: the hooks are called by the service host (host/service_host.h).
// Failures: Init returns 0 after event 107.
#pragma once

#include <memory>

#include "fleet/fleet.h"
#include "host/service_host.h"
#include "platform/tls.h"
#include "proxy/access_log.h"
#include "proxy/certificate_authority_store.h"
#include "proxy/engine.h"
#include "proxy/leaf_cache.h"
#include "proxy/listeners.h"
#include "proxy/proxy_context.h"
#include "proxy/signing_key.h"
#include "recording/recording_context.h"

namespace inetproxy {

class ProxyService : public ServiceHost {
 public:
  ProxyService();
  ~ProxyService() override;

  // Takes the signing key's, the certificate authority's and the fleet's
  // variables out of the environment, for Init. The entry calls it before any thread or child
  // exists.
  void TakeSettingsFromEnvironment();

  int Init() override;
  void Run() override;
  void Stop() override;

 private:
  // logrotate renames the file and sends the reopen signal: the lines that
  // follow go to a new file at the log's path. The watcher, started by a
  // start that opened a log, lives as long as the process.
  void WatchRotations();
  // Makes the TLS configurations before anything listens. False when -T
  // named trust anchors that could not be read: the start fails rather
  // than fetch https with another trust than the one asked for.
  bool SetUpTls();

  // Wiped once Init has used them.
  TakenSigningKey takenKey_;
  TakenCertificateAuthority takenAuthority_;
  TakenFleetPassword takenPassword_;
  // With -M: the certificate authority and the leaves it mints, loaded by
  // Init before anything listens; built before the engine, so gone only
  // after its workers.
  std::unique_ptr<platform::CertificateAuthority> authority_;
  std::unique_ptr<LeafCache> leaves_;
  // The store's context, made and given to the store by the constructor
  // (before any thread exists) and filled by Init. It is never taken back:
  // the janitor and a late lookup on the pool may read it until the process
  // ends, so it outlives the service object (the store keeps it reachable).
  RecordingContext* const recordingContext_;
  // TLS towards origins and towards clients (SetUpTls), read by the
  // workers' connections through the context; they outlive the engine.
  std::unique_ptr<platform::TlsClientConfig> tlsClient_;
  std::unique_ptr<platform::TlsServerConfig> tlsServer_;
  // In the order they are built; destroyed the other way round.
  AccessLog accessLog_;
  ProxyContext context_;
  Engine engine_{&context_};
  Listeners listeners_{&context_, &engine_};
};

}  // namespace inetproxy
