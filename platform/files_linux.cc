// Temporary files and positional access to them, small private files, files
// opened for appending, the directories systemd hands a service (with the
// XDG fallbacks of a run from a shell), the clocks and the kernel's random
// source.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"

namespace inetproxy::platform {
namespace {

static_assert(sizeof(off_t) >= 8, "file positions must be 64-bit");

// Longest temporary directory path that callers can store.
constexpr std::size_t MaxTempDirectoryLength = 259;

// "/a/b//" is "/a/b"; "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A directory variable counts only when it is set and not empty.
const char* DirectoryVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

constexpr char LockFileName[] = "lock";

int OpenDirectoryAt(int parent, const char* name) {
  int fd;
  do {
    // O_NOFOLLOW: a link in place of the name is refused, never followed.
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names in a directory, "." and ".." left out; read through a
// descriptor of its own, so that `directory` keeps its position.
bool ListDirectory(int directory, std::vector<std::string>* names) {
  int own = OpenDirectoryAt(directory, ".");
  if (own < 0) return false;
  DIR* stream = fdopendir(own);
  if (stream == nullptr) {
    int error = errno;
    close(own);
    errno = error;
    return false;
  }
  errno = 0;
  while (dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names->emplace_back(entry->d_name);
  }
  int error = errno;
  closedir(stream);
  errno = error;
  return error == 0;
}

// Removes every entry of an open directory but the lock file; an entry that
// is itself a directory stays (we never make one). Returns false with errno
// of the first failure, after trying them all.
bool RemoveEntries(int directory) {
  std::vector<std::string> names;
  bool removed = ListDirectory(directory, &names);
  int firstError = removed ? 0 : errno;
  for (const std::string& name : names) {
    if (name == LockFileName) continue;
    // Without AT_REMOVEDIR a link is removed as a link and a directory is
    // refused; a file that went meanwhile is gone as wanted.
    if (unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT && firstError == 0) {
      firstError = errno;
    }
  }
  if (firstError != 0) errno = firstError;
  return firstError == 0;
}

// Removes `name` in `parent` when it is still the directory `directory` is
// open on (and empty): a name swapped meanwhile is left.
bool RemoveDirectoryIfSame(int parent, const char* name, int directory) {
  struct stat opened {};
  struct stat named {};
  if (fstat(directory, &opened) != 0) return false;
  if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    errno = ESTALE;
    return false;
  }
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// The last component of a path, and the path before it.
void SplitPath(const std::string& path, std::string* parent, std::string* name) {
  std::size_t slash = path.rfind('/');
  *parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

OwnDirectory::~OwnDirectory() {
  if (lock != NoFile) close(static_cast<int>(lock));
  if (directory != NoFile) close(static_cast<int>(directory));
}

bool OwnDirectory::Create(const std::string& parent, const char* prefix) {
  if (!path.empty()) {
    errno = EEXIST;
    return false;
  }
  // A sweep of another process may take a directory that has no lock file
  // yet for an abandoned one: the few attempts start afresh with a new name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = parent + "/" + (prefix != nullptr ? prefix : "") +
                       std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
    if (name.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    // mkdtemp creates it with mode 0700 whatever the creation mask.
    if (mkdtemp(name.data()) == nullptr) return false;
    int opened = OpenDirectoryAt(AT_FDCWD, name.c_str());
    if (opened < 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    int locked;
    do {
      locked =
          openat(opened, LockFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (locked < 0 && errno == EINTR);
    if (locked < 0) {
      int error = errno;
      close(opened);
      rmdir(name.c_str());
      if (error == ENOENT) continue;
      errno = error;
      return false;
    }
    struct stat status {};
    bool held = flock(locked, LOCK_EX | LOCK_NB) == 0;
    int error = errno;
    if (held && fstat(locked, &status) == 0 && status.st_nlink > 0) {
      path = std::move(name);
      directory = opened;
      lock = locked;
      return true;
    }
    close(locked);
    close(opened);
    // A sweep holds the lock, or removed the file before this lock: the
    // directory is on its way out.
    if (held || error == EWOULDBLOCK) continue;
    errno = error;
    return false;
  }
  errno = EAGAIN;
  return false;
}

bool OwnDirectory::Remove() {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  bool removed = RemoveEntries(static_cast<int>(directory));
  int error = removed ? 0 : errno;
  // The lock file goes last but one, while still held, so that no sweep
  // can take the directory for abandoned before it is empty.
  if (unlinkat(static_cast<int>(directory), LockFileName, 0) != 0 && errno != ENOENT &&
      error == 0) {
    error = errno;
  }
  std::string parentPath;
  std::string name;
  SplitPath(path, &parentPath, &name);
  int parent = OpenDirectoryAt(AT_FDCWD, parentPath.c_str());
  if (parent < 0 || !RemoveDirectoryIfSame(parent, name.c_str(), static_cast<int>(directory))) {
    if (error == 0) error = errno;
  }
  if (parent >= 0) close(parent);
  close(static_cast<int>(lock));
  close(static_cast<int>(directory));
  lock = NoFile;
  directory = NoFile;
  path.clear();
  if (error != 0) errno = error;
  return error == 0;
}

FileHandle OwnDirectory::CreateFileIn(const char* prefix, char* suffix) const {
  suffix[0] = '\0';
  if (directory == NoFile) {
    errno = EBADF;
    return NoFile;
  }
  // The name is built on the stack: a recording's creation allocates nothing.
  char name[NAME_MAX + 1];
  int length = std::snprintf(name, sizeof name, "%sXXXXXX", prefix != nullptr ? prefix : "");
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
    errno = ENAMETOOLONG;
    return NoFile;
  }
  char* place = name + length - UniqueFileSuffixLength;
  // O_EXCL takes the name in one step (a link under it counts as taken,
  // never followed); a name already taken is tried again with other
  // characters, as mkostemp does.
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[UniqueFileSuffixLength];
    if (!FillRandom(random, sizeof random)) return NoFile;
    for (int i = 0; i < UniqueFileSuffixLength; ++i) {
      place[i] = Alphabet[random[i] % (sizeof Alphabet - 1)];
    }
    int fd;
    do {
      fd = openat(static_cast<int>(directory), name,
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      std::memcpy(suffix, place, UniqueFileSuffixLength);
      return fd;
    }
    if (errno != EEXIST) return NoFile;
  }
  errno = EEXIST;
  return NoFile;
}

FileHandle OwnDirectory::OpenFileInForReading(const char* name) const {
  if (directory == NoFile || name == nullptr) {
    errno = EBADF;
    return NoFile;
  }
  int fd;
  do {
    // O_NONBLOCK: a pipe put under the name must not hold the caller in
    // its open; it changes nothing for the plain file we want.
    fd = openat(static_cast<int>(directory), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NoFile;
  struct stat status {};
  bool known = fstat(fd, &status) == 0;
  int error = known ? ELOOP : errno;
  if (!known || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = error;
    return NoFile;
  }
  return fd;
}

bool OwnDirectory::RemoveFileIn(const char* name) const {
  if (directory == NoFile || name == nullptr) {
    errno = EBADF;
    return false;
  }
  return unlinkat(static_cast<int>(directory), name, 0) == 0;
}

int RemoveAbandonedDirectories(const std::string& parentPath, const char* prefix) {
  int parent = OpenDirectoryAt(AT_FDCWD, parentPath.c_str());
  if (parent < 0) return 0;
  std::vector<std::string> names;
  ListDirectory(parent, &names);
  int removed = 0;
  for (const std::string& name : names) {
    if (!IsOwnDirectoryName(name, prefix != nullptr ? prefix : "")) continue;
    int opened = OpenDirectoryAt(parent, name.c_str());
    if (opened < 0) continue;
    struct stat status {};
    // Another user's directory is never ours to judge, even for root.
    if (fstat(opened, &status) != 0 || status.st_uid != geteuid()) {
      close(opened);
      continue;
    }
    int locked;
    do {
      locked = openat(opened, LockFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (locked < 0 && errno == EINTR);
    if (locked < 0) {
      // No lock file: a directory being born (still empty; its creator
      // starts afresh) or one whose removal was cut short after its lock
      // file (empty too). Removal succeeds only on an empty one.
      if (errno == ENOENT && RemoveDirectoryIfSame(parent, name.c_str(), opened)) ++removed;
      close(opened);
      continue;
    }
    if (flock(locked, LOCK_EX | LOCK_NB) != 0) {
      // Held: its process lives.
      close(locked);
      close(opened);
      continue;
    }
    RemoveEntries(opened);
    unlinkat(opened, LockFileName, 0);
    if (RemoveDirectoryIfSame(parent, name.c_str(), opened)) ++removed;
    close(locked);
    close(opened);
  }
  close(parent);
  return removed;
}

std::string TempDirectory() {
  std::string directory;
  const char* fromEnvironment = std::getenv("TMPDIR");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0' && IsDirectory(fromEnvironment)) {
    directory = WithoutTrailingSlashes(fromEnvironment);
  } else if (IsDirectory("/tmp")) {
    directory = "/tmp";
  }
  if (directory.empty() || directory.size() > MaxTempDirectoryLength) return ".";
  return directory;
}

FileHandle CreateUniqueFileDescriptor(const char* directory, const char* prefix, char* suffix) {
  suffix[0] = '\0';
  // The name is built on the stack: a recording's creation allocates nothing.
  char name[PATH_MAX];
  int length =
      std::snprintf(name, sizeof name, "%s/%sXXXXXX", directory != nullptr ? directory : ".",
                    prefix != nullptr ? prefix : "");
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
    errno = ENAMETOOLONG;
    return NoFile;
  }
  // mkostemp chooses the name and creates the file, mode 0600, in one step.
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) return NoFile;
  std::memcpy(suffix, name + length - UniqueFileSuffixLength, UniqueFileSuffixLength);
  return fd;
}

FileHandle OpenFileForReading(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return NoFile;
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? NoFile : fd;
}

std::int64_t WriteAt(FileHandle file, const void* data, std::size_t size, std::int64_t offset) {
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t count = pwrite(static_cast<int>(file), next, left, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EIO;
      break;
    }
    next += count;
    left -= static_cast<std::size_t>(count);
    offset += count;
  }
  return static_cast<std::int64_t>(size - left);
}

std::int64_t WriteAtGathered(FileHandle file, const WritePiece* pieces, int count,
                             std::int64_t offset) {
  if (count < 0 || count > WritePieceLimit) {
    errno = EINVAL;
    return 0;
  }
  iovec vector[WritePieceLimit];
  for (int i = 0; i < count; ++i) {
    vector[i].iov_base = const_cast<void*>(pieces[i].data);
    vector[i].iov_len = pieces[i].size;
  }
  iovec* next = vector;
  int left = count;
  std::int64_t written = 0;
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    ssize_t done = pwritev(static_cast<int>(file), next, left, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      break;
    }
    written += done;
    offset += done;
    // Past the pieces that went whole; a piece cut short goes on from
    // where the write stopped.
    std::size_t rest = static_cast<std::size_t>(done);
    while (left > 0 && rest >= next->iov_len) {
      rest -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + rest;
      next->iov_len -= rest;
    }
  }
  return written;
}

std::int64_t ReadAt(FileHandle file, void* buffer, std::size_t size, std::int64_t offset) {
  ssize_t count;
  do {
    count = pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  return count;
}

bool FreeFileRange(FileHandle file, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 0) {
    errno = EINVAL;
    return false;
  }
  if (length == 0) return true;
  int result;
  do {
    result = fallocate(static_cast<int>(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                       static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::int64_t AllocatedFileBytes(FileHandle file) {
  struct stat status {};
  if (fstat(static_cast<int>(file), &status) != 0) return -1;
  // st_blocks counts 512-byte units whatever the file system's block size.
  return static_cast<std::int64_t>(status.st_blocks) * 512;
}

std::int64_t FreeSpaceBytes(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statvfs status {};
  int result;
  do {
    result = statvfs(path, &status);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return -1;
  // f_bavail: what is left to users who are not root.
  return static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
}

bool RemoveFile(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  return unlink(path) == 0;
}

bool IdentifyFile(FileHandle file, FileIdentity* identity) {
  struct statx status {};
  if (statx(static_cast<int>(file), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0) {
    return false;
  }
  identity->device =
      (static_cast<std::uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
  identity->index = status.stx_ino;
  identity->born = (status.stx_mask & STATX_BTIME) != 0
                       ? static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000u +
                             status.stx_btime.tv_nsec
                       : 0;
  return true;
}

std::int64_t FileSize(FileHandle file) {
  struct stat status {};
  if (fstat(static_cast<int>(file), &status) != 0) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

bool CloseFile(FileHandle file) {
  if (file == NoFile) {
    errno = EBADF;
    return false;
  }
  // Linux releases the descriptor even when close reports an error, so it
  // is never closed twice (a retry could close a descriptor reused by now).
  return close(static_cast<int>(file)) == 0;
}

std::FILE* OpenForReading(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path, "rbe");
}

bool IsDirectory(const char* path) {
  struct stat status {};
  return path != nullptr && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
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
    errno = error;
    return false;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (line != nullptr) *line = std::move(text);
  return true;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // Each prefix that ends before a '/' is a parent; the whole path is last.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  if (!IsDirectory(path.c_str())) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool WriteNewFile(const std::string& path, const std::string& data, FileReaders readers) {
  mode_t mode = readers == FileReaders::OwnerOnly ? 0600 : 0644;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The creation mask may have taken bits away; the file gets exactly these.
  bool written = fchmod(fd, mode) == 0;
  const char* next = data.data();
  std::size_t left = data.size();
  while (written && left > 0) {
    ssize_t count = write(fd, next, left);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EIO;
      written = false;
      break;
    }
    next += count;
    left -= static_cast<std::size_t>(count);
  }
  if (written && fsync(fd) != 0) written = false;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(path.c_str());
    errno = error != 0 ? error : EIO;
  }
  return written;
}

bool WriteNewPrivateFile(const std::string& path, const std::string& data) {
  return WriteNewFile(path, data, FileReaders::OwnerOnly);
}

std::string CredentialsDirectory() {
  const char* credentials = DirectoryVariable("CREDENTIALS_DIRECTORY");
  return credentials != nullptr ? std::string(credentials) : std::string();
}

std::string StateDirectory(const char* applicationName) {
  if (const char* state = DirectoryVariable("STATE_DIRECTORY")) {
    // systemd joins several state directories with ':'; the first is ours.
    const char* end = std::strchr(state, ':');
    return end != nullptr ? std::string(state, end) : std::string(state);
  }
  if (const char* xdg = DirectoryVariable("XDG_STATE_HOME")) {
    return std::string(xdg) + "/" + applicationName;
  }
  if (const char* home = DirectoryVariable("HOME")) {
    return std::string(home) + "/.local/state/" + applicationName;
  }
  return std::string();
}

const char* StateDirectorySettings() {
  return "STATE_DIRECTORY, XDG_STATE_HOME or HOME";
}

FileHandle OpenAppendFile(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return NoFile;
  }
  int fd;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? NoFile : static_cast<FileHandle>(fd);
}

FileHandle StandardOutputFile() {
  return static_cast<FileHandle>(STDOUT_FILENO);
}

std::size_t AppendToFile(FileHandle file, const char* bytes, std::size_t n) {
  if (file == NoFile) {
    errno = EBADF;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    ssize_t count = write(static_cast<int>(file), bytes + done, n - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return done;
}

bool FillRandom(void* buffer, std::size_t size) {
  auto* next = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t count = getrandom(next, size, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace inetproxy::platform
