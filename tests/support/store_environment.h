// The process state the recording store needs in a test: a private $TMPDIR
// (removed with everything in it), the recording table's lock, `running`
// set, the store opened with the settings given; on destruction the table is cleared and `running`
// cleared.
//
// Owns: its temporary directory.
// Threads: the thread of the test.
// Failures: a directory that cannot be had fails the test (a gtest assertion
// inside the constructor records it).
#pragma once

#include <string>

#include "recording/recording_table.h"

namespace inetproxy::testing {

struct StoreEnvironment {
  explicit StoreEnvironment(const RecordingStoreSettings& settings = {});
  ~StoreEnvironment();
  StoreEnvironment(const StoreEnvironment&) = delete;
  StoreEnvironment& operator=(const StoreEnvironment&) = delete;

  // The files whose names begin with "QV2" below the directory: the
  // segment files.
  int SegmentFileCount() const;
  // The recordings the segment stores hold (those expired whose writer or
  // readers have not let go yet included).
  int StoredRecordingCount() const;
  // The store's own directory inside it (the newest one); "" when none.
  std::string StoreDirectory() const;

  std::string directory;
};

}  // namespace inetproxy::testing
