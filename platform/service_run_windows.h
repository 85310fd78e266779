// Whether this process runs as a service of the service control manager:
// set by the service manager backend once the manager has called the
// service routine, read where a service keeps its files elsewhere than a
// run from a console (the state directory). Windows backends only.
//
// Owns: one process-wide flag. Threads: any thread.
// Failures: none.
#pragma once

namespace inetproxy::platform {

void MarkServiceRun();
bool IsServiceRun();

}  // namespace inetproxy::platform
