// Temporary files and positional access to them (ReadFile and WriteFile at
// an OVERLAPPED offset), small private files with a DACL of their own, files
// opened for appending, the state directories under %ProgramData% and
// %LOCALAPPDATA%, the clocks and the system's random source.
//
// Every file is opened sharing reading, writing and deletion: a recording
// that a replay still reads must be deletable at its expiry, as on Linux.
// No handle is inheritable.
#include <fcntl.h>
#include <io.h>
// bcrypt.h, sddl.h and shlobj.h need the types that windows.h declares first.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>
#include <winioctl.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/error_windows.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/service_run_windows.h"

namespace inetproxy::platform {
namespace {

// Longest temporary directory path that callers can store.
constexpr std::size_t MaxTempDirectoryLength = 259;

// FileDispositionInfoEx of FILE_INFO_BY_HANDLE_CLASS (Windows 10 1607),
// which the headers declare only for a later target version.
constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Native(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

FileHandle Wrapped(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? NoFile : reinterpret_cast<FileHandle>(handle);
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// "C:\a\b\\" is "C:\a\b"; "C:\" and "\" stay as they are.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back()) && path[path.size() - 2] != ':') {
    path.pop_back();
  }
  return path;
}

const char* DirectoryVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The Windows way of naming an application's folder: "internet-proxy" is
// "Internet Proxy", each word capitalised.
std::string FolderName(const char* applicationName) {
  std::string folder;
  bool wordStart = true;
  for (const char* p = applicationName; *p != '\0'; ++p) {
    if (*p == '-' || *p == '_') {
      folder.push_back(' ');
      wordStart = true;
      continue;
    }
    folder.push_back(wordStart && *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p);
    wordStart = false;
  }
  return folder;
}

// Unique name characters: letters and digits, as mkostemp uses.
bool FillSuffix(char* suffix) {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[UniqueFileSuffixLength];
  if (!FillRandom(random, sizeof random)) return false;
  for (int i = 0; i < UniqueFileSuffixLength; ++i) {
    suffix[i] = Alphabet[random[i] % (sizeof Alphabet - 1)];
  }
  return true;
}

// A security descriptor that lets only the file's owner, the
// administrators and the system in, and takes nothing from the directory.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:P(A;;FA;;;OW)(A;;FA;;;BA)(A;;FA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr)) {
      attributes.nLength = sizeof attributes;
      attributes.lpSecurityDescriptor = descriptor;
      attributes.bInheritHandle = FALSE;
    }
  }
  ~PrivateSecurity() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  SECURITY_ATTRIBUTES* Get() { return descriptor != nullptr ? &attributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
};

// A security descriptor for a directory that admits its owner alone, and
// that every file created in it inherits.
class OwnerOnlyDirectorySecurity {
 public:
  OwnerOnlyDirectorySecurity() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
      attributes.nLength = sizeof attributes;
      attributes.lpSecurityDescriptor = descriptor;
      attributes.bInheritHandle = FALSE;
    }
  }
  ~OwnerOnlyDirectorySecurity() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  OwnerOnlyDirectorySecurity(const OwnerOnlyDirectorySecurity&) = delete;
  OwnerOnlyDirectorySecurity& operator=(const OwnerOnlyDirectorySecurity&) = delete;

  SECURITY_ATTRIBUTES* Get() { return descriptor != nullptr ? &attributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
};

constexpr char LockFileName[] = "lock";

// Every entry of a directory but "." and "..", with its attributes.
struct DirectoryEntry {
  std::string name;
  DWORD attributes = 0;
};

bool ListDirectory(const std::string& pattern, std::vector<DirectoryEntry>* entries) {
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    bool none = GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!none) SetLastErrorFromSystem();
    return none;
  }
  do {
    if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
    entries->push_back({found.cFileName, found.dwFileAttributes});
  } while (FindNextFileA(search, &found));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  if (!complete) SetLastErrorFromSystem();
  FindClose(search);
  return complete;
}

