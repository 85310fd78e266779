// Captures descriptor 2 of the C runtime, which the event log's standard
// error sink and the host's messages write to, into a temporary file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <new>

#include "platform/files.h"
#include "platform/testing/stderr_capture.h"

namespace inetproxy::testing {

struct StderrCapture {
  int saved = -1;  // the original descriptor 2
  int file = -1;   // the capture file
};

StderrCapture* BeginStderrCapture() {
  std::fflush(stderr);
  char name[MAX_PATH];
  std::string directory = platform::TempDirectory();
  if (GetTempFileNameA(directory.c_str(), "err", 0, name) == 0) return nullptr;
  // Removed when closed: nothing is left behind however the test ends.
  HANDLE handle =
      CreateFileA(name, GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DeleteFileA(name);
    return nullptr;
  }
  int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (file < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  int saved = _dup(2);
  if (saved < 0 || _dup2(file, 2) != 0) {
    if (saved >= 0) _close(saved);
    _close(file);
    return nullptr;
  }
  auto* capture = new (std::nothrow) StderrCapture{saved, file};
  if (capture == nullptr) {
    _dup2(saved, 2);
    _close(saved);
    _close(file);
  }
  return capture;
}

std::string EndStderrCapture(StderrCapture* capture) {
  if (capture == nullptr) return std::string();
  std::fflush(stderr);
  _dup2(capture->saved, 2);
  _close(capture->saved);
  std::string text;
  char buffer[4096];
  std::int64_t offset = 0;
  platform::FileHandle file = static_cast<platform::FileHandle>(_get_osfhandle(capture->file));
  for (;;) {
    std::int64_t got = platform::ReadAt(file, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  _close(capture->file);
  delete capture;
  return text;
}

}  // namespace inetproxy::testing
