#include "tests/support/store_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/stop.h"
#include "recording/recording_table.h"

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

StoreEnvironment::StoreEnvironment() {
  std::string pattern = BaseDirectory() + "/proxy-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) directory = pattern;
  EXPECT_FALSE(directory.empty()) << "no private temporary directory";
  // TMPDIR names the temporary directory on Linux, TMP on Windows.
  setenv("TMPDIR", directory.c_str(), 1);
  setenv("TMP", directory.c_str(), 1);
  EXPECT_EQ(OpenRecordingStore(), 1);
  running.store(1);
}

StoreEnvironment::~StoreEnvironment() {
  ClearRecordings();
  running.store(0);
  setenv("TMPDIR", BaseDirectory().c_str(), 1);
  setenv("TMP", BaseDirectory().c_str(), 1);
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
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

int StoreEnvironment::RecordingFileCount() const {
  int count = 0;
  std::error_code ignored;
  // The store keeps them in a directory of the process's own inside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().rfind("QV2", 0) == 0) ++count;
  }
  return count;
}

}  // namespace inetproxy::testing