// Removes every entry of a directory but the lock file: a reparse point as
// the link it is (never what it points to), a file even while a handle of
// this process still reads it; a real directory inside stays (we never make
// one). False (LastError of the first failure) after trying them all.
bool RemoveEntries(const std::string& directory) {
  std::vector<DirectoryEntry> entries;
  bool removed = ListDirectory(directory + "\\*", &entries);
  int firstError = removed ? 0 : LastError();
  for (const DirectoryEntry& entry : entries) {
    if (entry.name == LockFileName) continue;
    std::string path = directory + "\\" + entry.name;
    bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    bool folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool gone;
    if (link) {
      gone = folder ? RemoveDirectoryA(path.c_str()) != 0 : DeleteFileA(path.c_str()) != 0;
      if (!gone) SetLastErrorFromSystem();
    } else if (folder) {
      SetLastError(EISDIR);
      gone = false;
    } else {
      gone = RemoveFile(path.c_str());
    }
    if (!gone && firstError == 0) firstError = LastError();
  }
  if (firstError != 0) SetLastError(firstError);
  return firstError == 0;
}

// Who this process is, as an owner: its user, and the owner it gives what
// it creates (the same for most accounts; the administrators for an elevated
// one on Windows, where Wine gives new objects the user instead).
class ProcessOwners {
 public:
  ProcessOwners() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    user = Query(token, TokenUser);
    owner = Query(token, ::TokenOwner);
    ::CloseHandle(token);
  }
  bool Includes(PSID sid) const {
    if (sid == nullptr) return false;
    PSID userSid = user != nullptr ? reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid : nullptr;
    PSID ownerSid = owner != nullptr ? reinterpret_cast<TOKEN_OWNER*>(owner.get())->Owner : nullptr;
    return (userSid != nullptr && EqualSid(sid, userSid)) ||
           (ownerSid != nullptr && EqualSid(sid, ownerSid));
  }

 private:
  static std::unique_ptr<unsigned char[]> Query(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    if (size == 0) return nullptr;
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (!GetTokenInformation(token, what, buffer.get(), size, &size)) return nullptr;
    return buffer;
  }

  std::unique_ptr<unsigned char[]> user;
  std::unique_ptr<unsigned char[]> owner;
};

// Whether the handle is a real directory (not a reparse point) owned by
// this process's user.
bool IsOwnDirectory(HANDLE directory, const ProcessOwners& owners) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(directory, &information)) return false;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  PSID found = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(directory, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &found, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool same = owners.Includes(found);
  LocalFree(descriptor);
  return same;
}

// A read or write that the handle was not opened for is refused as access
// denied; POSIX calls that a bad descriptor for the purpose (EBADF).
int SetLastErrorFromHandleUse() {
  if (GetLastError() == ERROR_ACCESS_DENIED) {
    SetLastError(EBADF);
    return EBADF;
  }
  return SetLastErrorFromSystem();
}

bool WriteWhole(HANDLE handle, const char* bytes, std::size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, bytes, chunk, &written, nullptr)) {
      SetLastErrorFromSystem();
      return false;
    }
    if (written == 0) {
      SetLastError(EIO);
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

}  // namespace

OwnDirectory::~OwnDirectory() {
  if (lock != NoFile) ::CloseHandle(Native(lock));
  if (directory != NoFile) ::CloseHandle(Native(directory));
}

bool OwnDirectory::Create(const std::string& parent, const char* prefix) {
  if (!path.empty()) {
    SetLastError(EEXIST);
    return false;
  }
  OwnerOnlyDirectorySecurity security;
  if (security.Get() == nullptr) {
    // Without its own DACL the directory would take the parent's, which
    // may let other users read the recordings.
    SetLastErrorFromSystem();
    return false;
  }
  std::string base = WithoutTrailingSeparators(parent) + "\\" + (prefix != nullptr ? prefix : "") +
                     std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[UniqueFileSuffixLength];
    if (!FillSuffix(suffix)) return false;
    std::string name = base + std::string(suffix, sizeof suffix);
    if (name.size() > MAX_PATH - 16) {
      SetLastError(ENAMETOOLONG);
      return false;
    }
    if (!CreateDirectoryA(name.c_str(), security.Get())) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      SetLastErrorFromSystem();
      return false;
    }
    // Shared with nobody from its creation on: as long as this handle is
    // open, no sweep can open the lock, so none takes the directory for
    // abandoned. A sweep that removed the still empty directory first
    // leaves no path for it: the next attempt starts afresh.
    std::string lockPath = name + "\\" + LockFileName;
    HANDLE handle = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) continue;
      SetLastErrorFromSystem();
      RemoveDirectoryA(name.c_str());
      return false;
    }
    // Held without sharing deletion, so that nobody renames the directory
    // or puts something else under its name while the process lives.
    HANDLE held = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    path = std::move(name);
    lock = Wrapped(handle);
    directory = Wrapped(held);
    return true;
  }
  SetLastError(EEXIST);
  return false;
}

