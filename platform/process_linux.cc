// The running process on Linux: argv, /proc/self/exe, errno, RLIMIT_NOFILE
// and a spare descriptor on /dev/null, the stop and reopen signals (blocked
// everywhere and taken by sigwait on threads of ours) and child programs
// started with posix_spawnp.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "platform/process.h"
#include "platform/thread.h"

extern char** environ;

namespace inetproxy::platform {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// The signal that asks for log files to be opened anew after a rotation.
// Never among StopSignals: the stop waits must leave it to its own waiter.
constexpr int ReopenSignal = SIGUSR1;

// Every signal that BlockStopSignals blocks, which a child program must get
// back at its default action.
sigset_t BlockedSignals() {
  sigset_t signals = StopSignals();
  sigaddset(&signals, ReopenSignal);
  return signals;
}

struct StopWatch {
  void (*onStop)();
};

void WatchStopSignalsThread(void* argument) {
  auto* watch = static_cast<StopWatch*>(argument);
  void (*onStop)() = watch->onStop;
  delete watch;
  sigset_t signals = StopSignals();
  // The thread inherits the blocked mask from its creator; block here too so
  // that a signal meant for this wait never takes its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A hang-up stops as well: in a foreground run it means the terminal went
  // away, and nobody is left to stop the proxy otherwise.
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  onStop();
}

struct ReopenWatch {
  std::function<void()> onReopen;
};

void WatchReopenSignalThread(void* argument) {
  auto* watch = static_cast<ReopenWatch*>(argument);
  std::function<void()> onReopen = std::move(watch->onReopen);
  delete watch;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, ReopenSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) == 0) onReopen();
  }
}

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_;
};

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
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::string();
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    // The link may have been cut to the buffer: try again with more room.
    path.resize(path.size() * 2);
  }
}

std::string HostName() {
  // 255 bytes is the longest name a DNS name can be, and more than
  // HOST_NAME_MAX; one more keeps a terminating zero whatever the system
  // cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

bool TakeEnvironmentVariable(const char* name, std::string* value) {
  char* text = std::getenv(name);
  if (text == nullptr) return false;
  value->assign(text);
  std::memset(text, 0, value->size());
  unsetenv(name);
  return true;
}

int LastError() {
  return errno;
}

void SetLastError(int error) {
  errno = error;
}

std::int64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit still stops at the kernel's fs.nr_open, and the
    // raise is then refused; the soft limit stays as it was.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

SpareDescriptor HoldSpareDescriptor() {
  int fd;
  do {
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? NoSpareDescriptor : fd;
}

void ReleaseSpareDescriptor(SpareDescriptor spare) {
  if (spare == NoSpareDescriptor) return;
  int error = errno;
  // Never retried on EINTR: the descriptor is released by then.
  close(static_cast<int>(spare));
  errno = error;
}

void BlockStopSignals() {
  sigset_t signals = BlockedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that goes away must show as a failed send, never end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool WaitControlSignal(ControlSignal* signal, int timeoutMilliseconds) {
  sigset_t signals = StopSignals();
  using Clock = std::chrono::steady_clock;
  const bool limited = timeoutMilliseconds >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limited ? timeoutMilliseconds : 0);
  for (;;) {
    int taken;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      timespec wait{};
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
      taken = sigtimedwait(&signals, nullptr, &wait);
    } else {
      taken = sigwaitinfo(&signals, nullptr);
    }
    if (taken < 0) {
      if (errno == EINTR) continue;
      return false;  // EAGAIN: the time passed without a signal
    }
    if (signal != nullptr) {
      *signal = taken == SIGHUP ? ControlSignal::Interrogate : ControlSignal::Stop;
    }
    return true;
  }
}

bool WatchStopSignals(void (*onStop)()) {
  if (onStop == nullptr) {
    errno = EINVAL;
    return false;
  }
  auto* watch = new (std::nothrow) StopWatch{onStop};
  if (watch == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (StartDetachedThread(WatchStopSignalsThread, watch)) return true;
  int error = errno;
  delete watch;
  errno = error;
  return false;
}

bool WatchReopenSignal(std::function<void()> onReopen) {
  if (!onReopen) {
    errno = EINVAL;
    return false;
  }
  auto* watch = new (std::nothrow) ReopenWatch{std::move(onReopen)};
  if (watch == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (StartDetachedThread(WatchReopenSignalThread, watch)) return true;
  int error = errno;
  delete watch;
  errno = error;
  return false;
}

int RunProgram(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The child starts as a fresh program would: nothing blocked, and the
  // signals we block or ignore back at their default actions.
  SpawnAttributes attributes;
  if (!attributes.ok()) {
    errno = ENOMEM;
    return -1;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = BlockedSignals();
  sigaddset(&defaults, SIGPIPE);
  int error = posix_spawnattr_setsigmask(attributes.get(), &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (error == 0) {
    error =
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t child = 0;
  if (error == 0) {
    error = posix_spawnp(&child, argv[0], nullptr, attributes.get(), argv.data(), environ);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, 0) == child) break;
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  errno = ECANCELED;  // ended by a signal: no exit status to give
  return -1;
}

}  // namespace inetproxy::platform
