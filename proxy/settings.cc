// Settings, listeners and the accept loop.
#include "proxy/settings.h"

#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/events.h"
#include "base/stop.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "proxy/connection_thread.h"
#include "proxy/request_parser.h"
#include "recording/janitor.h"
#include "recording/recording_table.h"

namespace inetproxy {

ProxySettings proxySettings;

namespace {

// How long one accept wait lasts before the loop looks at `running` again.
constexpr int AcceptWaitMilliseconds = 5000;
// The pause after a failed re-creation of the listeners, so that a port
// that stays taken does not turn the accept loop into a busy loop.
constexpr int ListenerRetryMilliseconds = 1000;

// The listeners are opened by Init or the accept loop and closed by the stop,
// which runs on another thread. The accept loop copies them out under the
// guard and marks its wait in progress; CloseListeners wakes that wait and
// closes nothing until it has ended, so a closed descriptor (whose number
// may already belong to a new socket) is never waited on or accepted from.
std::mutex listenerGuard;
platform::Socket fetchListener = platform::NoSocket;   // guarded by listenerGuard
platform::Socket replayListener = platform::NoSocket;  // guarded by listenerGuard
bool acceptInProgress = false;                         // guarded by listenerGuard
bool listenersClosing = false;                         // guarded by listenerGuard
std::condition_variable acceptEnded;                   // notified under listenerGuard
// Created once, never destroyed: a wait may name it at any time.
platform::Waker* acceptWaker = nullptr;  // guarded by listenerGuard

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

// Closes whatever listener is open; the caller holds listenerGuard and has
// made sure that no accept wait uses them.
void CloseListenersLocked() {
  for (platform::Socket* listener : {&fetchListener, &replayListener}) {
    if (*listener != platform::NoSocket) {
      CloseSocket(*listener);
      *listener = platform::NoSocket;
    }
  }
}

// One listener: a socket bound to every local address on the port and
// listening. On failure it reports, closes both listeners and leaves the
// failing call's error as the last error.
bool OpenListener(platform::Socket* listener, std::uint16_t port) {
  int error = 0;
  // Lets a restarted proxy bind while its old connections still close. A
  // failure only brings that wait back; the bind below decides.
  platform::SetReuseAddress(*listener);
  if (!platform::BindAnyAddress(*listener, port)) {
    error = platform::LastError();
    LogMessage("Error on bind : errno = %d", error);
  } else if (!platform::Listen(*listener, INT_MAX)) {
    error = platform::LastError();
    LogMessage("Error on listen : errno = %d", error);
  } else {
    return true;
  }
  CloseListenersLocked();
  platform::SetLastError(error);
  return false;
}

// StartListeners without the recording-table clean-up; the caller holds
// listenerGuard.
bool StartListenersLocked() {
  fetchListener = platform::OpenStreamSocket();
  if (fetchListener == platform::NoSocket) {
    LogMessage("Unable to create a socket");
    return false;
  }
  replayListener = platform::OpenStreamSocket();
  if (replayListener == platform::NoSocket) {
    int error = platform::LastError();
    LogMessage("Unable to create a socket");
    CloseListenersLocked();
    platform::SetLastError(error);
    return false;
  }
  return OpenListener(&fetchListener, proxySettings.fetchPort) &&
         OpenListener(&replayListener, proxySettings.replayPort);
}

// A failed StartListeners has closed the listeners, which clears the
// recording table as CloseListeners does; the failing call's error stays the
// last error for Init's caller.
void ClearRecordingsAfterFailure() {
  int error = platform::LastError();
  ClearRecordings();
  platform::SetLastError(error);
}

// Hands one accepted socket to a thread of its own in the given mode.
void ServeAccepted(platform::Socket accepted, ConnectionMode mode) {
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr) {
    // Nobody could serve it; the client sees its connection closed.
    CloseSocket(accepted);
    return;
  }
  InitConnection(connection, mode);
  connection->clientSocket = accepted;
  StartConnectionThread(connection);
}

}  // namespace

void ReadProxyOptions(char* tail, ProxySettings* settings) {
  if (tail == nullptr) return;
  // Tokens are cut out of a copy, so that a token's value ends at its own
  // end: atoi would otherwise read on into the next token.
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

int StartListeners() {
  bool started;
  {
    std::lock_guard<std::mutex> lock(listenerGuard);
    if (acceptWaker == nullptr) acceptWaker = platform::CreateWaker();
    started = StartListenersLocked();
  }
  if (!started) ClearRecordingsAfterFailure();
  return started ? 1 : 0;
}

int AcceptStep() {
  platform::SocketWait waits[2];
  platform::Waker* waker;
  {
    std::unique_lock<std::mutex> lock(listenerGuard);
    // A stop is closing the listeners: leave them to it.
    if (listenersClosing) return 1;
    if (fetchListener == platform::NoSocket) {
      // Checked under the guard: a stop clears `running` before it closes
      // the listeners, so listeners re-created here are always closed by it.
      if (running == 0) return 0;
      if (acceptWaker == nullptr) acceptWaker = platform::CreateWaker();
      if (!StartListenersLocked()) {
        lock.unlock();
        ClearRecordingsAfterFailure();
        platform::SleepMilliseconds(ListenerRetryMilliseconds);
        return 0;
      }
    }
    waits[0].socket = fetchListener;
    waits[1].socket = replayListener;
    waker = acceptWaker;
    acceptInProgress = true;
  }
  waits[0].wantRead = true;
  waits[1].wantRead = true;

  // Errors of the wait and of accept are passed over: the loop goes on.
  platform::Socket accepted[2] = {platform::NoSocket, platform::NoSocket};
  if (platform::WaitSockets(waits, 2, AcceptWaitMilliseconds, waker) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (waits[i].readable) accepted[i] = platform::Accept(waits[i].socket);
    }
  }
  {
    std::lock_guard<std::mutex> lock(listenerGuard);
    acceptInProgress = false;
    acceptEnded.notify_all();
  }
  // The fetch listener's client first.
  if (accepted[0] != platform::NoSocket) ServeAccepted(accepted[0], Fetch);
  if (accepted[1] != platform::NoSocket) ServeAccepted(accepted[1], Replay);
  return 1;
}

int CloseListeners() {
  {
    std::unique_lock<std::mutex> lock(listenerGuard);
    listenersClosing = true;
    if (acceptInProgress && acceptWaker != nullptr) platform::Wake(acceptWaker);
    acceptEnded.wait(lock, [] { return !acceptInProgress; });
    CloseListenersLocked();
    listenersClosing = false;
  }
  ClearRecordings();
  return 1;
}

int StartConnectionThread(Connection* connection) {
  if (!platform::StartDetachedThread(ConnectionThread, connection)) {
    LogMessage("Unable to create thread");
    // Nobody else will own the record: close its client and free it here.
    DestroyConnection(connection);
    delete connection;
  }
  return 1;
}

int StartJanitor() {
  if (!platform::StartDetachedThread(Janitor, nullptr)) {
    LogMessage("Unable to create thread");
  }
  return 1;
}

}  // namespace inetproxy
