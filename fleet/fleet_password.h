// The fleet's password as the start found it (fleet/fleet.h says where).
//
// Owns: the taken variables until LoadFleetPassword.
// Threads: the main thread, before any other exists.
// Failures: LoadFleetPassword returns false, after event 107, when the
// password file cannot be read.
#pragma once

#include <string>

namespace inetproxy {

// The password ("" for none, or when not `needed`: no Redis server is
// named); the taken variables are wiped either way.
bool LoadFleetPassword(bool needed, std::string* password);

}  // namespace inetproxy