bool OwnDirectory::Remove() {
  if (path.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  bool removed = RemoveEntries(path);
  int error = removed ? 0 : LastError();
  // The lock file goes with its handle, last but one.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(Native(lock), FileDispositionInfo, &disposition,
                                  sizeof disposition) &&
      error == 0) {
    error = SetLastErrorFromSystem();
  }
  ::CloseHandle(Native(lock));
  lock = NoFile;
  if (directory != NoFile) ::CloseHandle(Native(directory));
  directory = NoFile;
  if (!RemoveDirectoryA(path.c_str()) && error == 0) error = SetLastErrorFromSystem();
  path.clear();
  if (error != 0) SetLastError(error);
  return error == 0;
}

FileHandle OwnDirectory::CreateFileIn(const char* prefix, char* suffix) const {
  suffix[0] = '\0';
  if (path.empty()) {
    SetLastError(EBADF);
    return NoFile;
  }
  // By full path: the held directory handle forbids renaming the directory,
  // so the path cannot lead elsewhere meanwhile.
  return CreateUniqueFileDescriptor(path.c_str(), prefix, suffix);
}

FileHandle OwnDirectory::OpenFileInForReading(const char* name) const {
  if (path.empty() || name == nullptr) {
    SetLastError(EBADF);
    return NoFile;
  }
  char full[MAX_PATH + 1];
  int length = std::snprintf(full, sizeof full, "%s\\%s", path.c_str(), name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof full) {
    SetLastError(ENAMETOOLONG);
    return NoFile;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it
  // leads to; it is then refused below.
  HANDLE handle = CreateFileA(full, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastErrorFromSystem();
    return NoFile;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  bool known = GetFileInformationByHandle(handle, &information) != 0;
  int error = known ? ELOOP : SetLastErrorFromSystem();
  if (!known || (information.dwFileAttributes &
                 (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(handle);
    SetLastError(error);
    return NoFile;
  }
  return Wrapped(handle);
}

bool OwnDirectory::RemoveFileIn(const char* name) const {
  if (path.empty() || name == nullptr) {
    SetLastError(EBADF);
    return false;
  }
  std::string full = path + "\\" + name;
  return RemoveFile(full.c_str());
}

int RemoveAbandonedDirectories(const std::string& parentPath, const char* prefix) {
  const std::string parent = WithoutTrailingSeparators(parentPath);
  std::vector<DirectoryEntry> entries;
  ListDirectory(parent + "\\" + (prefix != nullptr ? prefix : "") + "*", &entries);
  ProcessOwners owners;
  int removed = 0;
  for (const DirectoryEntry& entry : entries) {
    if (!IsOwnDirectoryName(entry.name, prefix != nullptr ? prefix : "") ||
        (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    const std::string path = parent + "\\" + entry.name;
    // Opened as itself (a reparse point swapped in meanwhile is not
    // followed) and without sharing deletion, so that it cannot be renamed
    // or replaced while its entries go.
    HANDLE directory = CreateFileA(
        path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory == INVALID_HANDLE_VALUE) continue;
    if (!IsOwnDirectory(directory, owners)) {
      ::CloseHandle(directory);
      continue;
    }
    const std::string lockPath = path + "\\" + LockFileName;
    HANDLE lock = CreateFileA(lockPath.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      ::CloseHandle(directory);
      // Held: its process lives. Missing: one being born or whose removal
      // was cut short, which goes only when empty.
      if (error == ERROR_FILE_NOT_FOUND && RemoveDirectoryA(path.c_str())) ++removed;
      continue;
    }
    RemoveEntries(path);
    ::CloseHandle(lock);
    ::CloseHandle(directory);
    if (RemoveDirectoryA(path.c_str())) ++removed;
  }
  return removed;
}

std::string TempDirectory() {
  char buffer[MAX_PATH + 2];
  DWORD length = GetTempPathA(sizeof buffer, buffer);
  if (length == 0 || length >= sizeof buffer) return ".";
  std::string directory = WithoutTrailingSeparators(std::string(buffer, length));
  if (directory.empty() || directory.size() > MaxTempDirectoryLength ||
      !IsDirectory(directory.c_str())) {
    return ".";
  }
  return directory;
}

FileHandle CreateUniqueFileDescriptor(const char* directory, const char* prefix, char* suffix) {
  suffix[0] = '\0';
  // The name is built on the stack: a recording's creation allocates nothing.
  char name[MAX_PATH + 1];
  int length =
      std::snprintf(name, sizeof name, "%s/%sXXXXXX", directory != nullptr ? directory : ".",
                    prefix != nullptr ? prefix : "");
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
    SetLastError(ENAMETOOLONG);
    return NoFile;
  }
  char* place = name + length - UniqueFileSuffixLength;
  // CREATE_NEW takes the name in one step; a name already taken is tried
  // again with other characters, as mkostemp does.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!FillSuffix(place)) return NoFile;
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::memcpy(suffix, place, UniqueFileSuffixLength);
      return Wrapped(handle);
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      SetLastErrorFromSystem();
      return NoFile;
    }
  }
  SetLastError(EEXIST);
  return NoFile;
}

FileHandle OpenFileForReading(const char* path) {
  if (path == nullptr) {
    SetLastError(EINVAL);
    return NoFile;
  }
  HANDLE handle = CreateFileA(path, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) SetLastErrorFromSystem();
  return Wrapped(handle);
}

std::int64_t WriteAt(FileHandle file, const void* data, std::size_t size, std::int64_t offset) {
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(Native(file), next, chunk, &written, &at)) {
      SetLastErrorFromHandleUse();
      break;
    }
    if (written == 0) {
      SetLastError(EIO);
      break;
    }
    next += written;
    left -= written;
    offset += written;
  }
  return static_cast<std::int64_t>(size - left);
}

std::int64_t WriteAtGathered(FileHandle file, const WritePiece* pieces, int count,
                             std::int64_t offset) {
  if (count < 0 || count > WritePieceLimit) {
    SetLastError(EINVAL);
    return 0;
  }
  // WriteFileGather takes only whole, aligned pages of an unbuffered file:
  // the pieces go one write each, in order, stopping at the first short one.
  std::int64_t written = 0;
  for (int i = 0; i < count; ++i) {
    std::int64_t done = WriteAt(file, pieces[i].data, pieces[i].size, offset + written);
    written += done;
    if (static_cast<std::size_t>(done) != pieces[i].size) break;
  }
  return written;
}

std::int64_t ReadAt(FileHandle file, void* buffer, std::size_t size, std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(Native(file), buffer, chunk, &got, &at)) {
    // A read that starts at or behind the end is the end, not a failure.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    SetLastErrorFromHandleUse();
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

bool FreeFileRange(FileHandle file, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 0) {
    SetLastError(EINVAL);
    return false;
  }
  if (length == 0) return true;
  // Zeroing frees storage only in a sparse file; marking one sparse again
  // changes nothing, so every call does it rather than each file's creator.
  DWORD returned = 0;
  FILE_SET_SPARSE_BUFFER sparse{};
  sparse.SetSparse = TRUE;
  if (!DeviceIoControl(Native(file), FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0,
                       &returned, nullptr)) {
    SetLastErrorFromSystem();
    return false;
  }
  FILE_ZERO_DATA_INFORMATION range{};
  range.FileOffset.QuadPart = offset;
  range.BeyondFinalZero.QuadPart = offset + length;
  if (!DeviceIoControl(Native(file), FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0,
                       &returned, nullptr)) {
    SetLastErrorFromSystem();
    return false;
  }
  return true;
}

std::int64_t AllocatedFileBytes(FileHandle file) {
  FILE_STANDARD_INFO information{};
  if (!GetFileInformationByHandleEx(Native(file), FileStandardInfo, &information,
                                    sizeof information)) {
    SetLastErrorFromSystem();
    return -1;
  }
  return static_cast<std::int64_t>(information.AllocationSize.QuadPart);
}

std::int64_t FreeSpaceBytes(const char* path) {
  if (path == nullptr) {
    SetLastError(EINVAL);
    return -1;
  }
  ULARGE_INTEGER available{};
  // The first figure is what this user may still write (quotas included).
  if (!GetDiskFreeSpaceExA(path, &available, nullptr, nullptr)) {
    SetLastErrorFromSystem();
    return -1;
  }
  return static_cast<std::int64_t>(available.QuadPart);
}

bool RemoveFile(const char* path) {
  if (path == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  // Every open of a recording shares deletion, so this open succeeds while
  // replays read it.
  // A link is deleted as a link, never what it leads to.
  HANDLE handle = CreateFileA(path, DELETE, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastErrorFromSystem();
    return false;
  }
  // POSIX semantics take the name away now, as unlink does; without them
  // (older systems, other file systems) a file is deleted only at its last
  // close and keeps its name until then, so it is first renamed out of the
  // way under a name that no recording can have.
  FILE_DISPOSITION_INFO_EX posix{};
  posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
  bool removed = SetFileInformationByHandle(handle, DispositionInfoEx, &posix, sizeof posix);
  if (!removed) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
      if (IsSeparator(*p)) base = p + 1;
    }
    char hidden[MAX_PATH + 16];
    int length = std::snprintf(hidden, sizeof hidden, "%.*s~%s.deleted",
                               static_cast<int>(base - path), path, base);
    bool renamed = length > 0 && static_cast<std::size_t>(length) < sizeof hidden &&
                   MoveFileExA(path, hidden, MOVEFILE_REPLACE_EXISTING) != 0;
    // The deletion is asked for through a handle opened under the name the
    // file has now: a handle opened before the rename may delete by the
    // old name at its close (Wine does).
    HANDLE marker = handle;
    if (renamed) {
      marker = CreateFileA(hidden, DELETE, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
      if (marker == INVALID_HANDLE_VALUE) marker = handle;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    removed = SetFileInformationByHandle(marker, FileDispositionInfo, &disposition,
                                         sizeof disposition) != 0;
    if (!removed) SetLastErrorFromSystem();
    if (marker != handle) ::CloseHandle(marker);
    // The file keeps its own name when it cannot be deleted.
    if (!removed && renamed) MoveFileExA(hidden, path, 0);
  }
  KeepLastError keep;
  ::CloseHandle(handle);
  return removed;
}

bool IdentifyFile(FileHandle file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(Native(file), &information)) {
    SetLastErrorFromSystem();
    return false;
  }
  identity->device = information.dwVolumeSerialNumber;
  identity->index =
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  // NTFS file numbers carry a sequence number that changes when a number
  // is used again, so the number alone tells files apart; the creation time
  // cannot help, as some systems (Wine) derive it from times that writes
  // change.
  identity->born = 0;
  return true;
}

std::int64_t FileSize(FileHandle file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(Native(file), &size)) {
    SetLastErrorFromSystem();
    return -1;
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

bool CloseFile(FileHandle file) {
  if (file == NoFile) {
    SetLastError(EBADF);
    return false;
  }
  if (::CloseHandle(Native(file))) return true;
  SetLastErrorFromSystem();
  return false;
}

std::FILE* OpenForReading(const char* path) {
  FileHandle file = OpenFileForReading(path);
  if (file == NoFile) return nullptr;
  int descriptor = _open_osfhandle(file, _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    int error = errno;
    ::CloseHandle(Native(file));
    SetLastError(error != 0 ? error : EMFILE);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, "rb");
  if (stream == nullptr) {
    int error = errno;
    _close(descriptor);
    SetLastError(error != 0 ? error : ENOMEM);
  }
  return stream;
}

bool IsDirectory(const char* path) {
  if (path == nullptr) return false;
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ReadFirstLine(const char* path, std::string* line) {
  std::FILE* stream = OpenForReading(path);
  if (stream == nullptr) return false;
  std::string text;
  int c;
  while ((c = std::fgetc(stream)) != EOF && c != '\n') text.push_back(static_cast<char>(c));
  bool failed = std::ferror(stream) != 0;
  int error = errno;
  std::fclose(stream);
  if (failed) {
    SetLastError(error);
    return false;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (line != nullptr) *line = std::move(text);
  return true;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  // Each prefix that ends before a separator is a parent, the whole path
  // last; a drive ("C:") or the root is there already.
  for (std::size_t end = 0; end != std::string::npos;) {
    end = path.find_first_of("/\\", end + 1);
    std::string part = path.substr(0, end);
    if (part.empty() || part.back() == ':' || IsDirectory(part.c_str())) continue;
    if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      SetLastErrorFromSystem();
      return false;
    }
  }
  if (!IsDirectory(path.c_str())) {
    SetLastError(ENOTDIR);
    return false;
  }
  return true;
}

bool WriteNewFile(const std::string& path, const std::string& data, FileReaders readers) {
  PrivateSecurity privateSecurity;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (readers == FileReaders::OwnerOnly) {
    security = privateSecurity.Get();
    if (security == nullptr) {
      // Without its own DACL the file would take the directory's, which may
      // let other users read the key.
      SetLastErrorFromSystem();
      return false;
    }
  }
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastErrorFromSystem();
    return false;
  }
  bool written = WriteWhole(handle, data.data(), data.size());
  if (written && !FlushFileBuffers(handle)) {
    SetLastErrorFromSystem();
    written = false;
  }
  int error = LastError();
  if (!::CloseHandle(handle) && written) {
    error = SetLastErrorFromSystem();
    written = false;
  }
  if (!written) {
    DeleteFileA(path.c_str());
    SetLastError(error != 0 ? error : EIO);
  }
  return written;
}

bool WriteNewPrivateFile(const std::string& path, const std::string& data) {
  return WriteNewFile(path, data, FileReaders::OwnerOnly);
}

std::string CredentialsDirectory() {
  // The service control manager hands a service no secrets.
  return std::string();
}

std::string StateDirectory(const char* applicationName) {
  // A service keeps its state for the machine, in the common application
  // data folder (%ProgramData%) as the shell names it: a service's
  // environment need not carry the variable, or may carry an older meaning
  // of it. A run from a console keeps it for the user who started it.
  std::string base;
  if (IsServiceRun()) {
    char folder[MAX_PATH + 1] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) ==
        S_OK) {
      base = folder;
    }
  } else if (const char* local = DirectoryVariable("LOCALAPPDATA")) {
    base = local;
  }
  if (base.empty()) return std::string();
  return WithoutTrailingSeparators(base) + "\\" + FolderName(applicationName);
}

