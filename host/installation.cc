// The service entry as a systemd unit file, and the three modes that query,
// install and remove it.
//
// Failure codes, in LastError() after Install or Uninstall returned 0:
//   the errno of the file operation that failed (13 when the unit directory
//   cannot be written, 17 when the unit appeared meanwhile, 20 when a part of
//   the directory path is no directory);
//   EINVAL (22) when the executable's path holds a character that systemd
//   refuses in a program path (control characters, quotes, backslash);
//   the errno of the start when systemctl could not be run at all (2 when it
//   is not on PATH);
//   EIO (5) when systemctl ran and reported failure.
// A unit whose reload or enable failed stays in place, like a service entry
// whose later registration steps failed: "-v" shows it installed, a second
// "-i" says so, and "-u" removes it.
#include "host/installation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/events.h"
#include "host/service_host.h"
#include "platform/files.h"
#include "platform/process.h"

namespace inetproxy {
namespace {

constexpr const char* UnitName = "internet-proxy.service";
constexpr const char* DefaultUnitDirectory = "/etc/systemd/system";

std::string UnitDirectory() {
  const char* directory = std::getenv("INTERNET_PROXY_UNIT_DIR");
  if (directory == nullptr || directory[0] == '\0') return DefaultUnitDirectory;
  return directory;
}

std::string UnitPath() {
  return UnitDirectory() + "/" + UnitName;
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

std::string UnitText(const std::string& program, std::string_view argumentTail) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + WithoutSpecifiers(serviceName) + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text +=
      "ExecStart=\"" + WithoutSpecifiers(program) + "\" " + EscapedArguments(argumentTail) + "\n";
  text += "StateDirectory=internet-proxy\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// Writes the unit as a new file, never replacing one, mode 0644 whatever the
// umask. A file that could not be written whole is removed again.
bool WriteNewUnit(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wxe");
  if (file == nullptr) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int error = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  std::error_code permissionError;
  if (written) {
    std::filesystem::permissions(path, std::filesystem::perms(0644),
                                 std::filesystem::perm_options::replace, permissionError);
    if (permissionError) {
      written = false;
      error = permissionError.value();
    }
  }
  if (!written) {
    std::remove(path.c_str());
    platform::SetLastError(error != 0 ? error : EIO);
  }
  return written;
}

// Runs systemctl with the arguments; true when it ran and succeeded, else
// false with LastError() set as the header comment says.
bool Systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "systemctl");
  platform::SetLastError(0);
  int status = platform::RunProgram(arguments);
  if (status == 0) return true;
  if (status > 0 || platform::LastError() == 0) platform::SetLastError(EIO);
  return false;
}

}  // namespace

int IsInstalled() {
  std::error_code error;
  std::filesystem::directory_iterator directory(UnitDirectory(), error);
  if (error) return 0;
  std::FILE* unit = platform::OpenForReading(UnitPath().c_str());
  if (unit == nullptr) return 0;
  std::fclose(unit);
  return 1;
}

int Install(const char* argumentTail) {
  std::string program = platform::ExecutablePath();
  if (program.empty()) {
    if (platform::LastError() == 0) platform::SetLastError(ENOENT);
    return 0;
  }
  if (!IsUsableProgramPath(program)) {
    platform::SetLastError(EINVAL);
    return 0;
  }
  if (!WriteNewUnit(UnitPath(), UnitText(program, argumentTail))) return 0;
  if (!Systemctl({"daemon-reload"})) return 0;
  if (!Systemctl({"enable", UnitName})) return 0;
  ReportServiceEvent(EventlogInformationType, EventInstalled, serviceName);
  // Whether the service comes up does not decide the installation; the
  // service's own events tell how its start went.
  Systemctl({"start", "--no-block", UnitName});
  return 1;
}

int Uninstall() {
  // The stop is only requested; removal goes on whether or not it is taken.
  Systemctl({"stop", "--no-block", UnitName});
  // A unit that stayed enabled would leave its links behind once the file is
  // gone, so a failed disable keeps the unit for another try.
  bool removed = Systemctl({"disable", UnitName});
  if (removed) {
    std::error_code error;
    if (!std::filesystem::remove(UnitPath(), error)) {
      platform::SetLastError(error ? error.value() : ENOENT);
      removed = false;
    }
  }
  if (!removed) {
    int error = platform::LastError();
    ReportServiceEvent(EventlogErrorType, EventNotRemoved, serviceName);
    platform::SetLastError(error);
    return 0;
  }
  // The unit is gone either way; a failed reload only delays systemd's
  // noticing, so it is logged but does not undo the removal.
  if (!Systemctl({"daemon-reload"})) {
    LogMessage("systemctl daemon-reload failed after removing %s : errno = %d", UnitName,
               platform::LastError());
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
  if (Install(argumentTail.c_str()) == 1) {
    std::fprintf(stderr, "%s installed\n", serviceName);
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
