// The service object: the status record reported to the service manager and
// the hooks through which start, run and control requests reach the proxy;
// the process entry and the command-line modes.
//
// Owns: the one service object (created and destroyed by RunEntry), the
// process-wide serviceInstance; it writes serviceName (base/events.h) and
// `running` (base/stop.h).
// Threads: RunEntry and HandleServiceCommand on the main thread; BeginService
// on the thread that starts the service (main in a foreground run, the
// service thread under the service manager); ReportStatus and the status
// record from both of those and from the control handler, serialised by
// statusGuard, which is never held while a hook runs.
// Failures: BeginService returns 0 when Init failed (events 107, then 104);
// status reports that fail are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/events.h"
#include "base/stop.h"
#include "platform/service_manager.h"

namespace inetproxy {

class ServiceHost;

// The one service object; the service-manager callbacks reach it through
// this pointer.
extern ServiceHost* serviceInstance;

class ServiceHost {
 public:
  explicit ServiceHost(const char* name);
  virtual ~ServiceHost();

  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Hooks, in slot order; the defaults do nothing / succeed / decline.
  virtual void Run() {}
  virtual int Init() { return 1; }
  virtual void Stop() {}
  virtual void Interrogate() {}
  virtual void Pause() {}
  virtual void Resume() {}
  virtual void Shutdown() {}
  virtual int UserControl(std::uint32_t /*control*/) { return 0; }

  // Stores the state in dwCurrentState, then reports the whole record.
  void ReportStatus(std::uint32_t state);
  // Reports the record as it stands, without changing it.
  void ReportCurrentStatus();
  // Start pending, Init, then running (event 105) or stopped (event 104).
  int BeginService();
  // After a successful BeginService: clears the exit code fields and sets
  // `running`, unless a stop request already came; returns whether Run may
  // begin.
  bool EnterRunning();
  // The stop sequence: stop pending, `running` cleared, Stop hook, event 108,
  // the final report. Runs at most once.
  void StopService();

  std::uint32_t ExitCode();
  std::uint32_t CurrentState();
  void SetStatusHandle(platform::ServiceStatusHandle handle);

 private:
  std::mutex statusGuard;
  platform::ServiceStatusHandle statusHandle = nullptr;  // guarded by statusGuard
  platform::ServiceStatus serviceStatus;                 // guarded by statusGuard
  bool stopRequested = false;                            // guarded by statusGuard
};

// Carries out a mode named by the first two characters of the tail ("-v",
// "-i", "-u", "-n", letter case ignored). Returns 1 when it did, 0 when the
// tail names no mode.
int HandleServiceCommand(char* tail);

// The process entry: builds the service object, takes one of the five paths
// and returns the process exit code.
int RunEntry(char* tail);

}  // namespace inetproxy
