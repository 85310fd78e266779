// Named pipes for tests on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/testing/fifo.h"

namespace inetproxy::testing {

bool MakeFifo(const std::string& path) {
  return mkfifo(path.c_str(), 0600) == 0;
}

int OpenFifoWriterOnceReadBegins(const std::string& path, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Without a reader a non-blocking open for writing fails with ENXIO; a
    // reader blocked in its own open counts, and this open releases it.
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      int flags = fcntl(writer, F_GETFL);
      if (flags >= 0) fcntl(writer, F_SETFL, flags & ~O_NONBLOCK);
      return writer;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WriteAndCloseFifo(int writer, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(writer, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  close(writer);
  return done == text.size();
}

}  // namespace inetproxy::testing
