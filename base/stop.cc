/*
 * Defines the two stop flags, both starting clear: not running, no stop begun.
 */
#include "base/stop.h"

namespace inetproxy {

std::atomic<int> running{0};
std::atomic<bool> stopBegun{false};

}  // namespace inetproxy
