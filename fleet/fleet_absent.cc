// The fleet in a build without a Redis client: a Redis server named on the
// command line is reported and ignored, and recordings stay local.
#include "base/events.h"
#include "fleet/fleet.h"
#include "fleet/fleet_password.h"

namespace inetproxy {

bool FleetBuiltIn() {
  return false;
}

bool StartFleet(const FleetSettings& settings, TakenFleetPassword* taken,
                RecordingFleetHooks* /*hooks*/) {
  std::string password;
  LoadFleetPassword(taken, false, &password);
  if (!settings.redisHost.empty()) {
    LogMessage(
        "Redis %s:%u : this build shares no recordings (built without hiredis). "
        "Parameter ignored",
        settings.redisHost.c_str(), static_cast<unsigned>(settings.redisPort));
  }
  return true;
}

void StopFleet() {}

bool ReadFleetStatistics(FleetStatistics* /*statistics*/) {
  return false;
}

}  // namespace inetproxy
