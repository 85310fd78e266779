// The fleet: the store's hooks set to the publisher and the remote reader.
#include "fleet/fleet.h"

#include "base/events.h"
#include "fleet/fleet_keys.h"
#include "fleet/fleet_password.h"
#include "fleet/publisher.h"
#include "fleet/remote_reader.h"
#include "recording/recording_hooks.h"

namespace inetproxy {

bool FleetBuiltIn() {
  return true;
}

namespace {

// The lease the variable asks for, or the default when it is not set or
// cannot be read.
int LeaseOf(const TakenFleetPassword& taken) {
  if (!taken.hasLease) return FleetLeaseMilliseconds;
  int lease = 0;
  bool readable = !taken.lease.empty() && taken.lease.size() <= 5;
  for (char c : taken.lease) {
    if (c < '0' || c > '9') readable = false;
    if (readable) lease = lease * 10 + (c - '0');
  }
  if (!readable || lease < 300 || lease > 60000) {
    LogMessage("Invalid fleet lease : %s. Parameter ignored", taken.lease.c_str());
    return FleetLeaseMilliseconds;
  }
  return lease;
}

}  // namespace

bool StartFleet(const FleetSettings& settings, TakenFleetPassword* taken,
                RecordingFleetHooks* hooks) {
  int lease = LeaseOf(*taken);
  std::string password;
  if (!LoadFleetPassword(taken, !settings.redisHost.empty(), &password)) return false;
  if (settings.redisHost.empty()) return true;
  PublisherSettings publisher;
  publisher.leaseMilliseconds = lease;
  publisher.leaseRenewalMilliseconds = lease / 3;
  publisher.endpoint.host = settings.redisHost;
  publisher.endpoint.port = settings.redisPort;
  publisher.endpoint.password = password;
  publisher.shareLimit = settings.shareLimit;
  publisher.completedLifetimeMilliseconds =
      static_cast<std::int64_t>(settings.recordingLifetimeSeconds) * 1000;
  ConfigureRemoteReader(publisher.endpoint);
  if (!StartPublisher(publisher)) return false;
  hooks->begin = &BeginPublication;
  hooks->write = &WritePublication;
  hooks->end = &EndPublication;
  hooks->drop = &DropPublication;
  hooks->order = &PublicationOrder;
  hooks->findNewer = &FindNewerRemote;
  hooks->read = &ReadRemote;
  hooks->release = &ReleaseRemote;
  return true;
}

// The hooks stay set: later calls still reach the publisher, which queues nothing once it is
// stopping.
void StopFleet() {
  StopPublisher();
}

bool ReadFleetStatistics(FleetStatistics* statistics) {
  PublisherStatistics publisher;
  if (!ReadPublisherStatistics(&publisher)) return false;
  statistics->queuedPieces = publisher.queuedPieces;
  statistics->queuedBytes = publisher.queuedBytes;
  statistics->piecesDropped = publisher.piecesDropped;
  statistics->outages = publisher.outages;
  return true;
}

}  // namespace inetproxy
