// An MD5 from the operating system's own cryptography (libcrypto on Linux,
// CNG on Windows), independent of the proxy's digest/, for tests that check
// "X-Sign" values. Linked into every test binary, never into the product.
//
// Owns: nothing. Threads: any. Failures: false, the digest then undefined.
#pragma once

#include <cstddef>

namespace inetproxy::testing {

inline constexpr std::size_t ReferenceMd5Size = 16;

bool ReferenceMd5Digest(const void* bytes, std::size_t length,
                        unsigned char digest[ReferenceMd5Size]);

}  // namespace inetproxy::testing
