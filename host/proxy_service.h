// The proxy's service object: Init opens the recording table, the access
// log and both listeners, Run drives the accept loop, Stop closes the
// listeners, the recording table and the access log.
//
// Threads: the hooks are called by the service host (host/service_host.h).
// Failures: Init returns 0 after event 107.
#pragma once

#include "host/service_host.h"

namespace inetproxy {

class ProxyService : public ServiceHost {
 public:
  ProxyService();
  ~ProxyService() override;

  int Init() override;
  void Run() override;
  void Stop() override;
};

}  // namespace inetproxy
