// What a response's first bytes tell the publisher before the rest comes:
// the length its header block declares, so that a response known to be
// longer than the share limit stays local from its first byte instead of
// being published up to the limit and then deleted.
//
// Owns: nothing. Threads: any. Failures: -1 for "not known".
#pragma once

#include <cstdint>
#include <string_view>

namespace inetproxy {

// The Content-Length of the response whose header block `bytes` begin with
// (a final response, not 1xx; the header block whole within `bytes`; one
// well-formed value), else -1.
std::int64_t DeclaredContentLength(std::string_view bytes);

}  // namespace inetproxy
