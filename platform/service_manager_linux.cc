// The service manager on Linux: systemd, which starts a notify service with
// NOTIFY_SOCKET naming a datagram socket that takes "KEY=value" lines.
//
// The main thread sits in the dispatcher and turns stop signals into control
// requests; the service thread runs the service routine. A request that
// arrives before the service routine has registered its handler is kept and
// delivered once the handler is there, so an early stop is never lost.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace inetproxy::platform {

struct ServiceStatusChannel {
  int socket = -1;

  ServiceStatusChannel() = default;
  ~ServiceStatusChannel() {
    if (socket >= 0) close(socket);
  }
  ServiceStatusChannel(const ServiceStatusChannel&) = delete;
  ServiceStatusChannel& operator=(const ServiceStatusChannel&) = delete;
};

namespace {

// How long the main thread waits for a signal before it looks again at the
// service thread and at a handler that may have been registered meanwhile.
constexpr int DispatchSliceMilliseconds = 100;

struct Dispatch {
  Mutex guard;
  ControlRoutine handler GUARDED_BY(guard) = nullptr;
  // Every channel handed out stays open for the life of the process: the
  // service object keeps its handle, and reports may follow the dispatcher's
  // return.
  std::vector<std::unique_ptr<ServiceStatusChannel>> channels GUARDED_BY(guard);
};

Dispatch& TheDispatch() {
  static Dispatch dispatch;
  return dispatch;
}

ControlRoutine RegisteredHandler() {
  Dispatch& dispatch = TheDispatch();
  MutexLock lock(&dispatch.guard);
  return dispatch.handler;
}

// Hands the kept requests to the handler once there is one; the handler runs
// without the dispatch lock, so it may report status or register anew.
void DeliverPending(std::deque<std::uint32_t>* pending) {
  if (pending->empty()) return;
  ControlRoutine handler = RegisteredHandler();
  if (handler == nullptr) return;
  while (!pending->empty()) {
    std::uint32_t control = pending->front();
    pending->pop_front();
    handler(control);
  }
}

// Fills the address of the notify socket: a path, or an abstract name when
// the text begins with '@'. False when the text is empty or too long.
bool NotifyAddress(const char* text, sockaddr_un* address, socklen_t* length) {
  std::size_t size = std::strlen(text);
  if (size == 0 || size >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, text, size);
  if (text[0] == '@') {
    address->sun_path[0] = '\0';
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  } else {
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
  }
  return true;
}

const char* StateMessage(std::uint32_t state) {
  switch (state) {
    case ServiceStartPending:
      return "STATUS=Starting";
    case ServiceRunning:
      return "READY=1\nSTATUS=Running";
    case ServiceStopPending:
      return "STOPPING=1";
    case ServiceStopped:
      return "STATUS=Stopped";
    default:
      return nullptr;
  }
}

}  // namespace

bool RunServiceDispatcher(const char* /*serviceName*/, ServiceMainRoutine serviceMain) {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (notify == nullptr || notify[0] == '\0' || serviceMain == nullptr) {
    SetLastError(NotAServiceRun);
    return false;
  }

  std::atomic<bool> serviceEnded{false};
  std::thread serviceThread;
  try {
    serviceThread = std::thread([serviceMain, &serviceEnded] {
      serviceMain();
      serviceEnded.store(true);
    });
  } catch (const std::system_error& error) {
    SetLastError(error.code().value());
    return false;
  }

  std::deque<std::uint32_t> pending;
  while (!serviceEnded.load()) {
    ControlSignal signal;
    if (WaitControlSignal(&signal, DispatchSliceMilliseconds)) {
      pending.push_back(signal == ControlSignal::Stop ? ServiceControlStop
                                                      : ServiceControlInterrogate);
    }
    DeliverPending(&pending);
  }
  serviceThread.join();
  return true;
}

ServiceStatusHandle RegisterControlHandler(const char* /*serviceName*/, ControlRoutine handler) {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  sockaddr_un address;
  socklen_t length = 0;
  if (handler == nullptr || notify == nullptr || !NotifyAddress(notify, &address, &length)) {
    SetLastError(EINVAL);
    return nullptr;
  }
  auto channel = std::make_unique<ServiceStatusChannel>();
  channel->socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (channel->socket < 0) return nullptr;
  int result;
  do {
    result = connect(channel->socket, reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return nullptr;

  Dispatch& dispatch = TheDispatch();
  MutexLock lock(&dispatch.guard);
  dispatch.handler = handler;
  dispatch.channels.push_back(std::move(channel));
  return dispatch.channels.back().get();
}

bool ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  // A report never changes the caller's last error: the start stores it as
  // the exit code right after Init, with reports on either side.
  int lastError = LastError();
  const char* stateMessage = StateMessage(status.dwCurrentState);
  if (handle == nullptr || handle->socket < 0 || stateMessage == nullptr) return false;
  std::string message = stateMessage;
  if (status.dwWin32ExitCode != 0) {
    message += "\nERRNO=";
    message += std::to_string(status.dwWin32ExitCode);
  }
  ssize_t sent;
  do {
    sent = send(handle->socket, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  SetLastError(lastError);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace inetproxy::platform
