#include "host/service_host.h"

#include <cstring>

#include "base/events.h"
#include "platform/process.h"

namespace inetproxy {

ServiceHost* serviceInstance = nullptr;

ServiceHost::ServiceHost(const char* name) {
  serviceInstance = this;
  std::strncpy(serviceName, name, sizeof serviceName - 1);
  serviceName[sizeof serviceName - 1] = '\0';
  // statusHandle and serviceStatus start as declared: no handle, stopped,
  // stop accepted, every code 0.
  running = 0;
  stopBegun = false;
}

ServiceHost::~ServiceHost() {
  if (serviceInstance == this) serviceInstance = nullptr;
}

void ServiceHost::ReportStatus(std::uint32_t state) {
  platform::MutexLock lock(&statusGuard);
  serviceStatus.dwCurrentState = state;
  platform::ReportServiceStatus(statusHandle, serviceStatus);
}

void ServiceHost::ReportCurrentStatus() {
  platform::MutexLock lock(&statusGuard);
  platform::ReportServiceStatus(statusHandle, serviceStatus);
}

int ServiceHost::BeginService() {
  ReportStatus(platform::ServiceStartPending);
  int ok = Init();
  // Read before anything else can touch it: the failing step's error is the
  // process exit code.
  int lastError = platform::LastError();
  {
    platform::MutexLock lock(&statusGuard);
    serviceStatus.dwWin32ExitCode = static_cast<std::uint32_t>(lastError);
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = 0;
    // A stop that came during Init has run (or is running) its sequence,
    // which reports the end; the start says nothing more, so neither running
    // nor event 105 ever follows stop pending.
    if (stopRequested) {
      // Stopped as asked: whatever Init met on its way out is no failure.
      serviceStatus.dwWin32ExitCode = 0;
      return 0;
    }
    // A stop that comes from now on waits until the start is announced, so
    // that its stop pending and event 108 follow running and event 105.
    if (ok != 0) announcingStart = true;
  }
  if (ok != 0) {
    ReportServiceEvent(EventlogInformationType, EventStarted);
    platform::MutexLock lock(&statusGuard);
    serviceStatus.dwCurrentState = platform::ServiceRunning;
    platform::ReportServiceStatus(statusHandle, serviceStatus);
    announcingStart = false;
    startAnnounced.SignalAll();
    return 1;
  }
  ReportServiceEvent(EventlogErrorType, EventInitFailed);
  ReportStatus(platform::ServiceStopped);
  return 0;
}

bool ServiceHost::EnterRunning() {
  platform::MutexLock lock(&statusGuard);
  // The start succeeded, whatever came after it: no exit code remains.
  serviceStatus.dwWin32ExitCode = 0;
  serviceStatus.dwCheckPoint = 0;
  serviceStatus.dwWaitHint = 0;
  // A stop that came while the service was still starting has already run
  // its sequence; setting `running` now would undo it and leave a run loop
  // that nothing stops any more.
  if (stopRequested) return false;
  running = 1;
  return true;
}

void ServiceHost::StopService() {
  // The stop: see base/stop.h.
  {
    platform::MutexLock lock(&statusGuard);
    if (stopRequested) return;
    stopRequested = true;
    while (announcingStart) startAnnounced.Wait(&statusGuard);
    serviceStatus.dwCurrentState = platform::ServiceStopPending;
    platform::ReportServiceStatus(statusHandle, serviceStatus);
    // Both before the hook runs: the run loop begins no further step while
    // the hook closes what that step would use, and a start still in
    // progress opens nothing more.
    stopBegun = true;
    running = 0;
  }
  // Never under statusGuard: the hook waits for the accept step in progress,
  // whose thread may itself want to report.
  Stop();
  ReportServiceEvent(EventlogInformationType, EventStopped);
  ReportCurrentStatus();
  platform::MutexLock lock(&statusGuard);
  stopFinished = true;
  stopEnded.SignalAll();
}

void ServiceHost::AwaitStopSequence() {
  platform::MutexLock lock(&statusGuard);
  while (stopRequested && !stopFinished) stopEnded.Wait(&statusGuard);
}

std::uint32_t ServiceHost::ExitCode() {
  platform::MutexLock lock(&statusGuard);
  return serviceStatus.dwWin32ExitCode;
}

std::uint32_t ServiceHost::CurrentState() {
  platform::MutexLock lock(&statusGuard);
  return serviceStatus.dwCurrentState;
}

void ServiceHost::SetStatusHandle(platform::ServiceStatusHandle handle) {
  platform::MutexLock lock(&statusGuard);
  statusHandle = handle;
}

}  // namespace inetproxy
