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

#include "base/events.h"
#include "base/stop.h"
#include "platform/mutex.h"
#include "platform/service_manager.h"
#include "platform/thread_annotations.h"

namespace inetproxy {

class ServiceHost;

// The one service object; the service-manager callbacks reach it through
// this pointer. It is a global because those callbacks carry no pointer of
// ours: the service routine the manager starts gets only the manager's
// arguments (a Windows ServiceMain gets argc/argv), and the control handler
// is registered by name alone (platform/service_manager.h, as the manager's
// dispatcher table and RegisterServiceCtrlHandler define them).
extern ServiceHost* serviceInstance;

class ServiceHost {
 public:
  explicit ServiceHost(const char* name);
  virtual ~ServiceHost();

  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Hooks, in slot order; the defaults do nothing / succeed / decline.
  // None runs under statusGuard: a hook may wait for a thread that itself
  // reports status.
  virtual void Run() EXCLUDES(statusGuard) {}
  virtual int Init() EXCLUDES(statusGuard) { return 1; }
  virtual void Stop() EXCLUDES(statusGuard) {}
  virtual void Interrogate() EXCLUDES(statusGuard) {}
  virtual void Pause() EXCLUDES(statusGuard) {}
  virtual void Resume() EXCLUDES(statusGuard) {}
  virtual void Shutdown() EXCLUDES(statusGuard) {}
  virtual int UserControl(std::uint32_t /*control*/) EXCLUDES(statusGuard) { return 0; }

  // Stores the state in dwCurrentState, then reports the whole record.
  void ReportStatus(std::uint32_t state) EXCLUDES(statusGuard);
  // Reports the record as it stands, without changing it.
  void ReportCurrentStatus() EXCLUDES(statusGuard);
  // Start pending, Init, then running (event 105) or stopped (event 104).
  int BeginService() EXCLUDES(statusGuard);
  // After a successful BeginService: clears the exit code fields and sets
  // `running`, unless a stop request already came; returns whether Run may
  // begin.
  bool EnterRunning() EXCLUDES(statusGuard);
  // The stop sequence: stop pending, `running` cleared, Stop hook, event 108,
  // the final report. Runs at most once.
  void StopService() EXCLUDES(statusGuard);
  // Returns once a stop sequence that has begun has ended (at once when none
  // began): the service thread, whose Run returns as soon as `running` is
  // cleared, reports stopped only after the Stop hook has closed everything
  // (the recordings deleted included).
  void AwaitStopSequence() EXCLUDES(statusGuard);

  std::uint32_t ExitCode() EXCLUDES(statusGuard);
  std::uint32_t CurrentState() EXCLUDES(statusGuard);
  void SetStatusHandle(platform::ServiceStatusHandle handle) EXCLUDES(statusGuard);

 private:
  platform::Mutex statusGuard;
  platform::ServiceStatusHandle statusHandle GUARDED_BY(statusGuard) = nullptr;
  platform::ServiceStatus serviceStatus GUARDED_BY(statusGuard);
  bool stopRequested GUARDED_BY(statusGuard) = false;
  // Between a start's decision that it succeeded and its running report:
  // a stop waits for that report (and event 105) before its own.
  bool announcingStart GUARDED_BY(statusGuard) = false;
  platform::CondVar startAnnounced GUARDED_BY(statusGuard){&statusGuard};
  // Set when the stop sequence has run its hook and raised event 108.
  bool stopFinished GUARDED_BY(statusGuard) = false;
  platform::CondVar stopEnded GUARDED_BY(statusGuard){&statusGuard};
};

// Carries out a mode named by the first two characters of the tail ("-v",
// "-i", "-u", "-n", letter case ignored). Returns 1 when it did, 0 when the
// tail names no mode.
int HandleServiceCommand(char* tail);

// The process entry: builds the service object, takes one of the five paths
// and returns the process exit code.
int RunEntry(char* tail);

}  // namespace inetproxy
