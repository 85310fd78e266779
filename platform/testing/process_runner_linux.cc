#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/mutex.h"
#include "platform/testing/process_runner.h"

extern char** environ;

namespace inetproxy::testing {

struct ChildProcess {
  platform::Mutex guard;
  // Set before the record is handed out and never changed, so read without
  // the lock; reaped children keep their id for messages.
  pid_t pid = -1;
  bool reaped GUARDED_BY(guard) = false;
  int exitCode GUARDED_BY(guard) = -1;  // valid once reaped
  int outputPipe = -1;  // read end of the child's standard error; the reader's alone
};

namespace {

using Clock = std::chrono::steady_clock;

// Our environment with the changes applied in order.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    result.emplace_back(*entry);
  }
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    std::string prefix = name + "=";
    std::erase_if(result, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

std::vector<char*> PointerList(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

int SignalNumber(ChildSignal signal) {
  switch (signal) {
    case ChildSignal::Terminate:
      return SIGTERM;
    case ChildSignal::Interrupt:
      return SIGINT;
    case ChildSignal::Hangup:
      return SIGHUP;
    case ChildSignal::User1:
      return SIGUSR1;
    case ChildSignal::Kill:
      return SIGKILL;
    case ChildSignal::Pause:
      return SIGSTOP;
    case ChildSignal::Resume:
      return SIGCONT;
  }
  return SIGKILL;
}

// One look at the child without waiting.
void ReapIfEnded(ChildProcess* child) REQUIRES(child->guard) {
  if (child->reaped || child->pid <= 0) return;
  int status = 0;
  pid_t result = waitpid(child->pid, &status, WNOHANG);
  if (result == child->pid) {
    child->reaped = true;
    if (WIFEXITED(status)) {
      child->exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      child->exitCode = 128 + WTERMSIG(status);
    }
  } else if (result < 0 && errno == ECHILD) {
    // Somebody else reaped it; nothing more can be learnt.
    child->reaped = true;
  }
}

}  // namespace

ChildProcess* StartChild(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return nullptr;

  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(program);
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentTexts = ChildEnvironment(environment);
  std::vector<char*> argv = PointerList(argumentTexts);
  std::vector<char*> envp = PointerList(environmentTexts);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto descriptor 2 clears close-on-exec there; every other copy of
  // the pipe closes at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);

  // The test process may block or ignore signals (a stop-signal watcher, a
  // test framework); the child must start clean.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD, SIGQUIT}) {
    sigaddset(&defaults, number);
  }
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipeEnds[1]);
  if (error != 0) {
    close(pipeEnds[0]);
    errno = error;
    return nullptr;
  }
  auto* child = new ChildProcess;
  child->pid = pid;
  child->outputPipe = pipeEnds[0];
  return child;
}

int ReadChildOutput(ChildProcess* child, std::string* output, int timeoutMs) {
  pollfd entry{child->outputPipe, POLLIN, 0};
  int ready = poll(&entry, 1, timeoutMs);
  if (ready == 0) return 0;
  if (ready < 0) return errno == EINTR ? 0 : -1;
  char buffer[4096];
  ssize_t got = read(child->outputPipe, buffer, sizeof buffer);
  if (got > 0) {
    output->append(buffer, static_cast<std::size_t>(got));
    return 1;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  return -1;
}

bool SignalChild(ChildProcess* child, ChildSignal signal) {
  platform::MutexLock lock(&child->guard);
  ReapIfEnded(child);
  if (child->reaped) return false;
  return kill(child->pid, SignalNumber(signal)) == 0;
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
  return static_cast<int>(child->pid);
}

long long ProcessCpuMilliseconds(int pid) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += "/stat";
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: the fields are counted
  // from the last ')', behind which the third field (state) begins.
  std::size_t nameEnd = stat.rfind(')');
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (nameEnd == std::string::npos || ticksPerSecond <= 0) return -1;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  // utime and stime are fields 14 and 15: the 12th and 13th behind the name.
  for (int i = 0; i < 11; ++i) fields >> field;
  long long userTicks = -1;
  long long systemTicks = -1;
  fields >> userTicks >> systemTicks;
  if (!fields || userTicks < 0 || systemTicks < 0) return -1;
  return (userTicks + systemTicks) * 1000 / ticksPerSecond;
}

void DestroyChild(ChildProcess* child) {
  if (child == nullptr) return;
  {
    platform::MutexLock lock(&child->guard);
    ReapIfEnded(child);
    if (!child->reaped) {
      kill(child->pid, SIGKILL);
      int status = 0;
      while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      child->reaped = true;
    }
  }
  if (child->outputPipe >= 0) close(child->outputPipe);
  delete child;
}

}  // namespace inetproxy::testing
