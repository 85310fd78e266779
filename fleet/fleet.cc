// The fleet: the store's hooks set to the publisher and the remote reader.
#include "fleet/fleet.h"

#include "base/events.h"
#include "fleet/fleet_password.h"
#include "fleet/publisher.h"
#include "fleet/remote_reader.h"
#include "recording/recording_hooks.h"

namespace inetproxy {

bool FleetBuiltIn() {
  return true;
}

bool StartFleet(const FleetSettings& settings, TakenFleetPassword* taken,
                RecordingFleetHooks* hooks) {
  std::string password;
  if (!LoadFleetPassword(taken, !settings.redisHost.empty(), &password)) return false;
  if (settings.redisHost.empty()) return true;
  PublisherSettings publisher;
  publisher.endpoint.host = settings.redisHost;
  publisher.endpoint.port = settings.redisPort;
  publisher.endpoint.password = password;
  publisher.shareLimit = settings.shareLimit;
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

void StopFleet() {
  StopPublisher();
}

}  // namespace inetproxy
