/*
 * Opens files for writing and lowers the process's own soft resource limits, reading each limit
 * first so that the hard one is written back unchanged.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/testing/files.h"

namespace inetproxy::testing {

platform::FileHandle OpenForWriting(const char* path) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  return fd < 0 ? platform::NoFile : fd;
}

bool LimitFileSizes(std::int64_t bytes) {
  // Without this a write past the limit would raise SIGXFSZ, which ends the
  // process.
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

std::int64_t LimitOpenDescriptors(std::int64_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const std::int64_t previous = static_cast<std::int64_t>(limit.rlim_cur);
  // Descriptors already open at or above the new limit stay usable; only new ones are refused.
  limit.rlim_cur = static_cast<rlim_t>(count);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? previous : -1;
}

}  // namespace inetproxy::testing
