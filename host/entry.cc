// The process entry and the command-line modes.
#include <memory>

#include "base/events.h"
#include "host/dispatcher.h"
#include "host/installation.h"
#include "host/proxy_service.h"
#include "host/service_host.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"
#include "proxy/settings.h"

namespace inetproxy {
namespace {

// The service object that a stop signal of a foreground run stops. The
// signal thread holds stopGuard for the whole stop sequence, and the entry
// clears the target under it before the object goes, so the entry waits for
// a stop in progress (the Stop hook, event 108) to end before the process
// does, and a late signal finds no object. The stop: see base/stop.h.
platform::Mutex stopGuard;
ServiceHost* stopTarget GUARDED_BY(stopGuard) = nullptr;

void StopForegroundRun() EXCLUDES(stopGuard) {
  platform::MutexLock lock(&stopGuard);
  if (stopTarget != nullptr) stopTarget->StopService();
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void RunForeground(char* tail) {
  ParseProxyOptions(tail);
  {
    platform::MutexLock lock(&stopGuard);
    stopTarget = serviceInstance;
  }
  // Armed before the start, so that a stop signal during Init is not lost:
  // it runs the stop sequence, and EnterRunning then declines to run.
  if (!platform::WatchStopSignals(StopForegroundRun)) {
    LogMessage("Unable to create thread");
  }
  if (serviceInstance->BeginService() != 0 && serviceInstance->EnterRunning()) {
    serviceInstance->Run();
  }
}

}  // namespace

int HandleServiceCommand(char* tail) {
  if (tail == nullptr || tail[0] == '\0' || tail[1] == '\0') return 0;
  if (tail[0] != '-') return 0;
  switch (LowerAscii(tail[1])) {
    case 'v':
      QueryServiceMode();
      return 1;
    case 'i':
      InstallServiceMode(tail);
      return 1;
    case 'u':
      RemoveServiceMode();
      return 1;
    case 'n':
      RunForeground(tail);
      return 1;
    default:
      return 0;
  }
}

int RunEntry(char* tail) {
  auto service = std::make_unique<ProxyService>();
  if (!platform::StartSocketLibrary()) {
    LogMessage("Winsock version not compatible");
    return 0;
  }
  if (HandleServiceCommand(tail) == 0) {
    ParseProxyOptions(tail);
    RunDispatcher();
  }
  platform::StopSocketLibrary();
  {
    platform::MutexLock lock(&stopGuard);
    stopTarget = nullptr;
  }
  return static_cast<int>(service->ExitCode());
}

}  // namespace inetproxy
