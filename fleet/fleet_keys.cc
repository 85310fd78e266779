// The names of the fleet's keys in Redis.
#include "fleet/fleet_keys.h"

#include <cstring>

#include "digest/md5.h"

namespace inetproxy {
namespace {

std::string RecordingKey(std::uint64_t sequence, const char* suffix) {
  std::string name = "internet-proxy:{r";
  name += std::to_string(sequence);
  name += "}:";
  name += suffix;
  return name;
}

}  // namespace

std::string FleetIndexKey(const char* key) {
  std::string name = "internet-proxy:{k";
  name += DigestHex(key, std::strlen(key));
  name += "}:index";
  return name;
}

std::string FleetStateKey(std::uint64_t sequence) {
  return RecordingKey(sequence, "state");
}

std::string FleetBytesKey(std::uint64_t sequence) {
  return RecordingKey(sequence, "bytes");
}

}  // namespace inetproxy
