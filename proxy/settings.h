// The proxy's settings: two ports and an optional upstream proxy, read once
// from the command-line tail. The listeners that use the ports are in
// proxy/listeners.h.
//
// Owns: proxySettings.
// Threads: ParseProxyOptions on the main thread before any connection thread
// exists (the settings are read-only afterwards); ReadProxyOptions on any
// thread, with settings of its caller's.
// Failures: none returned; a malformed upstream option is reported (event
// 107) and ignored.
#pragma once

#include <cstdint>

namespace inetproxy {

struct ProxySettings {
  std::uint16_t fetchPort = 80;
  std::uint16_t replayPort = 81;  // always fetchPort + 1 (65535 is followed by 0)
  char upstreamHost[260] = {};    // empty: every connection goes straight to the origin
  std::uint16_t upstreamPort = 0;
};

extern ProxySettings proxySettings;

// Resets the settings, starts the janitor and reads "-p<port>" and
// "-P<host>:<port>" from the tail (which it may cut in place). Returns 1.
int ParseProxyOptions(char* tail);
// Reads the options alone, without starting anything (tests).
void ReadProxyOptions(char* tail, ProxySettings* settings);

}  // namespace inetproxy