const char* StateDirectorySettings() {
  return IsServiceRun() ? "ProgramData" : "LOCALAPPDATA";
}

FileHandle OpenAppendFile(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ENOENT);
    return NoFile;
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end
  // of the file as it is at that moment.
  HANDLE handle = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, ShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Windows refuses a directory as access denied; POSIX names it.
    bool directory = GetLastError() == ERROR_ACCESS_DENIED && IsDirectory(path);
    SetLastErrorFromSystem();
    if (directory) SetLastError(EISDIR);
  }
  return Wrapped(handle);
}

FileHandle StandardOutputFile() {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  return handle == nullptr ? NoFile : Wrapped(handle);
}

std::size_t AppendToFile(FileHandle file, const char* bytes, std::size_t n) {
  if (file == NoFile) {
    SetLastError(EBADF);
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    std::size_t left = n - done;
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(Native(file), bytes + done, chunk, &written, nullptr)) {
      SetLastErrorFromHandleUse();
      break;
    }
    if (written == 0) {
      SetLastError(EIO);
      break;
    }
    done += written;
  }
  return done;
}

bool FillRandom(void* buffer, std::size_t size) {
  auto* next = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    NTSTATUS status = BCryptGenRandom(nullptr, next, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      SetLastError(EIO);
      return false;
    }
    next += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace inetproxy::platform
