// Captures what the process writes to its standard error (descriptor 2), so
// that tests can read event lines. Linked into every test binary, never into
// the product.
//
// Owns: a StderrCapture owns the saved descriptor 2 and the capture file
// until EndStderrCapture, which puts descriptor 2 back.
// Threads: begin and end on one thread; other threads may write meanwhile.
// Failures: BeginStderrCapture gives nullptr and leaves descriptor 2 alone.
#pragma once

#include <string>

namespace inetproxy::testing {

struct StderrCapture;

// From now on descriptor 2 appends to an unnamed temporary file.
StderrCapture* BeginStderrCapture();
// Restores descriptor 2 and returns everything written meanwhile.
std::string EndStderrCapture(StderrCapture* capture);

}  // namespace inetproxy::testing
