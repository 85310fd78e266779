// The process entry and the command-line modes.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/events.h"
#include "fleet/fleet.h"
#include "host/dispatcher.h"
#include "host/installation.h"
#include "host/proxy_service.h"
#include "host/service_host.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service_installation.h"
#include "platform/thread_annotations.h"
#include "proxy/settings.h"
#include "proxy/signing_key.h"

namespace inetproxy {
namespace {

// The service object that a stop signal of a foreground run stops. The
// signal thread holds stopGuard for the whole stop sequence, and the entry
// clears the target under it before the object goes, so the entry waits for
// a stop in progress (the Stop hook, event 108) to end before the process
// does, and a late signal finds no object. The stop: see base/stop.h.
// Module-level rather than handed to the signal thread: that thread lives as
// long as the process (it cannot be ended while it waits for a signal), so
// the cell it reads, and the guard, must outlive the service object and
// the entry's frame; a pointer handed to it would have to lead to memory
// kept for the process just the same.
platform::Mutex stopGuard;
ServiceHost* stopTarget GUARDED_BY(stopGuard) = nullptr;

void StopForegroundRun() EXCLUDES(stopGuard) {
  platform::MutexLock lock(&stopGuard);
  if (stopTarget != nullptr) stopTarget->StopService();
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The exit code of a run that is neither a mode nor a service run: the
// usual code of a command line that could not be used.
constexpr int UsageExitCode = 2;

// What a person who started the program by hand, or asked with --help, needs
// to know: the modes, the options, how it stops and where the events go.
// The last two are the system's own (platform/service_installation.h).
std::string UsageText() {
  platform::UsageNotes notes = platform::ServiceUsageNotes(ServiceKey);
  std::string text =
      "Usage: internet-proxy -n|-i|-u|-v [options]\n"
      "       internet-proxy --help | --version\n"
      "  -n  run in the foreground until ";
  text += notes.foregroundStop;
  text +=
      "\n"
      "  -i  install and start the system service (the options are kept for it)\n"
      "  -u  stop and remove the system service\n"
      "  -v  tell whether the system service is installed\n"
      "  Without a mode the program runs only when the service manager starts it;\n"
      "  the service stops with ";
  text += notes.serviceStop;
  text +=
      ".\n"
      "Options (a letter and its value in one token):\n"
      "  -p<port>                fetch port, 1 to 65534 (default 80); replay is the next port\n"
      "  -P<host>:<port>         send every request through this upstream proxy\n"
      "                          (host: a name, a dotted IPv4 address or [IPv6])\n"
      "  -b<address>             listen on this IPv4 or IPv6 address only (-b::1); a\n"
      "                          malformed one fails the start (default: every address)\n"
      "  -a<address/prefix>,...  admit only clients of these IPv4 and IPv6 networks\n"
      "                          (-a::1/128,10.0.0.0/8; default: all)\n"
      "  -c<n>                   most connections at once (default: from the descriptor limit)\n"
      "  -w<n>                   worker loops, 1 to 256 (default: one per processor)\n"
      "  -t<seconds>             client time limit (default 60, 0: none)\n"
      "  -o<seconds>             origin time limit (default 60, 0: none)\n"
      "  -l<path>                access log, - for standard output (default: none)\n"
      "  -L<format>              its format: squid (the default) or extended\n"
      "  -C<port>,...            allow CONNECT tunnels to these ports (default: none)\n"
      "  -M<port>,...            intercept CONNECTs to these ports with the proxy's own\n"
      "                          certificate authority, recording the requests inside\n"
      "                          (default: none)\n"
      "  -T<file>                also trust these PEM certificates for https origins\n"
      "                          (default: the system's trust store alone)\n"
      "  -R<host>:<port>         share recordings through this Redis server, host as for -P\n"
      "                          (default: none, recordings stay local)\n"
      "  -s<bytes>               longest response the fleet shares (default 64 MiB)\n"
      "  -e<seconds>             recordings' lifetime after completion, 1 to 3600 (default 60)\n"
      "  -m[<address>:]<port>    admin listener: /metrics, /healthz, /recordings (default:\n"
      "                          none; a bare port listens on 127.0.0.1 only)\n"
      "  -d<bytes>               most bytes the recordings hold on disk, at least 65536\n"
      "                          (default: a quarter of the temporary directory's free space)\n"
      "Events go to ";
  text += notes.eventDestination;
  text +=
      ";\n"
      "INTERNET_PROXY_EVENT_LOG=stderr sends them to standard error.\n";
  return text;
}

// --help and --version, answered before the mode letters are read: the
// tail's first token is one of them, whatever follows. What they print goes
// to standard output, as a person asked for it, and the process ends with
// code 0.
bool AnswerInformationRequest(const char* tail) {
  std::string_view whole = tail != nullptr ? tail : "";
  std::string_view first = whole.substr(0, whole.find_first_of(" \t"));
  if (first == "--help") {
    std::fputs(UsageText().c_str(), stdout);
  } else if (first == "--version") {
    std::fputs("internet-proxy " INTERNET_PROXY_VERSION "\n", stdout);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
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
  // Nothing is started, read or taken from the environment for these.
  if (AnswerInformationRequest(tail)) return 0;
  // Before any thread or child exists: the key never reaches a child.
  auto service = std::make_unique<ProxyService>();
  service->TakeSettingsFromEnvironment();
  if (!platform::StartSocketLibrary()) {
    LogMessage("Winsock version not compatible");
    return 0;
  }
  int exitCode = 0;
  if (HandleServiceCommand(tail) == 0) {
    ParseProxyOptions(tail);
    if (RunDispatcher() == 0) {
      int error = platform::LastError();
      if (error == platform::NotAServiceRun) {
        // Started by hand without a mode: the person needs to know how.
        std::fputs(UsageText().c_str(), stderr);
        exitCode = UsageExitCode;
      } else {
        LogMessage("Unable to start the service dispatcher : errno = %d", error);
        exitCode = error != 0 ? error : EINVAL;
      }
    }
  }
  platform::StopSocketLibrary();
  {
    platform::MutexLock lock(&stopGuard);
    stopTarget = nullptr;
  }
  return exitCode != 0 ? exitCode : static_cast<int>(service->ExitCode());
}

}  // namespace inetproxy
