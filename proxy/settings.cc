// The proxy's settings, read from the command-line tail.
#include "proxy/settings.h"

#include <cstring>
#include <string>

#include "base/events.h"
#include "proxy/listeners.h"
#include "proxy/request_parser.h"

namespace inetproxy {

ProxySettings proxySettings;

namespace {

void ReadUpstreamOption(const char* value, ProxySettings* settings) {
  std::size_t limit = sizeof settings->upstreamHost - 1;
  std::size_t length = std::strlen(value);
  if (length > limit) length = limit;
  std::memcpy(settings->upstreamHost, value, length);
  settings->upstreamHost[length] = '\0';
  if (char* colon = std::strchr(settings->upstreamHost, ':'); colon != nullptr) {
    *colon = '\0';
    settings->upstreamPort = ReadPort(colon + 1, static_cast<int>(std::strlen(colon + 1)));
    return;
  }
  LogMessage("Invalid proxy address : %s. Parameter ignored", settings->upstreamHost);
  settings->upstreamHost[0] = '\0';
}

}  // namespace

void ReadProxyOptions(char* tail, ProxySettings* settings) {
  if (tail == nullptr) return;
  // Tokens are cut out of a copy, so that a token's value ends at its own
  // end: ReadPort skips leading blanks and would otherwise read on into the
  // next token.
  std::string text(tail);
  std::size_t position = 0;
  for (;;) {
    position = text.find_first_not_of(" \t", position);
    if (position == std::string::npos) return;
    std::size_t end = text.find_first_of(" \t", position);
    if (end == std::string::npos) end = text.size();
    if (end < text.size()) text[end] = '\0';
    const char* token = text.c_str() + position;
    if (token[0] == '-' && token[1] == 'p') {
      settings->fetchPort = ReadPort(token + 2, static_cast<int>(std::strlen(token + 2)));
      settings->replayPort = static_cast<std::uint16_t>(settings->fetchPort + 1);
    } else if (token[0] == '-' && token[1] == 'P') {
      ReadUpstreamOption(token + 2, settings);
    }
    if (end >= text.size()) return;
    position = end + 1;
  }
}

int ParseProxyOptions(char* tail) {
  // The listeners start as none and the recording table empty in a new
  // process; this runs once per process, before either is used.
  proxySettings = ProxySettings{};
  StartJanitor();
  ReadProxyOptions(tail, &proxySettings);
  return 1;
}

}  // namespace inetproxy
