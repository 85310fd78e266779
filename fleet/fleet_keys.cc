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

// The status must hold no blank, since ReadFleetState splits at the first one; the key comes last
// and runs to the value's end.
std::string FleetStateValue(const char* status, std::int64_t length, const std::string& key) {
  std::string value = status;
  value += ' ';
  value += std::to_string(length);
  value += '\n';
  value += key;
  return value;
}

std::string FleetWholeStateValue(const std::string& key, std::string_view bytes) {
  std::string value = FleetStateValue(FleetWhole, static_cast<std::int64_t>(bytes.size()), key);
  value += '\n';
  value += bytes;
  return value;
}

bool ReadFleetState(std::string_view value, FleetState* state) {
  std::size_t blank = value.find(' ');
  std::size_t newline = value.find('\n');
  if (blank == std::string_view::npos || newline == std::string_view::npos ||
      newline <= blank + 1 || newline - blank - 1 > 18) {
    return false;
  }
  std::int64_t length = 0;
  for (char c : value.substr(blank + 1, newline - blank - 1)) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + (c - '0');
  }
  std::string_view status = value.substr(0, blank);
  std::string_view rest = value.substr(newline + 1);
  state->bytes.clear();
  if (status == FleetWhole) {
    // The key's text, its line end, then exactly <length> bytes.
    if (static_cast<std::uint64_t>(length) + 1 > rest.size() ||
        rest[rest.size() - static_cast<std::size_t>(length) - 1] != '\n') {
      return false;
    }
    state->bytes = std::string(rest.substr(rest.size() - static_cast<std::size_t>(length)));
    rest = rest.substr(0, rest.size() - static_cast<std::size_t>(length) - 1);
  }
  state->status = std::string(status);
  state->length = length;
  state->key = std::string(rest);
  return true;
}

}  // namespace inetproxy
