// The proxy's settings (two ports and an optional upstream proxy, read once
// from the command-line tail), the two listeners, the accept loop and the
// starting of connection threads and the janitor.
//
// Owns: proxySettings and the two listening sockets.
// Threads: ParseProxyOptions on the main thread before any connection thread
// exists (the settings are read-only afterwards); AcceptStep on the thread
// that runs the service; CloseListeners from the stop, which wakes and waits
// for an accept wait in progress before closing anything.
// Failures: StartListeners returns 0 after event 107; accept and wait
// errors are silent.
#pragma once

#include <cstdint>

#include "proxy/connection.h"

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

// Opens both listeners; 0 (after event 107) when one cannot be had.
int StartListeners();
// One wait of at most 5 seconds and at most one accept per listener.
int AcceptStep();
// Closes both listeners, then clears the recording table. Returns 1.
int CloseListeners();
// Starts the thread of an accepted connection. Returns 1; when the thread
// cannot be had, the socket is closed and the record freed.
int StartConnectionThread(Connection* connection);
// Starts the janitor thread. Returns 1.
int StartJanitor();

}  // namespace inetproxy
