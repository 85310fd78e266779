// Files: the process's own recording directory and the removal of those that
// dead processes left, temporary recording files and positional access to them, small
// private files (the signing key), the storage a file holds and its holes,
// the free space of a file system, files that are only ever appended to (the
// access log), the directories the service manager hands a service for its
// secrets and its state, the clocks and the kernel's random source.
//
// Owns: nothing; returned streams and file handles belong to the caller.
// Threads: callable from any thread at once.
// Failures: false, nullptr or an empty result, with LastError() set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace inetproxy::platform {

// The directory for temporary files: $TMPDIR when it names a directory, else
// /tmp (on Windows GetTempPath's: %TMP%, %TEMP%, the profile's); "." when
// none can be had or the path would not fit 259 characters.
std::string TempDirectory();

// A file opened by the calls below (for positional access, or for
// appending); NoFile stands for "none". Every one is close-on-exec.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NoFile = -1;

// How many characters CreateUniqueFileDescriptor puts in place of XXXXXX.
inline constexpr int UniqueFileSuffixLength = 6;

// Creates a new, empty, uniquely named file "<directory>/<prefix>XXXXXX",
// mode 0600, in one step, so that nobody can take its name in between, and
// returns it opened for reading and writing. Stores the characters that
// stand for XXXXXX in suffix[0..UniqueFileSuffixLength) (no terminator).
// When no file could be created, returns NoFile with suffix[0] == '\0'; when
// a file was created but could not be opened for use, NoFile with the suffix
// set (the file then exists and is the caller's to delete).
FileHandle CreateUniqueFileDescriptor(const char* directory, const char* prefix, char* suffix);

// Opens an existing file for reading; NoFile on failure. Recordings never
// go through it, but through OwnDirectory::OpenFileInForReading.
FileHandle OpenFileForReading(const char* path);

// A directory of this process's own under a parent (the temporary
// directory), named "<parent>/<prefix><pid>-XXXXXX" and readable by its owner
// alone (mode 0700; on Windows a protected DACL that admits its owner only,
// inherited by what is created in it), with a file "lock" inside that this
// object holds locked for its life (an exclusive flock on Linux, a handle
// that shares nothing on Windows; neither reaches a child process). While
// the lock is held RemoveAbandonedDirectories leaves the directory alone;
// once the process is gone, killed or not, the system has released it.
//
// Threads: Create and Remove from one thread, while nobody uses the files
// of the directory; Path and the file calls from any thread once Create
// returned.
// Failures: Create gives false (LastError) and holds nothing; Remove gives
// false when an entry or the directory stayed (LastError of the first
// failure), having removed what it could.
class OwnDirectory {
 public:
  OwnDirectory() = default;
  // Releases the lock, removing nothing: a directory left behind that way is
  // the next start's to remove.
  ~OwnDirectory();
  OwnDirectory(const OwnDirectory&) = delete;
  OwnDirectory& operator=(const OwnDirectory&) = delete;

  bool Create(const std::string& parent, const char* prefix);
  // Removes every entry of the directory (a link as a link, never what it
  // points to), then the lock file and the directory, and releases the lock.
  bool Remove();
  // Empty until Create succeeded and after Remove.
  const std::string& Path() const { return path; }

  // The files of the directory. Each goes through the directory this object
  // holds, never through a path that someone else could redirect meanwhile
  // (on Linux relative to the held descriptor; on Windows by full path
  // under the held handle, which forbids renaming the directory), and none
  // ever follows a link. Callable from any thread between Create and
  // Remove; the caller makes sure that Remove waits for them.
  //
  // Creates a new, empty, uniquely named file "<prefix>XXXXXX" in it, mode
  // 0600, in one step, as CreateUniqueFileDescriptor does; the same
  // outcomes.
  FileHandle CreateFileIn(const char* prefix, char* suffix) const;
  // Opens the plain file `name` in it for reading. NoFile with ENOENT when
  // the name is gone, ELOOP when it is a link (a reparse point) or anything
  // but a plain file; other failures keep the system's error.
  FileHandle OpenFileInForReading(const char* name) const;
  // Deletes the name `name` in it (a link as a link), as RemoveFile does.
  bool RemoveFileIn(const char* name) const;

 private:
  std::string path;
  // The directory itself (entries are removed relative to it on Linux).
  FileHandle directory = NoFile;
  FileHandle lock = NoFile;
};

// True when a name is one OwnDirectory::Create gives: the prefix, a process
// id in decimal digits, '-' and UniqueFileSuffixLength letters or digits.
// The sweep judges nothing else, so that a directory of another program (or
// of an operator) that merely begins with the prefix is never removed.
bool IsOwnDirectoryName(std::string_view name, std::string_view prefix);

// Removes every directory "<parent>/<prefix>..." that an OwnDirectory of a
// process that no longer runs left behind: named as IsOwnDirectoryName
// says, owned by this process's user,
// with a lock file that nobody holds, with all its entries. Never follows a
// link: a link named so, a directory of another user, one whose lock is
// held, and anything that is itself a directory inside one are left alone;
// so is a directory without a lock file that is not empty. Returns how many
// directories went.
int RemoveAbandonedDirectories(const std::string& parent, const char* prefix);

// Writes all `size` bytes at the 64-bit `offset`, continuing after short
// writes, without a shared file position, so that no other user of the same
// file is disturbed. Returns how many bytes were written: all of them, or
// fewer when a write failed (LastError says why; EIO when the system stored
// nothing without naming an error). What was written is at its place.
std::int64_t WriteAt(FileHandle file, const void* data, std::size_t size, std::int64_t offset);

