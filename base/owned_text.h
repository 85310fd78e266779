// Owned texts: zero-terminated byte strings in storage of their own, handed
// from the parsers to the connection record and freed with it.
//
// Threads: plain values, used by one thread at a time.
// Failures: CopyText returns an empty pointer ("none") when no memory can be
// had.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace inetproxy {

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// A zero-terminated text allocated with malloc, or none (nullptr).
using OwnedText = std::unique_ptr<char, FreeDeleter>;

// A terminated copy of `length` bytes, or none when no memory can be had.
OwnedText CopyText(const char* text, std::size_t length);
// A terminated copy of a terminated text, or none.
OwnedText CopyText(const char* text);

}  // namespace inetproxy
