#include "host/proxy_service.h"

#include <cerrno>
#include <string>

#include "base/events.h"
#include "fleet/fleet.h"
#include "platform/process.h"
#include "platform/tls.h"
#include "proxy/access_log.h"
#include "proxy/settings.h"
#include "proxy/signing_key.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// The last error becomes the exit code of a failed start; a failure whose
// cause left none must still not end the process as a success.
int FailStart() {
  if (platform::LastError() == 0) platform::SetLastError(EINVAL);
  return 0;
}

// A start that fails once the store has its directory removes it again,
// rather than leave it for the next start: the failing step's error stays
// the exit code.
int FailStoreStart() {
  int error = platform::LastError();
  CloseRecordingTable();
  platform::SetLastError(error);
  return FailStart();
}

}  // namespace

ProxyService::ProxyService()
    : ServiceHost("Internet Proxy"), recordingContext_(new RecordingContext) {
  UseRecordingContext(recordingContext_);
  context_.accessLog = &accessLog_;
  context_.engine = &engine_;
  context_.listeners = &listeners_;
}

// A signal while no log is open does nothing; the watcher keeps the log's
// state alive (AccessLog::ReopenRequest), so a signal after the service
// object has gone finds it closed.
void ProxyService::WatchRotations() {
  if (!platform::WatchReopenSignal(accessLog_.ReopenRequest())) {
    LogMessage("Unable to create thread");
  }
}

ProxyService::~ProxyService() = default;

bool ProxyService::SetUpTls() {
  const std::string& anchors = proxySettings.originTrustFile;
  if (!platform::TlsAvailable()) {
    // As the fleet where its client is not built: said once, then ignored;
    // https targets get the 501 page.
    if (!anchors.empty()) {
      LogMessage(
          "Trust anchors %s : this build has no TLS, https is not fetched. Parameter ignored",
          anchors.c_str());
    }
    return true;
  }
  std::string error;
  tlsClient_ = platform::TlsClientConfig::Create(anchors, &error);
  if (tlsClient_ == nullptr) {
    if (!anchors.empty()) {
      LogMessage("Unable to read the trust anchors %s : %s", anchors.c_str(), error.c_str());
      return false;
    }
    LogMessage("Unable to set up TLS towards origins : %s. https targets are refused",
               error.c_str());
  }
  context_.tlsClient = tlsClient_.get();
  tlsServer_ = platform::TlsServerConfig::Create(&error);
  if (tlsServer_ == nullptr) {
    LogMessage("Unable to set up TLS towards clients : %s", error.c_str());
  }
  context_.tlsServer = tlsServer_.get();
  return true;
}

void ProxyService::TakeSettingsFromEnvironment() {
  TakeSigningKeySettings(&takenKey_);
  TakeCertificateAuthoritySettings(&takenAuthority_);
  TakeFleetPasswordSettings(&takenPassword_);
}

int ProxyService::Init() {
  // The key is checked before anything listens, so that no response ever
  // leaves unsigned for want of one.
  if (LoadSigningKey(&takenKey_) == 0) return FailStart();
  if (!SetUpTls()) return FailStart();
  // Likewise the certificate authority: a CONNECT that is to be
  // intercepted never finds the proxy without its leaves.
  if (!proxySettings.interceptPorts.empty()) {
    authority_ = LoadCertificateAuthority(&takenAuthority_, context_.clock.NowSeconds());
    if (authority_ == nullptr) return FailStart();
    if (context_.tlsServer == nullptr) {
      LogMessage("Unable to intercept CONNECTs without TLS towards clients");
      return FailStart();
    }
    leaves_ = std::make_unique<LeafCache>(authority_.get());
    context_.leaves = leaves_.get();
  }
  // Before the store is in service, as the janitor reads it from then on,
  // and the store's segments take their lingering from it when opened.
  recordingContext_->lifetimeSeconds = proxySettings.recordingLifetimeSeconds;
  RecordingStoreSettings storeSettings;
  storeSettings.capBytes = proxySettings.storeCapBytes;
  if (OpenRecordingStore(storeSettings) == 0) {
    // Out of service, the store would refuse every recording: a fetch port
    // that records nothing is no use to a replay.
    LogMessage("Unable to open the recording store");
    return FailStart();
  }
  // Opened before anything listens, so that every response has its line
  // and a log that cannot be written fails the start rather than be missed.
  // Shared before anything listens, so that every fetch is published.
  if (!StartFleet(proxySettings.fleet, &takenPassword_, &recordingContext_->fleetHooks)) {
    return FailStoreStart();
  }
  if (!accessLog_.Open(proxySettings.accessLogPath.c_str(), proxySettings.accessLogFormat)) {
    return FailStoreStart();
  }
  if (accessLog_.Enabled()) WatchRotations();
  // The workers before the listeners: the first client accepted is handed
  // to one at once.
  if (engine_.Start() == 0) {
    int error = platform::LastError();
    accessLog_.Close();
    platform::SetLastError(error);
    return FailStoreStart();
  }
  if (listeners_.Start() == 0) {
    int error = platform::LastError();
    accessLog_.Close();
    platform::SetLastError(error);
    return FailStoreStart();
  }
  // Calls that succeeded may leave a stale error behind; a successful start
  // reports none.
  platform::SetLastError(0);
  return 1;
}

void ProxyService::Run() {
  while (running != 0) listeners_.AcceptStep();
}

void ProxyService::Stop() {
  // The stop: see base/stop.h. No accept comes after the listeners close,
  // and no Recording after the table closes.
  listeners_.Close();
  // Every loop ends its connections where they stand before the table
  // closes, so that the lines of the stopped ones are written.
  engine_.Stop();
  CloseRecordingTable();
  // After the table: no fetch publishes any more; what was queued stays
  // local.
  StopFleet();
  // Written out before the stop's event; lines of connections that the stop
  // cuts later find the log closed.
  accessLog_.Close();
}

}  // namespace inetproxy
