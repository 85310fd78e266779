// The service entry: on Linux the systemd unit "internet-proxy.service" in
// the unit directory ($INTERNET_PROXY_UNIT_DIR, else /etc/systemd/system),
// managed through systemctl from PATH. The modes "-v", "-i" and "-u" each
// print one line to standard error; the process then ends with exit code 0.
//
// Threads: the main thread only.
// Failures: Install and Uninstall return 0 with LastError() set.
#pragma once

namespace inetproxy {

// 1 when the unit directory can be read and the unit file opened for reading.
int IsInstalled();
// Writes the unit (never replacing one), reloads, enables; event 100; starts
// the service without waiting. 1 on success.
int Install(const char* argumentTail);
// Stops (without waiting), disables and deletes the unit; events 101 / 102.
int Uninstall();

// The three modes, with their printed lines. `tail` is the whole tail.
void QueryServiceMode();
void InstallServiceMode(const char* tail);
void RemoveServiceMode();

}  // namespace inetproxy
