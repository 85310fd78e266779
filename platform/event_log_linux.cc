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

const char* TypeWord(std::uint16_t type) {
  switch (type) {
    case EventErrorType:
      return "error";
    case 2:  // the event log's warning type, unused by the proxy
      return "warning";
    default:
      return "information";
  }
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

// The one insertion string shown, or nullptr when the record has none.
const char* FirstString(const EventRecord& record) {
  if (record.stringCount <= 0 || record.strings == nullptr) return nullptr;
  return record.strings[0];
}

const char* NameOf(const EventRecord& record) {
  return record.name != nullptr ? record.name : "";
}

// Control bytes and the backslash become \xHH, so that a value from outside
// can neither end a line nor fake an escape.
void AppendEscaped(const char* text, std::string* out) {
  static const char hex[] = "0123456789abcdef";
  for (const char* p = text; *p != '\0'; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == 0x7f || byte == '\\') {
      out->append("\\x");
      out->push_back(hex[byte >> 4]);
      out->push_back(hex[byte & 0x0f]);
    } else {
      out->push_back(static_cast<char>(byte));
    }
  }
}

// "<id> <Name>[: <string>]", escaped: the part of a line after the type.
void AppendEventText(const EventRecord& record, std::string* out) {
  out->append(std::to_string(record.identifier));
  out->push_back(' ');
  AppendEscaped(NameOf(record), out);
  if (const char* text = FirstString(record); text != nullptr) {
    out->append(": ");
    AppendEscaped(text, out);
  }
}

bool WriteJournal(const EventSource& source, const EventRecord& record) {
  std::string message = TypeWord(record.type);
  message.push_back(' ');
  AppendEventText(record, &message);
  int priority = SyslogPriority(record.type);
  const char* text = FirstString(record);
  int result;
  if (text != nullptr) {
    result = sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s",
                             source.name.c_str(), "PRIORITY=%d", priority, "EVENT_ID=%u",
                             static_cast<unsigned>(record.identifier), "EVENT_NAME=%s",
                             NameOf(record), "EVENT_STRING=%s", text, nullptr);
  } else {
    result = sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s",
                             source.name.c_str(), "PRIORITY=%d", priority, "EVENT_ID=%u",
                             static_cast<unsigned>(record.identifier), "EVENT_NAME=%s",
                             NameOf(record), nullptr);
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

void FormatEventLine(const char* sourceName, const EventRecord& record, std::string* line) {
  line->clear();
  AppendEscaped(sourceName != nullptr ? sourceName : "", line);
  line->append(": ");
  line->append(TypeWord(record.type));
  line->push_back(' ');
  AppendEventText(record, line);
}

void SetEventObserverForTesting(EventObserver observer) {
  eventObserver.store(observer);
}

}  // namespace inetproxy::platform
