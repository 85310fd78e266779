// The service control manager: StartServiceCtrlDispatcherA runs the
// service routine on a thread of the manager's making and calls the control
// handler on the calling (main) thread; status reports go to
// SetServiceStatus. A system shutdown is taken as a stop, so that the
// recordings are deleted before Windows goes down; a stop runs on a thread
// of its own, so that the handler returns at once as the manager expects.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/error_windows.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/service_run_windows.h"
#include "platform/thread.h"

namespace inetproxy::platform {

struct ServiceStatusChannel {
  SERVICE_STATUS_HANDLE handle = nullptr;  // freed by the manager, never by us
};

namespace {

std::atomic<bool> serviceRun{false};
std::atomic<ServiceMainRoutine> serviceRoutine{nullptr};
std::atomic<ControlRoutine> controlRoutine{nullptr};

struct Channels {
  Mutex guard;
  // Every channel handed out stays for the life of the process: the service
  // object keeps its handle, and reports may follow the dispatcher's return.
  std::vector<std::unique_ptr<ServiceStatusChannel>> open GUARDED_BY(guard);
};

Channels& TheChannels() {
  static Channels* channels = new Channels;
  return *channels;
}

void WINAPI ServiceMainThunk(DWORD /*argc*/, LPSTR* /*argv*/) {
  MarkServiceRun();
  if (ServiceMainRoutine routine = serviceRoutine.load(); routine != nullptr) routine();
}

void RunStop(void* /*unused*/) {
  if (ControlRoutine handler = controlRoutine.load(); handler != nullptr) {
    handler(ServiceControlStop);
  }
}

DWORD WINAPI ControlThunk(DWORD control, DWORD /*eventType*/, void* /*eventData*/,
                          void* /*context*/) {
  ControlRoutine handler = controlRoutine.load();
  if (handler == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // The stop sequence waits for connections and reports its progress; the
    // manager waits for this handler's return before it takes those
    // reports, so the sequence runs on a thread of its own. Only when none
    // can be had does it run here.
    if (!StartDetachedThread(RunStop, nullptr)) handler(ServiceControlStop);
    return NO_ERROR;
  }
  handler(control);
  return NO_ERROR;
}

}  // namespace

void MarkServiceRun() {
  serviceRun.store(true);
}

bool IsServiceRun() {
  return serviceRun.load();
}

bool RunServiceDispatcher(const char* serviceName, ServiceMainRoutine serviceMain) {
  if (serviceMain == nullptr || serviceName == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  serviceRoutine.store(serviceMain);
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(serviceName), ServiceMainThunk},
                                  {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherA(table)) return true;
  // Started by hand rather than by the manager: the one failure that the
  // host explains with its usage text.
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    SetLastError(NotAServiceRun);
  } else {
    SetLastErrorFromSystem();
  }
  return false;
}

ServiceStatusHandle RegisterControlHandler(const char* serviceName, ControlRoutine handler) {
  if (handler == nullptr || serviceName == nullptr) {
    SetLastError(EINVAL);
    return nullptr;
  }
  controlRoutine.store(handler);
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExA(serviceName, ControlThunk, nullptr);
  if (handle == nullptr) {
    SetLastErrorFromSystem();
    return nullptr;
  }
  auto channel = std::make_unique<ServiceStatusChannel>();
  channel->handle = handle;
  Channels& channels = TheChannels();
  MutexLock lock(&channels.guard);
  channels.open.push_back(std::move(channel));
  return channels.open.back().get();
}

bool ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  // A report never changes the caller's last error (see the header).
  KeepLastError keep;
  if (handle == nullptr || handle->handle == nullptr) return false;
  SERVICE_STATUS native{};
  native.dwServiceType = status.dwServiceType;
  native.dwCurrentState = status.dwCurrentState;
  // A service that takes stops takes the system's shutdown as one too.
  native.dwControlsAccepted = status.dwControlsAccepted;
  if ((native.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0) {
    native.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
  }
  native.dwWin32ExitCode = status.dwWin32ExitCode;
  native.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
  // The exit code is a <cerrno> number, not a Windows one: it travels as
  // the service's own code, which Windows shows as such.
  if (native.dwWin32ExitCode != 0 && native.dwWin32ExitCode != ERROR_SERVICE_SPECIFIC_ERROR) {
    native.dwServiceSpecificExitCode = native.dwWin32ExitCode;
    native.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  }
  native.dwCheckPoint = status.dwCheckPoint;
  native.dwWaitHint = status.dwWaitHint;
  return SetServiceStatus(handle->handle, &native) != 0;
}

}  // namespace inetproxy::platform
