// The access log.
#include "proxy/access_log.h"

namespace inetproxy {

bool OpenAccessLog(const char* /*path*/) {
  return true;
}

void LogAccess(const AccessRecord& /*record*/) {}

void ReopenAccessLog() {}

void CloseAccessLog() {}

}  // namespace inetproxy
