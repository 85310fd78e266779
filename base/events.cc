#include "base/events.h"

#include <cstdarg>
#include <cstdio>

#include "platform/event_log.h"
#include "platform/process.h"

namespace inetproxy {

char serviceName[64] = {};

const char* EventName(std::uint32_t identifier) {
  switch (identifier) {
    case EventInstalled:
      return "EventInstalled";
    case EventRemoved:
      return "EventRemoved";
    case EventNotRemoved:
      return "EventNotRemoved";
    case EventNoControlHandler:
      return "EventNoControlHandler";
    case EventInitFailed:
      return "EventInitFailed";
    case EventStarted:
      return "EventStarted";
    case EventBadRequest:
      return "EventBadRequest";
    case EventMessage:
      return "EventMessage";
    case EventStopped:
      return "EventStopped";
    default:
      return "Event";
  }
}

void ReportServiceEvent(std::uint16_t type, std::uint32_t identifier, const char* first,
                        const char* second, const char* third) {
  // The strings given take the first slots of the record, in order.
  const char* strings[3];
  int count = 0;
  for (const char* text : {first, second, third}) {
    if (text != nullptr) strings[count++] = text;
  }

  // Callers report a failure and then read the failing step's last error
  // (BeginService keeps it as the exit code); writing the record must not
  // change it.
  int lastError = platform::LastError();
  // A source per call: no handle outlives the call, so no thread shares one.
  platform::EventSource* source = platform::OpenEventSource(serviceName);
  if (source == nullptr) {
    platform::SetLastError(lastError);
    return;
  }
  platform::EventRecord record;
  record.type = type;
  record.identifier = identifier;
  record.name = EventName(identifier);
  record.strings = strings;
  record.stringCount = count;
  // A record that cannot be written is lost; reporting never fails its caller.
  platform::WriteEvent(source, record);
  platform::CloseEventSource(source);
  platform::SetLastError(lastError);
}

void LogMessage(const char* format, ...) {
  char text[LogMessageLimit + 1];
  va_list values;
  va_start(values, format);
  int length = std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  // vsnprintf cuts a long text itself; only a formatting failure leaves the
  // buffer's content undefined.
  if (length < 0) text[0] = '\0';
  ReportServiceEvent(EventlogErrorType, EventMessage, text);
}

}  // namespace inetproxy
