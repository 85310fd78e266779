// The service manager: on Linux, systemd running us as a notify service; on
// Windows the service control manager (service_manager_windows.cc), whose
// protocol the record below follows field by field.
//
// A service run is a process that systemd started with NOTIFY_SOCKET set.
// The dispatcher then runs the service routine on a thread of its own and
// carries out control requests on the calling (main) thread until that
// thread has ended: SIGTERM and SIGINT are stop requests, SIGHUP an
// interrogation. Status reports become sd_notify messages.
//
// Owns: the service thread and the notify channel.
// Threads: RunServiceDispatcher on the main thread, with the stop signals
// blocked (platform/process.h); ReportServiceStatus from any thread, one at a
// time per channel (the service object serialises its reports).
// Failures: RunServiceDispatcher returns false at once outside a service run;
// RegisterControlHandler gives nullptr; a failed report returns false.
// ReportServiceStatus never changes LastError().
#pragma once

#include <cerrno>
#include <cstdint>

namespace inetproxy::platform {

// The status record reported to the service manager, in its own field names.
struct ServiceStatus {
  std::uint32_t dwServiceType = 0x10;    // SERVICE_WIN32_OWN_PROCESS
  std::uint32_t dwCurrentState = 1;      // SERVICE_STOPPED
  std::uint32_t dwControlsAccepted = 1;  // SERVICE_ACCEPT_STOP
  std::uint32_t dwWin32ExitCode = 0;
  std::uint32_t dwServiceSpecificExitCode = 0;
  std::uint32_t dwCheckPoint = 0;
  std::uint32_t dwWaitHint = 0;
};

inline constexpr std::uint32_t ServiceStopped = 1;
inline constexpr std::uint32_t ServiceStartPending = 2;
inline constexpr std::uint32_t ServiceStopPending = 3;
inline constexpr std::uint32_t ServiceRunning = 4;

inline constexpr std::uint32_t ServiceControlStop = 1;
inline constexpr std::uint32_t ServiceControlPause = 2;
inline constexpr std::uint32_t ServiceControlContinue = 3;
inline constexpr std::uint32_t ServiceControlInterrogate = 4;
inline constexpr std::uint32_t ServiceControlShutdown = 5;

using ServiceMainRoutine = void (*)();
using ControlRoutine = void (*)(std::uint32_t control);

// The error of RunServiceDispatcher when the process was not started by the
// service manager (started by hand, for one).
inline constexpr int NotAServiceRun = ENOTSUP;

// Runs serviceMain on a service thread and delivers control requests to the
// registered handler on the calling thread; returns true once the service
// thread has ended, false at once when this process is no service run
// (NotAServiceRun) or the service thread cannot be started.
bool RunServiceDispatcher(const char* serviceName, ServiceMainRoutine serviceMain);

// The channel on which status reports reach the service manager.
struct ServiceStatusChannel;
using ServiceStatusHandle = ServiceStatusChannel*;

// Connects to the notify socket (a path, or an abstract name when it begins
// with '@') and registers the control handler; nullptr on failure.
ServiceStatusHandle RegisterControlHandler(const char* serviceName, ControlRoutine handler);

// Reports the record: start pending "STATUS=Starting", running "READY=1"
// with "STATUS=Running", stop pending "STOPPING=1", stopped
// "STATUS=Stopped", each with "ERRNO=<code>" when dwWin32ExitCode is not 0.
// Without a channel (a foreground run) it does nothing and returns false.
bool ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace inetproxy::platform