// One piece of a gathered write.
struct WritePiece {
  const void* data = nullptr;
  std::size_t size = 0;
};
// Writes the pieces one after another from the 64-bit `offset` as WriteAt
// would write them joined, in as few system calls as the system allows
// (one, for a few small pieces). Returns how many bytes were written, as
// WriteAt does; at most WritePieceLimit pieces (EINVAL beyond, nothing
// written).
inline constexpr int WritePieceLimit = 16;
std::int64_t WriteAtGathered(FileHandle file, const WritePiece* pieces, int count,
                             std::int64_t offset);

// Reads at most `size` bytes at the 64-bit `offset`: how many were read, 0
// at the end of the file, -1 on failure.
std::int64_t ReadAt(FileHandle file, void* buffer, std::size_t size, std::int64_t offset);

// Gives the storage of bytes [offset, offset + length) of the file back to
// the file system, keeping the file's size: reads there give zeros
// afterwards, and the blocks no longer count against the disk (a hole, on
// Windows a sparse file's zeroed range). What a file system cannot free
// whole (partial blocks at the edges) it zeroes. False (LastError; ENOTSUP
// or EOPNOTSUPP where the file system has no holes) when nothing was freed.
bool FreeFileRange(FileHandle file, std::int64_t offset, std::int64_t length);

// The bytes of storage the file holds on the disk (its allocated blocks),
// which a sparse file's holes do not count; -1 (LastError) when the system
// could not say.
std::int64_t AllocatedFileBytes(FileHandle file);

// The bytes an unprivileged user may still write to the file system that
// holds `path`; -1 (LastError) when the system could not say.
std::int64_t FreeSpaceBytes(const char* path);

// Deletes the file's name at once, even while the file is open (a replay
// still reading an expired recording): the open handles go on reading it,
// and its storage is freed when the last of them is closed. False
// (LastError) when the name could not be deleted.
bool RemoveFile(const char* path);

// Which file a handle is open on: two handles of the same file give equal
// identities, handles of different files different ones, even when the
// second took the number the system gave the first after that was deleted:
// the moment of creation tells them apart (where the file system keeps it;
// 0 where it does not).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t born = 0;
  bool operator==(const FileIdentity&) const = default;
};
// False (LastError) when the system could not say.
bool IdentifyFile(FileHandle file, FileIdentity* identity);

// How many bytes the file holds; -1 (LastError) when the system could not
// say.
std::int64_t FileSize(FileHandle file);

// Closes the file. False (LastError) when the system reported a failure;
// the handle is gone either way and must not be used again.
bool CloseFile(FileHandle file);

// Opens an existing file for reading as a stream (binary, close-on-exec);
// nullptr on failure.
std::FILE* OpenForReading(const char* path);

bool IsDirectory(const char* path);
// Reads the first line of a file, without its line end.
bool ReadFirstLine(const char* path, std::string* line);
// Creates a directory and its missing parents, each mode 0700.
bool MakeDirectories(const std::string& path);
// Who may read a file that WriteNewFile creates.
enum class FileReaders { OwnerOnly, Everyone };

// Creates a new file (never replacing one), readable as asked whatever the
// process's file-creation mask, writes all of the data and syncs it to disk.
// A file that could not be written whole is removed again, so no reader
// takes a half-written one as complete.
bool WriteNewFile(const std::string& path, const std::string& data, FileReaders readers);
// WriteNewFile readable by the owner alone (mode 0600): the signing key.
bool WriteNewPrivateFile(const std::string& path, const std::string& data);

// The directory of secrets that the service manager handed to this run (on
// Linux $CREDENTIALS_DIRECTORY; Windows hands none); empty when there is none.
std::string CredentialsDirectory();

// Where the application keeps its state between runs: the directory the
// service manager made for this run (on Linux the first path of a
// ':'-separated $STATE_DIRECTORY), else $XDG_STATE_HOME/<application>, else
// $HOME/.local/state/<application>; empty when none is known. A variable
// counts only when set and not empty; one that is set decides, even when its
// first path is empty. On Windows: %ProgramData%\<Application Name> for a
// service, %LOCALAPPDATA%\<Application Name> for a run from a console
// ("internet-proxy" is "Internet Proxy"). The directory need not exist yet.
std::string StateDirectory(const char* applicationName);

// What an operator may set so that StateDirectory finds a place, for
// messages: "STATE_DIRECTORY, XDG_STATE_HOME or HOME" on Linux.
const char* StateDirectorySettings();

// Opens a file for appending (close-on-exec), creating it when missing with
// read and write for its owner and read for its group (0640, less what the
// file-creation mask takes away): an access log names clients and what
// they asked for, which is not for every local user. Every write lands at
// the end of the file as it is at that moment, so a file that another
// program also appends to is never overwritten. NoFile on failure.
FileHandle OpenAppendFile(const char* path);
// The process's standard output as a handle to append to; the caller never
// closes it.
FileHandle StandardOutputFile();
// Writes all n bytes, continuing after short writes and interruptions.
// Returns the bytes written: n, or fewer with LastError() set when a write
// failed (a write that takes nothing counts as EIO).
std::size_t AppendToFile(FileHandle file, const char* bytes, std::size_t n);

// Seconds of the calendar clock (the C `time` clock).
std::int64_t NowSeconds();
// Milliseconds of the calendar clock since 1970, for times that people read.
std::int64_t NowMilliseconds();
// Milliseconds of a clock that never jumps (unrelated to the calendar), for
// durations.
std::int64_t SteadyMilliseconds();

// Fills the buffer from the kernel's random source.
bool FillRandom(void* buffer, std::size_t size);

}  // namespace inetproxy::platform
