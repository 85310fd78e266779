// The listeners, the accept loop and the threads it starts.
#include "proxy/listeners.h"

#include <climits>
#include <cstdint>
#include <new>

#include "base/events.h"
#include "base/stop.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "proxy/connection_thread.h"
#include "proxy/settings.h"
#include "recording/janitor.h"
#include "recording/recording_table.h"

namespace inetproxy {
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
platform::Mutex listenerGuard;
platform::Socket fetchListener GUARDED_BY(listenerGuard) = platform::NoSocket;
platform::Socket replayListener GUARDED_BY(listenerGuard) = platform::NoSocket;
bool acceptInProgress GUARDED_BY(listenerGuard) = false;
bool listenersClosing GUARDED_BY(listenerGuard) = false;
// Signalled when an accept wait has ended; waited on by CloseListeners.
platform::CondVar acceptEnded GUARDED_BY(listenerGuard){&listenerGuard};
// Created once, never destroyed: a wait may name it at any time.
platform::Waker* acceptWaker GUARDED_BY(listenerGuard) = nullptr;

// Closes whatever listener is open; the caller has made sure that no accept
// wait uses them.
void CloseListenersLocked() REQUIRES(listenerGuard) {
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
bool OpenListener(platform::Socket listener, std::uint16_t port) REQUIRES(listenerGuard) {
  int error = 0;
  // Lets a restarted proxy bind while its old connections still close. A
  // failure only brings that wait back; the bind below decides.
  platform::SetReuseAddress(listener);
  if (!platform::BindIpv4(listener, 0, port)) {
    error = platform::LastError();
    LogMessage("Error on bind : errno = %d", error);
  } else if (!platform::Listen(listener, INT_MAX)) {
    error = platform::LastError();
    LogMessage("Error on listen : errno = %d", error);
  } else {
    return true;
  }
  CloseListenersLocked();
  platform::SetLastError(error);
  return false;
}

// StartListeners without the recording-table clean-up.
bool StartListenersLocked() REQUIRES(listenerGuard) {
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
  return OpenListener(fetchListener, proxySettings.fetchPort) &&
         OpenListener(replayListener, proxySettings.replayPort);
}

// Without listeners no client can fetch or replay, so a failed
// StartListeners clears the recording table; the failing call's error stays
// the last error for Init's caller.
void ClearRecordingsAfterFailure() {
  int error = platform::LastError();
  ClearRecordings();
  platform::SetLastError(error);
}

// What an accept step found under the guard.
enum class AcceptStart : std::uint8_t {
  Wait,          // the listeners are open and the wait is marked in progress
  Closing,       // a stop is closing the listeners
  Stopped,       // no listeners, and none are to be opened
  ReopenFailed,  // the listeners could not be opened again
};

// Opens the listeners again when they are closed and the proxy still runs,
// then copies them into the waits and marks the wait in progress.
AcceptStart BeginAcceptWait(platform::SocketWait waits[2], platform::Waker** waker)
    EXCLUDES(listenerGuard) {
  platform::MutexLock hold(&listenerGuard);
  // A stop is closing the listeners: leave them to it.
  if (listenersClosing) {
    return AcceptStart::Closing;
  }
  if (fetchListener == platform::NoSocket) {
    // The stop: see base/stop.h. Checked under the guard: a stop clears
    // `running` before it closes the listeners, so listeners re-created here
    // are always closed by it.
    if (running == 0) {
      return AcceptStart::Stopped;
    }
    if (acceptWaker == nullptr) {
      acceptWaker = platform::CreateWaker();
    }
    if (!StartListenersLocked()) {
      return AcceptStart::ReopenFailed;
    }
  }
  waits[0].socket = fetchListener;
  waits[1].socket = replayListener;
  *waker = acceptWaker;
  acceptInProgress = true;
  return AcceptStart::Wait;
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

int StartListeners() {
  bool started;
  {
    platform::MutexLock hold(&listenerGuard);
    if (acceptWaker == nullptr) {
      acceptWaker = platform::CreateWaker();
    }
    started = StartListenersLocked();
  }
  if (!started) {
    ClearRecordingsAfterFailure();
  }
  return started ? 1 : 0;
}

int AcceptStep() {
  platform::SocketWait waits[2];
  platform::Waker* waker = nullptr;
  switch (BeginAcceptWait(waits, &waker)) {
    case AcceptStart::Wait:
      break;
    case AcceptStart::Closing:
      return 1;
    case AcceptStart::Stopped:
      return 0;
    case AcceptStart::ReopenFailed:
      ClearRecordingsAfterFailure();
      platform::SleepMilliseconds(ListenerRetryMilliseconds);
      return 0;
  }
  waits[0].wantRead = true;
  waits[1].wantRead = true;

  // Errors of the wait and of accept are passed over: the loop goes on.
  platform::Socket accepted[2] = {platform::NoSocket, platform::NoSocket};
  if (platform::WaitSockets(waits, 2, AcceptWaitMilliseconds, waker) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (waits[i].readable) {
        accepted[i] = platform::Accept(waits[i].socket);
      }
    }
  }
  {
    platform::MutexLock hold(&listenerGuard);
    acceptInProgress = false;
    acceptEnded.SignalAll();
  }
  // The fetch listener's client first.
  if (accepted[0] != platform::NoSocket) {
    ServeAccepted(accepted[0], Fetch);
  }
  if (accepted[1] != platform::NoSocket) {
    ServeAccepted(accepted[1], Replay);
  }
  return 1;
}

int CloseListeners() {
  // The stop: see base/stop.h.
  {
    platform::MutexLock hold(&listenerGuard);
    listenersClosing = true;
    if (acceptInProgress && acceptWaker != nullptr) {
      platform::Wake(acceptWaker);
    }
    while (acceptInProgress) {
      acceptEnded.Wait(&listenerGuard);
    }
    CloseListenersLocked();
    listenersClosing = false;
  }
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
