/*
 * Keeps the texts of message events in one process-wide list, filled by an observer that is
 * installed while a capture exists.
 */
#include "tests/support/event_capture.h"

#include <cstdlib>
#include <mutex>

#include "base/events.h"
#include "platform/event_log.h"

namespace inetproxy::testing {
namespace {

std::mutex capturedGuard;
std::vector<std::string> capturedMessages;  // guarded by capturedGuard

void CaptureEvent(const char* /*sourceName*/, const platform::EventRecord& record) {
  if (record.identifier != EventMessage) return;
  std::lock_guard<std::mutex> hold(capturedGuard);
  // An event without strings still counts, as an empty text.
  capturedMessages.emplace_back(record.stringCount > 0 ? record.strings[0] : "");
}

}  // namespace

ScopedEventCapture::ScopedEventCapture() {
  setenv("INTERNET_PROXY_EVENT_LOG", "stderr", 1);
  // Emptied before the observer is set, so that texts from an earlier capture do not show up in
  // this one.
  Clear();
  platform::SetEventObserverForTesting(&CaptureEvent);
}

ScopedEventCapture::~ScopedEventCapture() {
  platform::SetEventObserverForTesting(nullptr);
}

std::vector<std::string> ScopedEventCapture::Messages() const {
  std::lock_guard<std::mutex> hold(capturedGuard);
  return capturedMessages;
}

void ScopedEventCapture::Clear() {
  std::lock_guard<std::mutex> hold(capturedGuard);
  capturedMessages.clear();
}

}  // namespace inetproxy::testing
