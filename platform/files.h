// Files: temporary recording files, 64-bit stream positions, small private
// files (the signing key), files that are only ever appended to (the access
// log), the directories the service manager hands a service for its secrets
// and its state, the clocks and the kernel's random source.
//
// Owns: nothing; returned streams and handles belong to the caller.
// Threads: callable from any thread at once.
// Failures: false, nullptr or an empty result, with LastError() set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace inetproxy::platform {

// The directory for temporary files: $TMPDIR when it names a directory, else
// /tmp; "." when neither can be had or the path would not fit 259 characters.
std::string TempDirectory();

// Creates a new, empty, uniquely named file "<directory>/<prefix>XXXXXX",
// mode 0600, in one step, so that nobody can take its name in between.
// On success returns the stream opened on it for reading and writing
// (binary, like "w+b") and stores its path. When no file could be created,
// returns nullptr and leaves *path empty; when the file was created but no
// stream could be opened on it, returns nullptr with *path set.
std::FILE* CreateUniqueFile(const std::string& directory, const char* prefix, std::string* path);

// Opens an existing file for reading (binary, close-on-exec); nullptr on failure.
std::FILE* OpenForReading(const char* path);

// Positions a stream at a 64-bit offset from the start of the file.
bool SeekStream(std::FILE* stream, std::int64_t offset);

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
// Linux $CREDENTIALS_DIRECTORY); empty when there is none.
std::string CredentialsDirectory();

// Where the application keeps its state between runs: the directory the
// service manager made for this run (on Linux the first path of a
// ':'-separated $STATE_DIRECTORY), else $XDG_STATE_HOME/<application>, else
// $HOME/.local/state/<application>; empty when none is known. A variable
// counts only when set and not empty; one that is set decides, even when its
// first path is empty. The directory need not exist yet.
std::string StateDirectory(const char* applicationName);

// What an operator may set so that StateDirectory finds a place, for
// messages: "STATE_DIRECTORY, XDG_STATE_HOME or HOME" on Linux.
const char* StateDirectorySettings();

// A file opened for appending; NoFile stands for "none".
using FileHandle = std::intptr_t;
inline constexpr FileHandle NoFile = -1;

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
// Closes a handle from OpenAppendFile. False, with LastError() set, when the
// close reported an error (written data may then be lost).
bool CloseFile(FileHandle file);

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
