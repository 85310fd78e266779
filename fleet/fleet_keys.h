// The names of the fleet's keys in Redis, and the lifetimes they carry.
//
// One recording's keys share one hash tag, "{r<sequence>}", so that a Redis
// Cluster keeps them in one slot; one request key's index has a tag of its
// own, "{k<MD5 of the key in lowercase hex>}": the key's text (method, one
// blank, absolute URL) never appears in a key name, only inside the state hash.
//   internet-proxy:sequence            counter; INCRBY gives each recording
//                                      its place in the fleet's start order
//   internet-proxy:{k<md5>}:index      sorted set: member and score the
//                                      sequence of each recording of the key
//   internet-proxy:{r<seq>}:state      string "<status> <length>\n<key text>",
//                                      status running, complete or incomplete
//                                      (one SET with its lifetime)
//   internet-proxy:{r<seq>}:bytes      stream: one entry per piece ("d"), and
//                                      a last entry ("e") that says how it ended
//
// Owns: nothing. Threads: any. Failures: none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace inetproxy {

inline constexpr char FleetSequenceKey[] = "internet-proxy:sequence";

std::string FleetIndexKey(const char* key);
std::string FleetStateKey(std::uint64_t sequence);
std::string FleetBytesKey(std::uint64_t sequence);

// A recording's state as its state key holds it.
struct FleetState {
  std::string status;
  std::int64_t length = 0;
  std::string key;
};
std::string FleetStateValue(const char* status, std::int64_t length, const std::string& key);
// False when the value is not one FleetStateValue makes.
bool ReadFleetState(std::string_view value, FleetState* state);

// Members an index keeps: the newest ones; a lookup considers fewer.
inline constexpr int FleetIndexLength = 16;

// Field names and values inside the keys.
inline constexpr char FleetPieceField[] = "d";
inline constexpr char FleetEndField[] = "e";
inline constexpr char FleetRunning[] = "running";
inline constexpr char FleetComplete[] = "complete";
inline constexpr char FleetIncomplete[] = "incomplete";

// A completed recording lives as long in Redis as a local one: a minute
// unless -e says otherwise.
inline constexpr int FleetCompletedLifetimeMilliseconds = 60 * 1000;
// A recording still being fetched lives this long after its last refresh;
// it only runs out when its member died before publishing its end.
inline constexpr int FleetRunningLifetimeMilliseconds = 10 * 60 * 1000;
// A running recording's lifetime is refreshed at most this often.
inline constexpr int FleetRefreshMilliseconds = 60 * 1000;
// The index outlives every recording it names by a minute, whether running
// or completed (with a lifetime of `completedMilliseconds`).
inline constexpr std::int64_t FleetIndexLifetime(std::int64_t completedMilliseconds) {
  return (completedMilliseconds > FleetRunningLifetimeMilliseconds
              ? completedMilliseconds
              : std::int64_t{FleetRunningLifetimeMilliseconds}) +
         60 * 1000;
}

// The most bytes one stream entry holds.
inline constexpr std::size_t FleetPieceLimit = 64 * 1024;

}  // namespace inetproxy
