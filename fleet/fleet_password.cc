// The fleet's password variables, taken out of the environment at the start
// whether or not this build shares recordings, so that no child inherits
// them either way.
#include "fleet/fleet_password.h"

#include <algorithm>
#include <cerrno>

#include "base/events.h"
#include "fleet/fleet.h"
#include "platform/files.h"
#include "platform/process.h"

namespace inetproxy {
namespace {

// Moves three settings from the environment into the caller's struct, then settles on one
// password. Taking comes first; loading picks its source by the flags set there and empties the
// struct before returning.
constexpr char PasswordVariable[] = "INTERNET_PROXY_REDIS_PASSWORD";
constexpr char PasswordFileVariable[] = "INTERNET_PROXY_REDIS_PASSWORD_FILE";
constexpr char FleetLeaseVariable[] = "INTERNET_PROXY_FLEET_LEASE_MS";

}  // namespace

void TakenFleetPassword::Wipe() {
  // clear() alone can leave the characters in the buffer, so they are overwritten while the size
  // still covers them.
  std::fill(password.begin(), password.end(), '\0');
  password.clear();
  hasPassword = false;
  file.clear();
  hasFile = false;
  lease.clear();
  hasLease = false;
}

void TakeFleetPasswordSettings(TakenFleetPassword* taken) {
  taken->hasPassword = platform::TakeEnvironmentVariable(PasswordVariable, &taken->password);
  taken->hasFile = platform::TakeEnvironmentVariable(PasswordFileVariable, &taken->file);
  taken->hasLease = platform::TakeEnvironmentVariable(FleetLeaseVariable, &taken->lease);
}

// With both variables set, the password itself wins and the file is not opened.
bool LoadFleetPassword(TakenFleetPassword* taken, bool needed, std::string* password) {
  bool loaded = true;
  if (!needed) {
    password->clear();
  } else if (taken->hasPassword) {
    *password = taken->password;
  } else if (taken->hasFile) {
    if (!platform::ReadFirstLine(taken->file.c_str(), password)) {
      LogMessage("Cannot read the Redis password file %s : errno = %d", taken->file.c_str(),
                 platform::LastError());
      loaded = false;
    }
  } else {
    password->clear();
  }
  // Reached after a failed read too, once the message has used the file name. The lease goes as
  // well, so callers must read it beforehand.
  taken->Wipe();
  return loaded;
}

}  // namespace inetproxy
