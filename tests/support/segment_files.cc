/*
 * Walks a directory tree and returns the paths of the entries whose names begin with "QV2", sorted
 * because the walk itself promises no order.
 */
#include "tests/support/segment_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace inetproxy::testing {

std::vector<std::string> SegmentFilesBelow(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().rfind("QV2", 0) == 0) {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace inetproxy::testing
