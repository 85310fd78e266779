#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/files.h"
#include "platform/testing/stderr_capture.h"

namespace inetproxy::testing {

struct StderrCapture {
  int saved = -1;  // the original descriptor 2
  int file = -1;   // the capture file, opened for appending
};

StderrCapture* BeginStderrCapture() {
  std::fflush(stderr);
  std::string directory = platform::TempDirectory();
  // O_APPEND: lines written by several threads at once land whole, one
  // after another, as they would on a terminal or pipe.
  int file = open(directory.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) {
    // A file system without unnamed files: a named one, removed at once.
    std::string pattern = directory + "/stderr-capture-XXXXXX";
    file = mkostemp(pattern.data(), O_APPEND | O_CLOEXEC);
    if (file < 0) return nullptr;
    unlink(pattern.c_str());
  }
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || dup2(file, STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    close(file);
    return nullptr;
  }
  auto* capture = new (std::nothrow) StderrCapture{saved, file};
  if (capture == nullptr) {
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
  }
  return capture;
}

std::string EndStderrCapture(StderrCapture* capture) {
  if (capture == nullptr) return std::string();
  std::fflush(stderr);
  dup2(capture->saved, STDERR_FILENO);
  close(capture->saved);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t got = pread(capture->file, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  close(capture->file);
  delete capture;
  return text;
}

}  // namespace inetproxy::testing
