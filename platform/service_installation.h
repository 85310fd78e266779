// The service's entry with the operating system's service manager: whether
// there is one, creating it and starting the service, stopping the service
// and removing the entry. On Linux the entry is the systemd unit
// "<name>.service" in the unit directory ($INTERNET_PROXY_UNIT_DIR, else
// /etc/systemd/system), and the manager is driven through systemctl from
// PATH; the unit runs the service sandboxed, as a user systemd makes for
// it, with the one capability to bind a port below 1024 only when its
// ports need it. On Windows the entry is the service control manager's, with the
// event source's registry key beside it (service_installation_windows.cc).
// Installation and removal are split into the steps that the host
// reports on between them.
//
// Owns: nothing; the entry belongs to the service manager.
// Threads: the main thread only (the manager's commands run as children and
// are waited for).
// Failures: false with LastError() set, in the numbering of <cerrno>:
//   the errno of the file operation that failed (13 when the unit directory
//   cannot be written, 17 when the unit appeared meanwhile, 20 when a part of
//   the directory path is no directory);
//   EINVAL (22) when the program's path holds a character that the service
//   manager refuses in a program path (control characters, quotes,
//   backslash);
//   the errno of the start when a command of the service manager could not
//   be run at all (2 when systemctl is not on PATH);
//   EIO (5) when such a command ran and reported failure.
#pragma once

#include <cstdint>
#include <string>

namespace inetproxy::platform {

// The service as the host describes it to the service manager.
struct ServiceDefinition {
  // The manager's key for the service; on Linux also the unit's state
  // directory, so that StateDirectory(name) (platform/files.h) finds it,
  // and its logs directory.
  const char* name = "";
  const char* displayName = "";  // what an operator sees
  std::string program;           // the full path of the executable
  std::string argumentTail;      // handed to every service run exactly as written
  // The service listens on a port below 1024, which only a privileged
  // process may bind: on Linux the unit grants CAP_NET_BIND_SERVICE then,
  // and no capability otherwise. Windows' service account needs nothing.
  bool bindsPrivilegedPort = false;
  // Open descriptors the service needs at most; the Linux unit sets its
  // limit to this (at least DefaultServiceDescriptorLimit, at most
  // MaximumServiceDescriptorLimit).
  std::int64_t descriptorLimit = 0;
};

// The descriptor limit of a Linux unit when the service asks for fewer:
// systemd's own hard limit for services, so that a derived connection cap
// is what it would be without the unit's setting.
inline constexpr std::int64_t DefaultServiceDescriptorLimit = 524288;
// Linux's default ceiling for any process (fs.nr_open): a unit asking for
// more would fail its start.
inline constexpr std::int64_t MaximumServiceDescriptorLimit = 1048576;

// What the usage text tells a person about this system, in its own words:
// what stops a foreground run, the command that stops the service, where
// the events go, and the directory where the service keeps its state (the
// signing key, the certificate authority) as a person would write it.
struct UsageNotes {
  const char* foregroundStop = "";
  std::string serviceStop;
  const char* eventDestination = "";
  std::string serviceStateDirectory;
};
UsageNotes ServiceUsageNotes(const char* name);

// The entry's name in the service manager's own terms, for diagnostics
// (on Linux the unit name, "<name>.service").
std::string ServiceEntryName(const char* name);

// True when the service manager has an entry of that name (on Linux: the
// unit directory can be read and the unit file opened for reading).
bool IsServiceInstalled(const char* name);

// Creates the entry, never replacing one, and has the manager take it up and
// start the service at boot (on Linux: writes the unit, mode 0644, then
// daemon-reload and enable). An entry whose later steps failed stays in
// place, so that IsServiceInstalled sees it and RemoveService takes it.
bool InstallService(const ServiceDefinition& service);

// Asks the manager to start the service without waiting for it to come up.
bool StartService(const char* name);

// Asks the service to stop without waiting and whether or not that is taken,
// ends its start at boot and deletes the entry. When the start at boot could
// not be ended the entry stays, for another try.
bool RemoveService(const char* name);

// Lets the manager forget a removed entry (on Linux: daemon-reload). On
// failure `failedStep` names the step in the manager's own words (on Linux
// "systemctl daemon-reload") for the diagnostic the host logs.
bool FinishServiceRemoval(const char* name, std::string* failedStep);

}  // namespace inetproxy::platform
