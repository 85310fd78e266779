// The service entry as a systemd unit file, managed through systemctl.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/service_installation.h"

namespace inetproxy::platform {
namespace {

constexpr const char* DefaultUnitDirectory = "/etc/systemd/system";

std::string UnitDirectory() {
  const char* directory = std::getenv("INTERNET_PROXY_UNIT_DIR");
  if (directory == nullptr || directory[0] == '\0') return DefaultUnitDirectory;
  return directory;
}

std::string UnitPath(const char* name) {
  return UnitDirectory() + "/" + ServiceEntryName(name);
}

void AppendHexEscape(unsigned char byte, std::string* out) {
  static constexpr char Digits[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(Digits[byte >> 4]);
  out->push_back(Digits[byte & 0xF]);
}

// One character of an argument as systemd reads it: specifiers ('%'),
// environment variables ('$'), C escapes (backslash, quotes, control
// characters).
void AppendEscaped(char c, std::string* out) {
  auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '%':
      out->append("%%");
      return;
    case '$':
      out->append("$$");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '"':
      out->append("\\\"");
      return;
    case '\'':
      out->append("\\'");
      return;
    default:
      break;
  }
  if (byte < 0x20 || byte == 0x7F) {
    AppendHexEscape(byte, out);
  } else {
    out->push_back(c);
  }
}

// systemd refuses to run a program whose path holds a control character, a
// quote or a backslash, however it is escaped.
bool IsUsableProgramPath(std::string_view path) {
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// A setting's text with its specifiers escaped; for the program path that is
// all it needs, as systemd expands no variables there.
std::string WithoutSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

// The argument tail written so that systemd hands it over exactly as typed.
// systemd splits the line into words at blanks and the service joins its
// words with single blanks again; so a blank between two other characters
// stays a separator, and every other blank (leading, trailing, or one of
// several in a row) is written as "\s" inside its word. A word that is a lone
// ";" would separate two commands and is written "\;".
std::string EscapedArguments(std::string_view tail) {
  std::string out;
  std::string word;
  auto finishWord = [&out, &word] {
    out.append(word == ";" ? "\\;" : word);
    word.clear();
  };
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c == ' ') {
      bool separator = i > 0 && i + 1 < tail.size() && tail[i - 1] != ' ' && tail[i + 1] != ' ';
      if (separator) {
        finishWord();
        out.push_back(' ');
      } else {
        word.append("\\s");
      }
      continue;
    }
    AppendEscaped(c, &word);
  }
  finishWord();
  return out;
}

// A program under a home directory stays reachable, read-only; everywhere
// else home directories are hidden from the service.
bool UnderHomeDirectories(std::string_view program) {
  for (std::string_view home : {"/home/", "/root/", "/run/user/"}) {
    if (program.substr(0, home.size()) == home) return true;
  }
  return false;
}

// The service runs as a user of its own that systemd makes for each run
// (DynamicUser), owning only its state directory (the signing key) and its
// logs directory (an access log); recordings go to a /tmp of its own. It may
// hold one capability, and only when a port needs it. The sandbox denies what
// a forwarding proxy never does: writing the system, seeing homes, devices,
// other processes, the kernel's settings, namespaces, other address families
// and system calls outside systemd's @system-service set. @resources stays
// allowed: the start raises its descriptor limit (setrlimit).
std::string UnitText(const ServiceDefinition& service) {
  std::int64_t descriptorLimit = std::clamp(service.descriptorLimit, DefaultServiceDescriptorLimit,
                                            MaximumServiceDescriptorLimit);
  std::string name = WithoutSpecifiers(service.name);
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + WithoutSpecifiers(service.displayName) + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=\"" + WithoutSpecifiers(service.program) + "\" " +
          EscapedArguments(service.argumentTail) + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=2\n";
  text += "DynamicUser=yes\n";
  text += "StateDirectory=" + name + "\n";
  text += "StateDirectoryMode=0700\n";
  text += "LogsDirectory=" + name + "\n";
  text += "LogsDirectoryMode=0750\n";
  text += "UMask=0077\n";
  text += "LimitNOFILE=" + std::to_string(descriptorLimit) + "\n";
  if (service.bindsPrivilegedPort) {
    text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
    text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  } else {
    text += "CapabilityBoundingSet=\n";
    // A capability granted inside a user namespace of its own would not
    // reach the host's network namespace, so only a unit without one has it.
    text += "PrivateUsers=yes\n";
  }
  text += "NoNewPrivileges=yes\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "PrivateMounts=yes\n";
  text += "DevicePolicy=closed\n";
  text += "ProtectSystem=strict\n";
  text += std::string("ProtectHome=") +
          (UnderHomeDirectories(service.program) ? "read-only" : "yes") + "\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  text += "ProcSubset=pid\n";
  text += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  text += "SystemCallFilter=~@privileged\n";
  text += "SystemCallErrorNumber=EPERM\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// Runs systemctl with the arguments; true when it ran and succeeded, else
// false with LastError() set as the header comment says.
bool Systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "systemctl");
  SetLastError(0);
  int status = RunProgram(arguments);
  if (status == 0) return true;
  if (status > 0 || LastError() == 0) SetLastError(EIO);
  return false;
}

}  // namespace

UsageNotes ServiceUsageNotes(const char* name) {
  UsageNotes notes;
  notes.foregroundStop = "SIGTERM, SIGINT or SIGHUP";
  notes.serviceStop = "systemctl stop " + ServiceEntryName(name);
  notes.eventDestination = "the systemd journal (else syslog, else standard error)";
  // The unit's StateDirectory=, as systemd links it under DynamicUser=.
  notes.serviceStateDirectory = std::string("/var/lib/") + name;
  return notes;
}

std::string ServiceEntryName(const char* name) {
  return std::string(name) + ".service";
}

bool IsServiceInstalled(const char* name) {
  std::error_code error;
  std::filesystem::directory_iterator directory(UnitDirectory(), error);
  if (error) return false;
  std::FILE* unit = OpenForReading(UnitPath(name).c_str());
  if (unit == nullptr) return false;
  std::fclose(unit);
  return true;
}

bool InstallService(const ServiceDefinition& service) {
  if (!IsUsableProgramPath(service.program)) {
    SetLastError(EINVAL);
    return false;
  }
  if (!WriteNewFile(UnitPath(service.name), UnitText(service), FileReaders::Everyone)) {
    return false;
  }
  if (!Systemctl({"daemon-reload"})) return false;
  return Systemctl({"enable", ServiceEntryName(service.name)});
}

bool StartService(const char* name) {
  return Systemctl({"start", "--no-block", ServiceEntryName(name)});
}

bool RemoveService(const char* name) {
  Systemctl({"stop", "--no-block", ServiceEntryName(name)});
  // A unit that stayed enabled would leave its links behind once the file is
  // gone, so a failed disable keeps the unit for another try.
  if (!Systemctl({"disable", ServiceEntryName(name)})) return false;
  return std::remove(UnitPath(name).c_str()) == 0;
}

bool FinishServiceRemoval(const char* /*name*/, std::string* failedStep) {
  if (Systemctl({"daemon-reload"})) return true;
  int error = LastError();
  if (failedStep != nullptr) *failedStep = "systemctl daemon-reload";
  SetLastError(error);
  return false;
}

}  // namespace inetproxy::platform
