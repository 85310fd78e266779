// The running process on Windows: argv, GetModuleFileNameA, errno as the
// last error (every backend translates native codes through
// error_windows.h), a spare handle on NUL, the console's control events as
// stop requests, and child programs started with CreateProcessA.
//
// Ctrl+C, Ctrl+Break and the closing of the console are the stop requests
// of a foreground run (SIGINT and SIGHUP on Linux). The console handler
// queues them for WatchStopSignals' thread and, for a close, waits until the
// stop sequence has ended: Windows ends the process as soon as that handler
// returns. There is no reopen signal: WatchReopenSignal does nothing, and an
// access log is opened anew at the next start only.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include "platform/command_line_windows.h"
#include "platform/error_windows.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace inetproxy::platform {
namespace {

// How long a console close may wait for the stop sequence; Windows ends the
// process five seconds after the close whatever the handler does.
constexpr int CloseWaitMilliseconds = 4500;

struct ControlQueue {
  Mutex guard;
  CondVar arrived{&guard};
  CondVar stopEnded{&guard};
  std::deque<ControlSignal> pending GUARDED_BY(guard);
  bool stopDone GUARDED_BY(guard) = false;
};

// Lives as long as the process: the console handler may run while it ends.
ControlQueue& Queue() {
  static ControlQueue* queue = new ControlQueue;
  return *queue;
}

BOOL WINAPI ConsoleControl(DWORD event) {
  ControlQueue& queue = Queue();
  MutexLock hold(&queue.guard);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      queue.pending.push_back(ControlSignal::Stop);
      queue.arrived.SignalAll();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      queue.pending.push_back(ControlSignal::Stop);
      queue.arrived.SignalAll();
      // The recordings must be deleted before Windows ends the process.
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(CloseWaitMilliseconds);
      while (!queue.stopDone) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        queue.stopEnded.WaitFor(&queue.guard, static_cast<int>(left.count()));
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

bool TakeControl(ControlSignal* signal, int timeoutMilliseconds) {
  ControlQueue& queue = Queue();
  MutexLock hold(&queue.guard);
  const bool limited = timeoutMilliseconds >= 0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(limited ? timeoutMilliseconds : 0);
  while (queue.pending.empty()) {
    if (!limited) {
      queue.arrived.Wait(&queue.guard);
      continue;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    queue.arrived.WaitFor(&queue.guard, static_cast<int>(left.count()));
  }
  if (signal != nullptr) *signal = queue.pending.front();
  queue.pending.pop_front();
  return true;
}

struct StopWatch {
  void (*onStop)();
};

void WatchStopSignalsThread(void* argument) {
  auto* watch = static_cast<StopWatch*>(argument);
  void (*onStop)() = watch->onStop;
  delete watch;
  ControlSignal signal = ControlSignal::Interrogate;
  while (!TakeControl(&signal, -1) || signal != ControlSignal::Stop) {
  }
  onStop();
  ControlQueue& queue = Queue();
  MutexLock hold(&queue.guard);
  queue.stopDone = true;
  queue.stopEnded.SignalAll();
}

}  // namespace

std::string CommandLineTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    if (i > 1) tail.push_back(' ');
    tail.append(argv[i]);
  }
  return tail;
}

std::string ExecutablePath() {
  // No MAX_PATH limit: the buffer grows until the whole path fits.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      SetLastErrorFromSystem();
      return std::string();
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768 * 4) {
      SetLastError(ENAMETOOLONG);
      return std::string();
    }
    path.resize(path.size() * 2);
  }
}

std::string HostName() {
  // The DNS host name, as gethostname gives it on Linux; it needs no
  // Winsock start, unlike Winsock's own gethostname.
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) {
    SetLastErrorFromSystem();
    return std::string();
  }
  return std::string(name, size);
}

bool TakeEnvironmentVariable(const char* name, std::string* value) {
  char* text = std::getenv(name);
  if (text == nullptr) return false;
  value->assign(text);
  std::memset(text, 0, value->size());
  // The C runtime's copy and the process's own block, which children get.
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
  return true;
}

int LastError() {
  return errno;
}

void SetLastError(int error) {
  errno = error;
}

std::int64_t RaiseDescriptorLimit() {
  // Windows sets no per-process limit on sockets and handles that could be
  // raised; memory is the limit.
  return std::numeric_limits<std::int64_t>::max();
}

SpareDescriptor HoldSpareDescriptor() {
  HANDLE handle = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastErrorFromSystem();
    return NoSpareDescriptor;
  }
  return reinterpret_cast<SpareDescriptor>(handle);
}

void ReleaseSpareDescriptor(SpareDescriptor spare) {
  if (spare == NoSpareDescriptor) return;
  KeepLastError keep;
  ::CloseHandle(reinterpret_cast<HANDLE>(spare));
}

void BlockStopSignals() {
  // Lines leave as written: no "\r" is added in front of a line end on
  // standard output or error, so that readers see what Linux would give.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  Queue();
  SetConsoleCtrlHandler(ConsoleControl, TRUE);
}

bool WaitControlSignal(ControlSignal* signal, int timeoutMilliseconds) {
  return TakeControl(signal, timeoutMilliseconds);
}

bool WatchStopSignals(void (*onStop)()) {
  if (onStop == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  auto* watch = new (std::nothrow) StopWatch{onStop};
  if (watch == nullptr) {
    SetLastError(ENOMEM);
    return false;
  }
  if (StartDetachedThread(WatchStopSignalsThread, watch)) return true;
  int error = LastError();
  delete watch;
  SetLastError(error);
  return false;
}

bool WatchReopenSignal(std::function<void()> onReopen) {
  if (!onReopen) {
    SetLastError(EINVAL);
    return false;
  }
  // Windows has no reopen signal: nothing to wait for.
  return true;
}

int RunProgram(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    SetLastError(EINVAL);
    return -1;
  }
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line.push_back(' ');
    AppendQuotedArgument(argument, &line);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    SetLastErrorFromSystem();
    return -1;
  }
  ::CloseHandle(process.hThread);
  DWORD code = 0;
  bool waited = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(process.hProcess, &code);
  if (!waited) SetLastErrorFromSystem();
  ::CloseHandle(process.hProcess);
  if (!waited) return -1;
  return static_cast<int>(code);
}

void AppendQuotedArgument(const std::string& argument, std::string* line) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    line->append(argument);
    return;
  }
  line->push_back('"');
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, '\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, '\\');
  line->push_back('"');
}

}  // namespace inetproxy::platform
