// One event record as one line of text, the same on every system.
#include "platform/event_line.h"

namespace inetproxy::platform {
namespace {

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

}  // namespace

const char* EventTypeWord(std::uint16_t type) {
  switch (type) {
    case EventErrorType:
      return "error";
    case 2:  // the event log's warning type, unused by the proxy
      return "warning";
    default:
      return "information";
  }
}

const char* EventFirstString(const EventRecord& record) {
  if (record.stringCount <= 0 || record.strings == nullptr) return nullptr;
  return record.strings[0];
}

const char* EventRecordName(const EventRecord& record) {
  return record.name != nullptr ? record.name : "";
}

void AppendEventText(const EventRecord& record, std::string* out) {
  out->append(std::to_string(record.identifier));
  out->push_back(' ');
  AppendEscaped(EventRecordName(record), out);
  if (const char* text = EventFirstString(record); text != nullptr) {
    out->append(": ");
    AppendEscaped(text, out);
  }
}

void FormatEventLine(const char* sourceName, const EventRecord& record, std::string* line) {
  line->clear();
  AppendEscaped(sourceName != nullptr ? sourceName : "", line);
  line->append(": ");
  line->append(EventTypeWord(record.type));
  line->push_back(' ');
  AppendEventText(record, line);
}

}  // namespace inetproxy::platform
