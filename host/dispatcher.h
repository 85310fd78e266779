// The glue to the service manager: the dispatcher call, the service entry
// routine, the control handler and its stop sequence.
//
// Threads: RunDispatcher on the main thread, which then carries out control
// requests; ServiceMain on the service thread that the dispatcher starts.
// Failures: RunDispatcher returns 0 at once when the process is no service
// run; a failed registration raises event 103 and starts nothing.
#pragma once

#include <cstdint>

namespace inetproxy {

// Returns once the service has stopped, or at once outside a service run.
int RunDispatcher();
// The service entry routine, on the service thread.
void ServiceMain();
// Carries out one control request (stop, interrogate, ... or event 106).
void ControlHandler(std::uint32_t control);

}  // namespace inetproxy
