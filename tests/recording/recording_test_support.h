// Helpers of the recording store's tests: a scripted clock behind the
// store's clock seam, the event-107 texts written meanwhile, and a
// connection with a target of its own.
//
// Owns: ScopedFakeClock the clock seam (restored on destruction);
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

#include "host/events.h"
#include "proxy/connection.h"
#include "recording/recording_table.h"
#include "tests/support/event_capture.h"
#include "tests/support/test_connection.h"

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

// The store's clock reads fakeNow, and a pause of a second adds one to it
// at once instead of waiting.
struct ScopedFakeClock {
  ScopedFakeClock() : saved(recordingClock) {
    fakeNow.store(StartSeconds);
    fakeSleeps.store(0);
    onFakeSleep = nullptr;
    recordingClock = RecordingClock{&FakeNowSeconds, &FakeSleep};
  }
  ~ScopedFakeClock() {
    recordingClock = saved;
    onFakeSleep = nullptr;
  }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  RecordingClock saved;
};

// A connection without sockets, asking for `url`.
struct RecordingConnection {
  RecordingConnection(ConnectionMode mode, const char* url) {
    InitConnection(&connection, mode);
    connection.url = CopyText(url);
  }
  ~RecordingConnection() { DestroyConnection(&connection); }
  RecordingConnection(const RecordingConnection&) = delete;
  RecordingConnection& operator=(const RecordingConnection&) = delete;

  Connection* operator->() { return &connection; }
  Connection* get() { return &connection; }

  Connection connection;
};

// Writes all of `text`; the result of WriteRecording.
inline std::int64_t Write(Connection* connection, const std::string& text) {
  return WriteRecording(connection, text.data(), static_cast<int>(text.size()));
}

// One read of at most `size` bytes: the bytes, or "" with the result in
// *result (0 nothing new yet, -1 finished).
inline std::string Read(Connection* connection, int size = 4096, int* result = nullptr) {
  std::string buffer(static_cast<std::size_t>(size), '\0');
  int n = ReadRecording(connection, buffer.data(), size);
  if (result != nullptr) *result = n;
  return n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : std::string();
}

// Reads until the result is not positive; the bytes, the last result in
// *last.
inline std::string ReadAvailable(Connection* connection, int size, int* last) {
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

}  // namespace inetproxy::testing
