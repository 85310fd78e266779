// The fleet's password as the start found it (fleet/fleet.h says where).
//
// Owns: nothing; the taken variables are the caller's (TakenFleetPassword,
// fleet/fleet.h).
// Threads: the main thread, before any other exists.
// Failures: LoadFleetPassword returns false, after event 107, when the
// password file cannot be read.
#pragma once

#include <string>

#include "fleet/fleet.h"

namespace inetproxy {

// The password ("" for none, or when not `needed`: no Redis server is
// named); the taken variables are wiped either way.
bool LoadFleetPassword(TakenFleetPassword* taken, bool needed, std::string* password);

}  // namespace inetproxy
