#include "base/stop.h"

namespace inetproxy {

std::atomic<int> running{0};

}  // namespace inetproxy
