// What an operator may ask of the store (the admin listener,
// proxy/admin.h): the live Recordings with their state, totals for the
// metrics, and a Recording's bytes by its name.
//
// A Recording's name is what identifies it to an operator: the identifier
// of its stored recording (FormatRecordingId, recording/segment_store.h),
// given by RecordingName (recording/recording_table.h) alone, the same
// name the access log writes.
//
// Cost: ListRecordings and CountRecordings walk every Recording under the
// table lock (no file-system call under it): meant for an operator's
// request now and then, never for a connection's path.
//
// Threads: any. Failures: out of service, the listing is empty, the totals
// are 0, and OpenRecordingByName finds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recording/recording_table.h"

namespace inetproxy {

enum class RecordingState : std::uint8_t { Running, Complete, Incomplete };

struct RecordingListing {
  std::string key;   // method, one blank, absolute URL
  std::string name;  // RecordingName
  std::int64_t bytes = 0;
  RecordingState state = RecordingState::Running;
  // Seconds since its fetch began (the store's clock).
  std::int64_t ageSeconds = 0;
  // Replays reading it now.
  int readers = 0;
};

// Every Recording in the table, oldest first; only those of exactly `key`
// unless it is nullptr.
std::vector<RecordingListing> ListRecordings(const char* key) EXCLUDES(recordingTableLock);

struct RecordingTotals {
  int count = 0;
  std::int64_t bytes = 0;
  // Replays reading a Recording whose fetch still runs: they follow it.
  int following = 0;
};
RecordingTotals CountRecordings() EXCLUDES(recordingTableLock);

// Whether the store is in service (between its opening and the stop).
bool RecordingStoreOpen();

// Attaches the Recording of that name (read back by ParseRecordingId) to a
// reader use of its stored recording, as a replay of it would, from its
// first byte; ReadRecording then reads its extents. 1 when attached, with
// the bytes stored at that moment in *length; 0 when the name is no
// identifier, no Recording of the table has it, or it has no bytes stored.
// ReleaseRecording lets it go.
int OpenRecordingByName(RecordingUse* use, std::string_view name, std::int64_t* length)
    EXCLUDES(recordingTableLock);

}  // namespace inetproxy
