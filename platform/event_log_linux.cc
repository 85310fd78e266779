// Event records to the systemd journal, syslog or standard error. The sink
// is chosen when a source is opened, so a process that changes
// INTERNET_PROXY_EVENT_LOG affects only the sources opened afterwards.
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "platform/event_line.h"
#include "platform/event_log.h"
#include "platform/mutex.h"

namespace inetproxy::platform {

enum class EventSink : std::uint8_t { Journal, Syslog, StandardError };

struct EventSource {
  std::string name;
  EventSink sink = EventSink::StandardError;
};

namespace {

std::atomic<EventObserver> eventObserver{nullptr};

bool PathExists(const char* path) {
  return access(path, F_OK) == 0;
}

EventSink ChooseSink() {
  const char* choice = std::getenv("INTERNET_PROXY_EVENT_LOG");
  if (choice != nullptr) {
    if (std::strcmp(choice, "journal") == 0) return EventSink::Journal;
    if (std::strcmp(choice, "syslog") == 0) return EventSink::Syslog;
    if (std::strcmp(choice, "stderr") == 0) return EventSink::StandardError;
  }
  // Unset or unknown: the first sink that this machine has, so that no
  // record vanishes on a bare machine or in a container.
  if (PathExists("/run/systemd/journal/socket")) return EventSink::Journal;
  if (PathExists("/dev/log")) return EventSink::Syslog;
  return EventSink::StandardError;
}

int SyslogPriority(std::uint16_t type) {
  switch (type) {
    case EventErrorType:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

bool WriteJournal(const EventSource& source, const EventRecord& record) {
  std::string message = EventTypeWord(record.type);
  message.push_back(' ');
  AppendEventText(record, &message);
  int priority = SyslogPriority(record.type);
  const char* text = EventFirstString(record);
  int result;
  if (text != nullptr) {
    result = sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s",
                             source.name.c_str(), "PRIORITY=%d", priority, "EVENT_ID=%u",
                             static_cast<unsigned>(record.identifier), "EVENT_NAME=%s",
                             EventRecordName(record), "EVENT_STRING=%s", text, nullptr);
  } else {
    result = sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s",
                             source.name.c_str(), "PRIORITY=%d", priority, "EVENT_ID=%u",
                             static_cast<unsigned>(record.identifier), "EVENT_NAME=%s",
                             EventRecordName(record), nullptr);
  }
  if (result < 0) {
    errno = -result;
    return false;
  }
  return true;
}

// syslog keeps one ident per process and holds on to the pointer it was
// given, so idents live as long as the process and switching between sources
// of different names happens under one lock.
Mutex syslogMutex;
const std::string* syslogIdent GUARDED_BY(syslogMutex) = nullptr;
std::set<std::string>* syslogIdents GUARDED_BY(syslogMutex) = nullptr;  // never freed

bool WriteSyslog(const EventSource& source, const EventRecord& record) {
  std::string text;
  AppendEventText(record, &text);
  MutexLock hold(&syslogMutex);
  if (syslogIdent == nullptr || *syslogIdent != source.name) {
    if (syslogIdents == nullptr) syslogIdents = new std::set<std::string>;
    syslogIdent = &*syslogIdents->insert(source.name).first;
    openlog(syslogIdent->c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  syslog(SyslogPriority(record.type), "%s", text.c_str());
  return true;
}

bool WriteStandardError(const EventSource& source, const EventRecord& record) {
  std::string line;
  FormatEventLine(source.name.c_str(), record, &line);
  line.push_back('\n');
  // One write per line, so that the lines of different threads never mix;
  // a short write (rare, and only for long lines) is completed after it.
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t count = write(STDERR_FILENO, next, left);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    next += count;
    left -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

EventSource* OpenEventSource(const char* sourceName) {
  if (sourceName == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* source = new (std::nothrow) EventSource;
  if (source == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  source->name = sourceName;
  source->sink = ChooseSink();
  return source;
}

bool WriteEvent(EventSource* source, const EventRecord& record) {
  if (source == nullptr) {
    errno = EINVAL;
    return false;
  }
  bool written = false;
  switch (source->sink) {
    case EventSink::Journal:
      written = WriteJournal(*source, record);
      break;
    case EventSink::Syslog:
      written = WriteSyslog(*source, record);
      break;
    case EventSink::StandardError:
      written = WriteStandardError(*source, record);
      break;
  }
  if (EventObserver observer = eventObserver.load(); observer != nullptr) {
    observer(source->name.c_str(), record);
  }
  return written;
}

void CloseEventSource(EventSource* source) {
  delete source;
}

void SetEventObserverForTesting(EventObserver observer) {
  eventObserver.store(observer);
}

}  // namespace inetproxy::platform
