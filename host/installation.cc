// The three modes that query, install and remove the service entry, and the
// events that tell an operator how installation and removal went.
//
// An entry whose later registration steps failed stays in place: "-v" shows
// it installed, a second "-i" says so, and "-u" removes it.
#include "host/installation.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/events.h"
#include "host/service_host.h"
#include "platform/process.h"
#include "platform/service_installation.h"
#include "proxy/certificate_authority_store.h"
#include "proxy/listeners.h"
#include "proxy/settings.h"

namespace inetproxy {

int IsInstalled() {
  return platform::IsServiceInstalled(ServiceKey) ? 1 : 0;
}

int Install(const char* argumentTail, bool* intercepts) {
  platform::ServiceDefinition service;
  service.name = ServiceKey;
  service.displayName = serviceName;
  service.program = platform::ExecutablePath();
  if (service.program.empty()) {
    if (platform::LastError() == 0) platform::SetLastError(ENOENT);
    return 0;
  }
  service.argumentTail = argumentTail != nullptr ? argumentTail : "";
  // What the unit grants follows from the options every run will read (a
  // malformed one is reported now, as each start will report it).
  ProxySettings settings;
  ReadProxyOptions(service.argumentTail.data(), &settings);
  if (intercepts != nullptr) *intercepts = !settings.interceptPorts.empty();
  service.bindsPrivilegedPort = settings.fetchPort < 1024 || settings.replayPort < 1024 ||
                                (settings.adminEnabled && settings.adminAddress.port < 1024);
  // A cap the options set needs its descriptors; a derived one follows the
  // limit the unit sets.
  service.descriptorLimit =
      std::int64_t{settings.connectionLimit} * DescriptorsPerConnection + ReservedDescriptors;
  if (!platform::InstallService(service)) return 0;
  ReportServiceEvent(EventlogInformationType, EventInstalled, serviceName);
  // Whether the service comes up does not decide the installation; the
  // service's own events tell how its start went.
  platform::StartService(ServiceKey);
  return 1;
}

int Uninstall() {
  if (!platform::RemoveService(ServiceKey)) {
    int error = platform::LastError();
    ReportServiceEvent(EventlogErrorType, EventNotRemoved, serviceName);
    platform::SetLastError(error);
    return 0;
  }
  // The entry is gone either way; a manager that has not caught up only
  // notices later, so the failure is logged but does not undo the removal.
  std::string failedStep;
  if (!platform::FinishServiceRemoval(ServiceKey, &failedStep)) {
    int error = platform::LastError();
    std::string entry = platform::ServiceEntryName(ServiceKey);
    LogMessage("%s failed after removing %s : errno = %d", failedStep.c_str(), entry.c_str(),
               error);
  }
  ReportServiceEvent(EventlogInformationType, EventRemoved, serviceName);
  return 1;
}

void QueryServiceMode() {
  std::fprintf(stderr, "The service is %s installed\n", IsInstalled() == 1 ? "currently" : "not");
}

void InstallServiceMode(const char* tail) {
  if (IsInstalled() == 1) {
    std::fprintf(stderr, "%s is already installed\n", serviceName);
    return;
  }
  // The mode's two characters and the one after them are dropped, whatever
  // that third character is.
  std::string_view whole = tail != nullptr ? tail : "";
  std::string argumentTail(whole.size() > 3 ? whole.substr(3) : std::string_view());
  bool intercepts = false;
  if (Install(argumentTail.c_str(), &intercepts) == 1) {
    std::fprintf(stderr, "%s installed\n", serviceName);
    if (intercepts) {
      // The file is made by the service's first start, in a directory only
      // the service (and root) may read: the path, not the certificate,
      // is what can be told now.
      std::string directory = platform::ServiceUsageNotes(ServiceKey).serviceStateDirectory;
      std::fprintf(stderr,
                   "Clients of the intercepted ports must trust the certificate %s%c%s, made at "
                   "the service's first start\n",
                   directory.c_str(), directory.find('\\') == std::string::npos ? '/' : '\\',
                   CaCertificateFileName);
    }
  } else {
    int error = platform::LastError();
    std::fprintf(stderr, "%s failed to install. Error %d\n", serviceName, error);
  }
}

void RemoveServiceMode() {
  if (IsInstalled() == 0) {
    std::fprintf(stderr, "%s is not installed\n", serviceName);
    return;
  }
  if (Uninstall() == 1) {
    std::string program = platform::ExecutablePath();
    std::fprintf(stderr, "%s removed. (You must delete the file (%s) yourself.)\n", serviceName,
                 program.c_str());
  } else {
    int error = platform::LastError();
    std::fprintf(stderr, "Could not remove %s. Error %d\n", serviceName, error);
  }
}

}  // namespace inetproxy
