// The glue between the service object and the service manager: the service
// routine on the service thread, the control handler on the main thread.
#include "host/dispatcher.h"

#include "base/events.h"
#include "host/service_host.h"
#include "platform/service_manager.h"

namespace inetproxy {

int RunDispatcher() {
  return platform::RunServiceDispatcher(serviceName, ServiceMain) ? 1 : 0;
}

void ServiceMain() {
  ServiceHost* service = serviceInstance;
  // No handle is held yet, so this stores start pending without reporting
  // it; BeginService reports it once the channel is there.
  service->ReportStatus(platform::ServiceStartPending);

  platform::ServiceStatusHandle handle =
      platform::RegisterControlHandler(serviceName, ControlHandler);
  if (handle == nullptr) {
    ReportServiceEvent(EventlogErrorType, EventNoControlHandler);
    return;
  }
  service->SetStatusHandle(handle);

  // BeginService reports running only after Init has opened both listeners,
  // so the service manager never hears "ready" before connections are taken.
  if (service->BeginService() == 1 && service->EnterRunning()) service->Run();
  // Run returns once `running` is cleared, while the stop's hook may still
  // be closing the workers and deleting the recordings: stopped is reported
  // once it has.
  service->AwaitStopSequence();
  service->ReportStatus(platform::ServiceStopped);
}

void ControlHandler(std::uint32_t control) {
  ServiceHost* service = serviceInstance;
  switch (control) {
    case platform::ServiceControlStop:
      // The stop sequence ends with the report of the record as it stands.
      service->StopService();
      return;
    case platform::ServiceControlPause:
      service->Pause();
      break;
    case platform::ServiceControlContinue:
      service->Resume();
      break;
    case platform::ServiceControlInterrogate:
      service->Interrogate();
      break;
    case platform::ServiceControlShutdown:
      service->Shutdown();
      break;
    default:
      if (control < 128 || service->UserControl(control) == 0) {
        ReportServiceEvent(EventlogErrorType, EventBadRequest);
      }
      break;
  }
  service->ReportCurrentStatus();
}

}  // namespace inetproxy
