#include "tests/support/store_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/stop.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"
#include "tests/support/segment_files.h"

namespace inetproxy::testing {
namespace {

// The directory the test process was given, where each environment makes
// its own private one.
const std::string& BaseDirectory() {
  static const std::string base = [] {
    std::error_code error;
    std::filesystem::path path = std::filesystem::temp_directory_path(error);
    std::string text = error ? std::string("/tmp") : path.string();
    // Windows gives the directory with a separator at its end.
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
  }();
  return base;
}

}  // namespace

StoreEnvironment::StoreEnvironment(const RecordingStoreSettings& settings) {
  std::string pattern = BaseDirectory() + "/proxy-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) directory = pattern;
  EXPECT_FALSE(directory.empty()) << "no private temporary directory";
  // TMPDIR names the temporary directory on Linux, TMP on Windows.
  setenv("TMPDIR", directory.c_str(), 1);
  setenv("TMP", directory.c_str(), 1);
  EXPECT_EQ(OpenRecordingStore(settings), 1);
  running.store(1);
}

StoreEnvironment::~StoreEnvironment() {
  ClearRecordings();
  running.store(0);
  setenv("TMPDIR", BaseDirectory().c_str(), 1);
  setenv("TMP", BaseDirectory().c_str(), 1);
  if (directory.empty()) return;
  // Entry by entry, two levels deep (the store's own directories are inside
  // it), each failure passed over: after a stop, a file that the store still
  // holds open keeps its entry where the system frees it only at its close
  // (Windows without POSIX deletion), and remove_all may then never return.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      for (const auto& inner : std::filesystem::directory_iterator(entry.path(), ignored)) {
        std::filesystem::remove(inner.path(), ignored);
      }
    }
    std::filesystem::remove(entry.path(), ignored);
  }
  std::filesystem::remove(directory, ignored);
}

std::string StoreEnvironment::StoreDirectory() const {
  std::string found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().rfind(RecordingDirectoryPrefix, 0) == 0) {
      found = entry.path().string();
    }
  }
  return found;
}

int StoreEnvironment::StoredRecordingCount() const {
  return RecordingStoreFigures().liveRecordings;
}

int StoreEnvironment::SegmentFileCount() const {
  // The store keeps them in a directory of the process's own inside it.
  return static_cast<int>(SegmentFilesBelow(directory).size());
}

}  // namespace inetproxy::testing
