// The names of the fleet's keys in Redis, and the lifetimes they carry.
//
// One recording's keys share one hash tag, "{r<sequence>}", so that a Redis
// Cluster keeps them in one slot; one request key's index has a tag of its
// own, "{k<MD5 of the key in lowercase hex>}": the key's text (method, one
// blank, absolute URL) never appears in a key name, only inside the state hash.
//   internet-proxy:sequence            counter; the publisher's place script
//                                      gives each recording its place in the
//                                      fleet's start order from it
//   internet-proxy:{k<md5>}:index      sorted set: member and score the
//                                      sequence of each recording of the key
//   internet-proxy:{r<seq>}:state      string "<status> <length>\n<key text>",
//                                      status running, complete or incomplete
//                                      (one SET with its lifetime); while
//                                      running, its lifetime is the lease
//   internet-proxy:{r<seq>}:bytes      stream: one entry per piece ("d"), and
//                                      a last entry ("e") that says how it ended;
//                                      none for a small response whose start
//                                      and end one batch published: its state
//                                      holds it whole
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
  // Status whole: the response.
  std::string bytes;
};
std::string FleetStateValue(const char* status, std::int64_t length, const std::string& key);
// "whole <length>\n<key text>\n<bytes>": the response's bytes are the value's
// last <length>, so that the key's text may hold anything.
std::string FleetWholeStateValue(const std::string& key, std::string_view bytes);
// False when the value is not one FleetStateValue or FleetWholeStateValue
// makes.
bool ReadFleetState(std::string_view value, FleetState* state);

// Members an index keeps: the newest ones; a lookup considers fewer.
inline constexpr int FleetIndexLength = 16;

// Field names and values inside the keys.
inline constexpr char FleetPieceField[] = "d";
inline constexpr char FleetEndField[] = "e";
inline constexpr char FleetRunning[] = "running";
inline constexpr char FleetComplete[] = "complete";
inline constexpr char FleetIncomplete[] = "incomplete";
// A complete response held whole in the state, behind the key's text
// (FleetWholeStateValue); it has no bytes stream.
inline constexpr char FleetWhole[] = "whole";

// A completed recording lives as long in Redis as a local one: a minute
// unless -e says otherwise.
inline constexpr int FleetCompletedLifetimeMilliseconds = 60 * 1000;
// A recording still being fetched holds a lease: its state and bytes live
// this long after their last renewal, which its member's publisher makes
// about every FleetLeaseRenewalMilliseconds for as long as the fetch runs,
// bytes or not. Three renewals to a lease: one late or lost renewal (a busy
// Redis, a long batch) never ends a live recording, and a recording whose
// member died lapses within three seconds, after which a replay following
// it ends it as cut and lookups pass over it.
inline constexpr int FleetLeaseMilliseconds = 3000;
inline constexpr int FleetLeaseRenewalMilliseconds = 1000;
// A running recording's index is refreshed at most this often.
inline constexpr int FleetRefreshMilliseconds = 60 * 1000;
// The index outlives every recording it names. A streamed recording's end
// does not set it again, so the last refresh while it ran (at most
// FleetRefreshMilliseconds and a renewal before its end) must carry it
// through its lifetime (`completedMilliseconds`) after the end: two minutes
// more than that lifetime, and eleven minutes at least, so that an index
// (and with it the highest place of its key) stays ten minutes past a
// recording of the default lifetime.
inline constexpr std::int64_t FleetIndexMarginMilliseconds = 2 * 60 * 1000;
inline constexpr std::int64_t FleetIndexLifetime(std::int64_t completedMilliseconds) {
  const std::int64_t least = 11 * 60 * 1000;
  const std::int64_t lifetime = completedMilliseconds + FleetIndexMarginMilliseconds;
  return lifetime > least ? lifetime : least;
}

// The most bytes one stream entry holds.
inline constexpr std::size_t FleetPieceLimit = 64 * 1024;
// The most bytes a response inlined in its state holds.
inline constexpr std::size_t FleetInlineLimit = 64 * 1024;

}  // namespace inetproxy
