// The service entry with the system's service manager
// (platform/service_installation.h), and the modes "-v", "-i" and "-u" that
// query, install and remove it. Each mode prints one line to standard error;
// the process then ends with exit code 0.
//
// Threads: the main thread only.
// Failures: Install and Uninstall return 0 with LastError() set: ENOENT (2)
// when the executable's own path cannot be had, else the codes of
// platform/service_installation.h.
#pragma once

namespace inetproxy {

// The service manager's key for the service. The signing key's state
// directory carries the same name, so a service run finds the key there.
inline constexpr const char* ServiceKey = "internet-proxy";

// 1 when the service manager has the service's entry.
int IsInstalled();
// Creates the entry (never replacing one) and registers it; event 100; starts
// the service without waiting. 1 on success. The options of the tail are
// read to tell what the entry must grant (a port below 1024, the
// descriptors of a connection cap); a malformed one is reported (event 107)
// as every start will report it. `intercepts`, when given, tells whether
// the options intercept CONNECTs (-M).
int Install(const char* argumentTail, bool* intercepts = nullptr);
// Stops (without waiting), unregisters and deletes the entry; events 101 / 102.
int Uninstall();

// The three modes, with their printed lines. `tail` is the whole tail. An
// installation that intercepts CONNECTs prints a second line: where the
// service keeps the certificate its clients are to trust.
void QueryServiceMode();
void InstallServiceMode(const char* tail);
void RemoveServiceMode();

}  // namespace inetproxy
