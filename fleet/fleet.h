// The fleet: proxies that share their recordings through one Redis server,
// so that a replay on any member finds the newest recording made by any
// member. StartFleet sets the store's hooks (recording/recording_hooks.h, in
// the store's context given to it) to the publisher (fleet/publisher.h) and the remote reader
// (fleet/remote_reader.h); without a Redis server named, it does nothing and
// the store stays local as before.
//
// The password: INTERNET_PROXY_REDIS_PASSWORD, else the first line of the
// file INTERNET_PROXY_REDIS_PASSWORD_FILE; sent with AUTH on every
// connection, never logged. Both variables leave the environment at the
// start, as the signing key's do.
//
// INTERNET_PROXY_FLEET_LEASE_MS, read (and removed) with them, shortens or
// lengthens the lease of a running recording (fleet/fleet_keys.h: 3000 ms,
// renewed every third of it), from 300 to 60000 ms; tests make it short so
// that a member's death shows within a second. Any other value is reported
// (event 107) and leaves the lease as it is.
//
// Owns: the password, from the start on (until then the service object's
// TakenFleetPassword holds the variables).
// Threads: the main thread, before any connection exists (start) and at
// the stop.
// Failures: StartFleet returns false, after event 107, when the password
// file cannot be read or no thread can be had; the start then fails.
#pragma once

#include <cstdint>
#include <string>

#include "recording/recording_hooks.h"

namespace inetproxy {

// Responses longer than this stay local-only unless -s says otherwise.
inline constexpr std::int64_t DefaultFleetShareLimit = 64 * 1024 * 1024;

struct FleetSettings {
  std::string redisHost;  // empty: no fleet
  std::uint16_t redisPort = 0;
  std::int64_t shareLimit = DefaultFleetShareLimit;
  // How long a completed recording stays in Redis: as long as the local
  // one (-e).
  int recordingLifetimeSeconds = 60;
};

// The password variables as taken out of the environment, until the fleet
// starts. Wiped by StartFleet and by the destructor; never copied.
struct TakenFleetPassword {
  TakenFleetPassword() = default;
  ~TakenFleetPassword() { Wipe(); }
  TakenFleetPassword(const TakenFleetPassword&) = delete;
  TakenFleetPassword& operator=(const TakenFleetPassword&) = delete;
  void Wipe();

  bool hasPassword = false;
  std::string password;
  bool hasFile = false;
  std::string file;
  // The lease variable, as text.
  bool hasLease = false;
  std::string lease;
};

// Takes the password variables out of the environment into `taken`. Before
// any thread or child exists.
void TakeFleetPasswordSettings(TakenFleetPassword* taken);

// Whether this build can share recordings (hiredis was found).
bool FleetBuiltIn();

// Reads the password from what was taken (wiping it, whatever the outcome)
// and starts sharing.
bool StartFleet(const FleetSettings& settings, TakenFleetPassword* taken,
                RecordingFleetHooks* hooks);
// The stop: the publisher's queue is dropped and its thread ends on its own.
void StopFleet();

// What the fleet's publisher counts (the admin listener's metrics): the
// pieces and bytes queued now, the pieces a full queue refused and the
// outages of Redis since the start. False without a fleet. Any thread.
struct FleetStatistics {
  std::int64_t queuedPieces = 0;
  std::int64_t queuedBytes = 0;
  std::uint64_t piecesDropped = 0;
  std::uint64_t outages = 0;
};
bool ReadFleetStatistics(FleetStatistics* statistics);

}  // namespace inetproxy
