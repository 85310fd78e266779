// A reader's place in a stored recording of the segment store
// (recording/segment_store.h), apart from the store so that what a
// connection holds of the recording store (RecordingUse) can embed one.
//
// Owns: nothing; it points into a recording the store owns, which its
// reader counts keep alive from SegmentStore::AttachReader to ReleaseReader.
// Threads: its reader's alone.
// Failures: none.
#pragma once

#include <cstdint>

namespace inetproxy {

struct StoredRecording;
struct SegmentExtent;
struct ExtentChunk;

// Where the extent a reader read last begins, so that reading on from there
// costs no walk from the first extent.
struct SegmentReader {
  StoredRecording* recording = nullptr;
  const SegmentExtent* extent = nullptr;
  ExtentChunk* chunk = nullptr;  // the extent's chunk; none for the first
  int index = 0;                 // in the chunk
  std::int64_t extentStart = 0;  // the recording's offset of the extent
};

}  // namespace inetproxy
