// The recording store's segment files as a test sees them from outside.
//
// Threads: any. Failures: a directory that cannot be read gives none.
#pragma once

#include <string>
#include <vector>

namespace inetproxy::testing {

// The segment files ("QV2...") anywhere below `directory`, sorted by path;
// none when it cannot be read (or is gone).
std::vector<std::string> SegmentFilesBelow(const std::string& directory);

}  // namespace inetproxy::testing
