// Helpers of the recording store's tests: a scripted clock behind the
// store's clock seam, the event-107 texts written meanwhile, and a
// connection of the store's own (what a proxy connection holds of the store,
// with a target).
//
// Owns: ScopedRecordingContext a context of the store's (the one before is
// given back on destruction), and so do ScopedFakeClock (the clock seam) and
// ScopedAccessSeams (the access seams); scopes end in the reverse order of
// their start;
// ScopedEventCapture the event observer; RecordingConnection its record.
// Threads: the clock may be read from any thread; the sleep hook runs on
// whichever thread sleeps. Captured texts are guarded by capturedGuard.
// Failures: none; gtest assertions report what goes wrong.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/events.h"
#include "base/owned_text.h"
#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "recording/recording_context.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"
#include "recording/recording_waiter.h"
#include "tests/support/event_capture.h"
#include "tests/support/store_environment.h"

namespace inetproxy::testing {

// A calendar second far from 0, which the store reads as "not completed".
inline constexpr std::int64_t StartSeconds = 1'700'000'000;

inline std::atomic<std::int64_t> fakeNow{StartSeconds};
inline std::atomic<int> fakeSleeps{0};
// Runs after each pause with the pause's number (1 for the first); set and
// cleared by the test's own thread while nothing else pauses.
inline std::function<void(int)> onFakeSleep;

inline std::int64_t FakeNowSeconds() {
  return fakeNow.load();
}

inline void FakeSleep(int milliseconds) {
  int number = fakeSleeps.fetch_add(1) + 1;
  fakeNow.fetch_add(milliseconds / 1000);
  if (onFakeSleep) onFakeSleep(number);
}

// The store reads `context` for a scope: a copy of the context in use when
// the scope began, which the test changes while no access runs.
struct ScopedRecordingContext {
  ScopedRecordingContext() : context(CurrentRecordingContext()), saved(&CurrentRecordingContext()) {
    UseRecordingContext(&context);
  }
  ~ScopedRecordingContext() { UseRecordingContext(saved); }
  ScopedRecordingContext(const ScopedRecordingContext&) = delete;
  ScopedRecordingContext& operator=(const ScopedRecordingContext&) = delete;

  RecordingContext context;
  const RecordingContext* saved;
};

// The store's clock reads fakeNow, and a pause of a second adds one to it
// at once instead of waiting.
struct ScopedFakeClock {
  ScopedFakeClock() {
    fakeNow.store(StartSeconds);
    fakeSleeps.store(0);
    onFakeSleep = nullptr;
    scope.context.clock = RecordingClock{&FakeNowSeconds, &FakeSleep};
  }
  ~ScopedFakeClock() { onFakeSleep = nullptr; }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  ScopedRecordingContext scope;
};

// Sets the store's access seams for a scope.
struct ScopedAccessSeams {
  explicit ScopedAccessSeams(RecordingAccessSeams seams) { scope.context.accessSeams = seams; }
  ScopedAccessSeams(const ScopedAccessSeams&) = delete;
  ScopedAccessSeams& operator=(const ScopedAccessSeams&) = delete;

  ScopedRecordingContext scope;
};

// The two kinds of connection, by the role they play for the store.
inline constexpr RecordingRole Fetch = RecordingRole::Writer;
inline constexpr RecordingRole Replay = RecordingRole::Reader;

// A connection asking for `url`: what it holds of the store.
struct RecordingConnection {
  RecordingConnection(RecordingRole role, const char* url) : url(CopyText(url)) { use.role = role; }
  ~RecordingConnection() { ReleaseRecording(&use); }
  RecordingConnection(const RecordingConnection&) = delete;
  RecordingConnection& operator=(const RecordingConnection&) = delete;

  RecordingConnection* operator->() { return this; }
  RecordingConnection* get() { return this; }

  RecordingUse use;
  OwnedText url;
};

// The store's operations as a connection calls them. A fetch opens its
// Recording; a replay makes one look, as a worker's connection makes each of
// its looks (proxy/live_connection.h): with the fleet's hooks, a recording
// made elsewhere that starts after the newest local one is taken instead;
// else the newest local Recording. 1 when the use holds a recording.
inline int OpenRecording(RecordingConnection* connection) {
  const char* key = connection->url.get();
  if (connection->use.role == RecordingRole::Writer) return OpenRecording(&connection->use, key);
  const RecordingFleetHooks& hooks = CurrentRecordingContext().fleetHooks;
  if (hooks.findNewer != nullptr && connection->use.recording == nullptr &&
      connection->use.remote == nullptr) {
    std::uint64_t localOrder = NewestLocalOrder(key);
    if (localOrder != OrderNotYetKnown) {
      if (RemoteRecording* remote = hooks.findNewer(key, localOrder)) {
        AttachRemote(&connection->use, remote);
        return 1;
      }
    }
  }
  return AttachForReplay(&connection->use, key, nullptr) == ReplayAttach::Attached ? 1 : 0;
}
inline std::int64_t WriteRecording(RecordingConnection* connection, const char* data, int n) {
  return WriteRecording(&connection->use, data, n);
}
inline int ReadRecording(RecordingConnection* connection, char* buffer, int size) {
  return ReadRecording(&connection->use, buffer, size);
}
inline int ReleaseRecording(RecordingConnection* connection) {
  return ReleaseRecording(&connection->use);
}

// Writes all of `text`; the result of WriteRecording.
inline std::int64_t Write(RecordingConnection* connection, const std::string& text) {
  return WriteRecording(connection, text.data(), static_cast<int>(text.size()));
}

// One read of at most `size` bytes: the bytes, or "" with the result in
// *result (0 nothing new yet, -1 finished).
inline std::string Read(RecordingConnection* connection, int size = 4096, int* result = nullptr) {
  std::string buffer(static_cast<std::size_t>(size), '\0');
  int n = ReadRecording(connection, buffer.data(), size);
  if (result != nullptr) *result = n;
  return n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : std::string();
}

// Reads until the result is not positive; the bytes, the last result in
// *last.
inline std::string ReadAvailable(RecordingConnection* connection, int size, int* last) {
  std::string all;
  for (;;) {
    int result = 0;
    std::string piece = Read(connection, size, &result);
    if (result <= 0) {
      *last = result;
      return all;
    }
    all += piece;
  }
}

// The table's count and fields, read under the table lock.
inline int CountRecordings() {
  LockTable();
  int count = RecordingCount();
  UnlockTable();
  return count;
}

// What a test looks at of a Recording, read at once under the table lock.
struct RecordingState {
  bool complete = false;
  bool incomplete = false;
  int users = 0;
  std::int64_t completedAt = 0;
  bool stored = false;  // it has a stored recording
  std::int64_t length = 0;
};

inline RecordingState StateOf(Recording* recording) {
  LockTable();
  RecordingState state;
  state.complete = recording->complete.load();
  state.incomplete = recording->incomplete;
  state.users = recording->users;
  state.completedAt = recording->completedAt;
  state.stored = recording->stored != nullptr;
  state.length = recording->length.load();
  UnlockTable();
  return state;
}

}  // namespace inetproxy::testing
