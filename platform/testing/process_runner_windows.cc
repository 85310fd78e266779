// Child processes for tests on Windows: CreateProcessA with an environment
// block of our own, standard error into an anonymous pipe. A stop signal is
// a Ctrl+Break to the child's own process group (a child started in one
// takes it as its console's stop, as Ctrl+C would be); a kill is
// TerminateProcess with the code a SIGKILL gives on Linux (137).
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/command_line_windows.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/testing/process_runner.h"

namespace inetproxy::testing {

struct ChildProcess {
  platform::Mutex guard;
  // Set before the record is handed out and never changed.
  HANDLE process = nullptr;
  DWORD id = 0;
  bool reaped GUARDED_BY(guard) = false;
  int exitCode GUARDED_BY(guard) = -1;  // valid once reaped
  HANDLE outputPipe = nullptr;          // read end of the child's standard error
};

namespace {

using Clock = std::chrono::steady_clock;

// The exit code of a process ended by TerminateProcess here: 128 + SIGKILL.
constexpr UINT KilledExitCode = 137;

// Pipe ends that a child inherits exist only between their creation and
// the child's start; one child at a time, so no child holds another's end
// (which would keep that pipe open after its own child has ended).
platform::Mutex startGuard;

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  char* block = GetEnvironmentStringsA();
  for (const char* entry = block; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    result.emplace_back(entry);
  }
  if (block != nullptr) FreeEnvironmentStringsA(block);
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    std::string prefix = name + "=";
    std::erase_if(result, [&](const std::string& entry) {
      return entry.size() >= prefix.size() &&
             _strnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0;
    });
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

void ReapIfEnded(ChildProcess* child) REQUIRES(child->guard) {
  if (child->reaped) return;
  if (WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) return;
  DWORD code = 0;
  GetExitCodeProcess(child->process, &code);
  child->reaped = true;
  child->exitCode = static_cast<int>(code);
}

}  // namespace

ChildProcess* StartChild(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment) {
  std::string commandLine;
  platform::AppendQuotedArgument(program, &commandLine);
  for (const std::string& argument : arguments) {
    commandLine.push_back(' ');
    platform::AppendQuotedArgument(argument, &commandLine);
  }
  std::string block;
  for (const std::string& entry : ChildEnvironment(environment)) {
    block += entry;
    block.push_back('\0');
  }
  block.push_back('\0');

  platform::MutexLock lock(&startGuard);
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) return nullptr;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE output = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                  &output, 0, TRUE, DUPLICATE_SAME_ACCESS);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION started{};
  BOOL ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_PROCESS_GROUP, block.data(), nullptr, &startup, &started);
  DWORD error = GetLastError();
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (output != nullptr) CloseHandle(output);
  if (!ok) {
    CloseHandle(readEnd);
    platform::SetLastError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                                          : EIO);
    return nullptr;
  }
  CloseHandle(started.hThread);
  auto* child = new ChildProcess;
  child->process = started.hProcess;
  child->id = started.dwProcessId;
  child->outputPipe = readEnd;
  return child;
}

int ReadChildOutput(ChildProcess* child, std::string* output, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(child->outputPipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
    if (available > 0) {
      char buffer[4096];
      DWORD got = 0;
      DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
      if (!ReadFile(child->outputPipe, buffer, want, &got, nullptr)) return -1;
      output->append(buffer, got);
      return got > 0 ? 1 : 0;
    }
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool SignalChild(ChildProcess* child, ChildSignal signal) {
  platform::MutexLock lock(&child->guard);
  ReapIfEnded(child);
  if (child->reaped) return false;
  if (signal == ChildSignal::Kill) return TerminateProcess(child->process, KilledExitCode) != 0;
  // Windows has no such signals.
  if (signal == ChildSignal::User1 || signal == ChildSignal::Pause ||
      signal == ChildSignal::Resume) {
    return false;
  }
  return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->id) != 0;
}

int WaitChild(ChildProcess* child, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      platform::MutexLock lock(&child->guard);
      ReapIfEnded(child);
      if (child->reaped) return child->exitCode;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildId(const ChildProcess* child) {
  return static_cast<int>(child->id);
}

long long ProcessCpuMilliseconds(int pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return -1;
  FILETIME created;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!ok) return -1;
  auto ticks = [](const FILETIME& time) {
    return (static_cast<long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  // 100-nanosecond units.
  return (ticks(kernel) + ticks(user)) / 10000;
}

void DestroyChild(ChildProcess* child) {
  if (child == nullptr) return;
  {
    platform::MutexLock lock(&child->guard);
    ReapIfEnded(child);
    if (!child->reaped) {
      TerminateProcess(child->process, KilledExitCode);
      WaitForSingleObject(child->process, INFINITE);
      child->reaped = true;
    }
  }
  CloseHandle(child->process);
  if (child->outputPipe != nullptr) CloseHandle(child->outputPipe);
  delete child;
}

}  // namespace inetproxy::testing
