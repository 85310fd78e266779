// The service entry in the service control manager (CreateServiceA, an
// own-process service started at boot) and the event source's key under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application, which tells
// Event Viewer that the executable holds the texts of its records.
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <string>

#include "platform/error_windows.h"
#include "platform/process.h"
#include "platform/service_installation.h"

// windows.h names the ANSI call StartService; ours is the platform's.
#undef StartService

namespace inetproxy::platform {
namespace {

constexpr char EventSourceKeys[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Error, warning and information records.
constexpr DWORD SupportedTypes =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// A service-manager handle closed at the end of its scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle(handle) {}
  ~ScHandle() {
    if (handle != nullptr) {
      KeepLastError keep;
      CloseServiceHandle(handle);
    }
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE Get() const { return handle; }
  explicit operator bool() const { return handle != nullptr; }

 private:
  SC_HANDLE handle;
};

// The event source whose key RemoveService leaves for FinishServiceRemoval.
std::string removedEventSource;

// Fails with the system's error translated, for `return Failed();`.
bool Failed() {
  SetLastErrorFromSystem();
  return false;
}

bool Failed(LSTATUS status) {
  SetLastError(ErrnoFromWindowsError(static_cast<unsigned long>(status)));
  return false;
}

bool AddEventSourceKey(const std::string& source, const std::string& program) {
  HKEY key = nullptr;
  std::string path = std::string(EventSourceKeys) + source;
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Failed(status);
  status = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(program.c_str()),
                          static_cast<DWORD>(program.size() + 1));
  if (status == ERROR_SUCCESS) {
    DWORD types = SupportedTypes;
    status = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS || Failed(status);
}

}  // namespace

UsageNotes ServiceUsageNotes(const char* name) {
  UsageNotes notes;
  notes.foregroundStop = "Ctrl+C, Ctrl+Break or the console's closing";
  notes.serviceStop = std::string("net stop ") + name;
  notes.eventDestination = "the Application event log";
  // Where StateDirectory (platform/files.h) puts a service's state.
  notes.serviceStateDirectory = "%ProgramData%\\Internet Proxy";
  return notes;
}

std::string ServiceEntryName(const char* name) {
  return name;
}

bool IsServiceInstalled(const char* name) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed();
  ScHandle service(OpenServiceA(manager.Get(), name, SERVICE_CHANGE_CONFIG));
  if (!service) {
    // Without the right to change it, an entry that opens for a query is
    // there; one that is not found is not.
    if (GetLastError() != ERROR_ACCESS_DENIED) return Failed();
    ScHandle queried(OpenServiceA(manager.Get(), name, SERVICE_QUERY_STATUS));
    return queried || Failed();
  }
  // A removed entry lingers, marked for deletion, until its last handle
  // closes; an empty change tells it apart, and it counts as removed.
  if (!ChangeServiceConfigA(service.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
      GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) {
    SetLastError(ENOENT);
    return false;
  }
  return true;
}

bool InstallService(const ServiceDefinition& service) {
  // The path is quoted, so that one with blanks ("C:\Program Files\...")
  // is never split; the tail follows as the operator wrote it.
  if (service.program.find('"') != std::string::npos) {
    SetLastError(EINVAL);
    return false;
  }
  std::string commandLine = "\"";
  commandLine += service.program;
  commandLine += '"';
  if (!service.argumentTail.empty()) {
    commandLine += ' ';
    commandLine += service.argumentTail;
  }
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Failed();
  ScHandle created(CreateServiceA(manager.Get(), service.name, service.displayName,
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
  if (!created) return Failed();
  // The entry stays when this fails: "-u" removes it with the rest.
  return AddEventSourceKey(service.displayName, service.program);
}

bool StartService(const char* name) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed();
  ScHandle service(OpenServiceA(manager.Get(), name, SERVICE_START));
  if (!service) return Failed();
  if (StartServiceA(service.Get(), 0, nullptr)) return true;
  if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) return true;
  return Failed();
}

bool RemoveService(const char* name) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed();
  ScHandle service(OpenServiceA(manager.Get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return Failed();
  // The display name is the event source's; its key goes once the entry has.
  char displayName[256] = {};
  DWORD size = sizeof displayName;
  if (GetServiceDisplayNameA(manager.Get(), name, displayName, &size)) {
    removedEventSource = displayName;
  }
  SERVICE_STATUS status{};
  ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
  if (!DeleteService(service.Get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return Failed();
  }
  return true;
}

bool FinishServiceRemoval(const char* /*name*/, std::string* failedStep) {
  if (removedEventSource.empty()) return true;
  std::string path = std::string(EventSourceKeys) + removedEventSource;
  removedEventSource.clear();
  LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return true;
  if (failedStep != nullptr) {
    *failedStep = "RegDeleteKeyA HKLM\\";
    *failedStep += path;
  }
  return Failed(status);
}

}  // namespace inetproxy::platform
