// Event records to the Windows event log (RegisterEventSourceA and
// ReportEventA, rendered by the message table compiled into the
// executable) or to standard error, chosen by INTERNET_PROXY_EVENT_LOG
// (eventlog | stderr); without it the event log, which every Windows has.
// The sink is chosen when a source is opened.
#include <io.h>
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/error_windows.h"
#include "platform/event_line.h"
#include "platform/event_log.h"
#include "platform/process.h"

namespace inetproxy::platform {

enum class EventSink : std::uint8_t { EventLog, StandardError };

struct EventSource {
  std::string name;
  EventSink sink = EventSink::StandardError;
  HANDLE eventLog = nullptr;  // with the EventLog sink
};

namespace {

std::atomic<EventObserver> eventObserver{nullptr};

EventSink ChooseSink() {
  const char* choice = std::getenv("INTERNET_PROXY_EVENT_LOG");
  if (choice != nullptr && std::strcmp(choice, "stderr") == 0) return EventSink::StandardError;
  return EventSink::EventLog;
}

WORD EventLogType(std::uint16_t type) {
  switch (type) {
    case EventErrorType:
      return EVENTLOG_ERROR_TYPE;
    case 2:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

bool WriteEventLog(const EventSource& source, const EventRecord& record) {
  // The message table's texts take up to three insertion strings; a record
  // with none gets "" in their places rather than the "%1" marks.
  const char* strings[3] = {"", "", ""};
  for (int i = 0; i < record.stringCount && i < 3 && record.strings != nullptr; ++i) {
    if (record.strings[i] != nullptr) strings[i] = record.strings[i];
  }
  if (!ReportEventA(source.eventLog, EventLogType(record.type), 0, record.identifier, nullptr, 3, 0,
                    strings, nullptr)) {
    SetLastErrorFromSystem();
    return false;
  }
  return true;
}

bool WriteStandardError(const EventSource& source, const EventRecord& record) {
  std::string line;
  FormatEventLine(source.name.c_str(), record, &line);
  line.push_back('\n');
  // One write per line through descriptor 2, as on Linux, so that the lines
  // of different threads never mix and a redirection of it takes them.
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    int count = _write(2, next, static_cast<unsigned>(left));
    if (count <= 0) {
      if (count == 0) SetLastError(EIO);
      return false;
    }
    next += count;
    left -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

EventSource* OpenEventSource(const char* sourceName) {
  if (sourceName == nullptr) {
    SetLastError(EINVAL);
    return nullptr;
  }
  auto* source = new (std::nothrow) EventSource;
  if (source == nullptr) {
    SetLastError(ENOMEM);
    return nullptr;
  }
  source->name = sourceName;
  source->sink = ChooseSink();
  if (source->sink == EventSink::EventLog) {
    source->eventLog = RegisterEventSourceA(nullptr, sourceName);
    if (source->eventLog == nullptr) {
      // No event log to be had: the records go to standard error rather
      // than nowhere.
      source->sink = EventSink::StandardError;
    }
  }
  return source;
}

bool WriteEvent(EventSource* source, const EventRecord& record) {
  if (source == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  bool written = source->sink == EventSink::EventLog ? WriteEventLog(*source, record)
                                                     : WriteStandardError(*source, record);
  if (EventObserver observer = eventObserver.load(); observer != nullptr) {
    observer(source->name.c_str(), record);
  }
  return written;
}

void CloseEventSource(EventSource* source) {
  if (source == nullptr) return;
  if (source->eventLog != nullptr) DeregisterEventSource(source->eventLog);
  delete source;
}

void SetEventObserverForTesting(EventObserver observer) {
  eventObserver.store(observer);
}

}  // namespace inetproxy::platform
