// Named pipes for tests that must hold a program inside a read until they
// choose to let it go (a start that waits for its key file, for one).
//
// Owns: the write end a FifoWriter holds, closed by CloseFifoWriter.
// Threads: any test thread.
// Failures: false or -1 as each call says; no call waits past its limit.
#pragma once

#include <string>

namespace inetproxy::testing {

// Creates a named pipe at the path, readable and writable by its owner.
bool MakeFifo(const std::string& path);

// Opens the pipe for writing once a reader has begun to open it (the reader
// then waits in its read), trying until `timeoutMs` has passed. The write
// end, or -1 when no reader came in time.
int OpenFifoWriterOnceReadBegins(const std::string& path, int timeoutMs);

// Writes the text (whole, or false) and closes the write end, so that the
// reader sees its end.
bool WriteAndCloseFifo(int writer, const std::string& text);

}  // namespace inetproxy::testing
