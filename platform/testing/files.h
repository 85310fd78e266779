// Files for tests that must make a write fail on purpose: a descriptor open
// for writing on a device that refuses data (/dev/full), and a limit on the
// size of every file the process writes, so that a write across it is cut
// short; and a limit on the process's descriptors that makes every open
// fail. Linked into every test binary, never into the product.
//
// Owns: nothing; a returned file belongs to the caller (platform::CloseFile).
// Threads: any test thread; the size limit is the whole process's, so a test
// sets it only in a child process of its own. The descriptor limit is the
// whole process's too: set it only while no other thread opens anything,
// and give the old one back at once.
// Failures: NoFile or false, with platform::LastError() set.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace inetproxy::testing {

// Opens an existing file (or device) for writing.
platform::FileHandle OpenForWriting(const char* path);

// From now on no file of this process grows past `bytes`: a write across
// the limit stores what fits, and the next one fails (EFBIG) instead of
// ending the process with a signal.
bool LimitFileSizes(std::int64_t bytes);

// Sets how many descriptors the process may have open (the soft limit;
// 0 makes every open fail with EMFILE) and returns the limit it had, or -1
// when it could not (Windows has no such limit).
std::int64_t LimitOpenDescriptors(std::int64_t count);

}  // namespace inetproxy::testing
