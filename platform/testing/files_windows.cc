#include <windows.h>
#include <winsock2.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/testing/files.h"

namespace inetproxy::testing {

platform::FileHandle OpenForWriting(const char* path) {
  HANDLE handle =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    platform::SetLastError(ENOENT);
    return platform::NoFile;
  }
  return reinterpret_cast<platform::FileHandle>(handle);
}

bool LimitFileSizes(std::int64_t /*bytes*/) {
  // Windows has no limit on the size of a process's files.
  platform::SetLastError(ENOTSUP);
  return false;
}

std::int64_t LimitOpenDescriptors(std::int64_t /*count*/) {
  // Windows has no limit on a process's handles to lower.
  platform::SetLastError(ENOTSUP);
  return -1;
}

}  // namespace inetproxy::testing
