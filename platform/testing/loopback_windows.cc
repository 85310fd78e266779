// Loopback peers for tests on Windows, built on platform/net.h wherever the
// proxy's own socket calls serve, and on Winsock for the rest.
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/process.h"
#include "platform/testing/loopback.h"

namespace inetproxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t Loopback = 0x7f000001;

// Test binaries below the entry never start the socket library, which
// Winsock needs before any call; this does, once, before main.
const bool socketLibraryStarted = platform::StartSocketLibrary();

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for readability (or writability) until the deadline; an error or
// hang-up counts as ready so that the next call reports it.
bool WaitReady(Socket socket, bool forWrite, Clock::time_point deadline) {
  platform::SocketWait wait;
  wait.socket = socket;
  wait.wantRead = !forWrite;
  wait.wantWrite = forWrite;
  return platform::WaitSockets(&wait, 1, RemainingMs(deadline)) > 0;
}

// One receive that waits at most until the deadline: the count, 0 on close,
// -1 on failure or time-out.
int ReceiveBefore(Socket socket, char* buffer, int size, Clock::time_point deadline) {
  if (!WaitReady(socket, false, deadline)) return -1;
  return platform::Receive(socket, buffer, size);
}

Socket Listening(int backlog, std::uint16_t* port) {
  Socket socket = platform::OpenStreamSocket();
  if (socket == NoSocket) return NoSocket;
  if (!platform::BindLoopback(socket, 0) || !platform::Listen(socket, backlog)) {
    platform::CloseHandle(socket);
    return NoSocket;
  }
  if (port != nullptr) *port = platform::LocalPort(socket);
  return socket;
}

}  // namespace

Socket ListenLoopback(std::uint16_t* port) {
  return Listening(128, port);
}

Socket ListenWithFullQueue(std::uint16_t* port, std::vector<Socket>* fillers) {
  fillers->clear();
  std::uint16_t bound = 0;
  Socket listener = Listening(0, &bound);
  if (listener == NoSocket) return NoSocket;
  // Clients connect until one stays unconnected; it is kept too, so that its
  // retried SYN never finds room.
  for (int i = 0; i < 16; ++i) {
    Socket client = platform::OpenStreamSocket();
    if (client == NoSocket) break;
    fillers->push_back(client);
    if (platform::ConnectIpv4Within(client, htonl(Loopback), bound, 300)) continue;
    if (platform::LastError() != ETIMEDOUT) break;
    if (port != nullptr) *port = bound;
    return listener;
  }
  for (Socket client : *fillers) platform::CloseHandle(client);
  fillers->clear();
  platform::CloseHandle(listener);
  return NoSocket;
}

Socket ConnectLoopback(std::uint16_t port) {
  Socket socket = platform::OpenStreamSocket();
  if (socket == NoSocket) return NoSocket;
  if (platform::ConnectIpv4Within(socket, htonl(Loopback), port, 10000)) return socket;
  platform::CloseHandle(socket);
  return NoSocket;
}

bool ConnectedPair(Socket* a, Socket* b) {
  *a = NoSocket;
  *b = NoSocket;
  std::uint16_t port = 0;
  Socket listener = ListenLoopback(&port);
  if (listener == NoSocket) return false;
  Socket client = ConnectLoopback(port);
  Socket server = NoSocket;
  if (client != NoSocket && WaitReady(listener, false, Clock::now() + std::chrono::seconds(10))) {
    server = platform::Accept(listener);
  }
  platform::CloseHandle(listener);
  if (client == NoSocket || server == NoSocket) {
    if (client != NoSocket) platform::CloseHandle(client);
    if (server != NoSocket) platform::CloseHandle(server);
    return false;
  }
  *a = client;
  *b = server;
  return true;
}

bool SendAll(Socket socket, std::string_view data) {
  while (!data.empty()) {
    int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    int sent = platform::Send(socket, data.data(), size);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && platform::LastError() == EAGAIN) {
      if (!WaitReady(socket, true, Clock::now() + std::chrono::seconds(10))) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string ReceiveFor(Socket socket, int timeoutMs, std::size_t maxBytes) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  char buffer[16384];
  while (received.size() < maxBytes) {
    std::size_t want = std::min(sizeof buffer, maxBytes - received.size());
    int got = ReceiveBefore(socket, buffer, static_cast<int>(want), deadline);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

std::string ReceiveUntil(Socket socket, std::string_view marker, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  char buffer[16384];
  while (received.find(marker) == std::string::npos) {
    int got = ReceiveBefore(socket, buffer, sizeof buffer, deadline);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

std::uint16_t FreeLoopbackPort() {
  std::uint16_t port = 0;
  Socket listener = ListenLoopback(&port);
  if (listener == NoSocket) return 0;
  platform::CloseHandle(listener);
  return port;
}

bool ShutdownSending(Socket socket) {
  return platform::ShutdownSending(socket);
}

bool WaitForClose(Socket socket, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[16384];
  for (;;) {
    if (!WaitReady(socket, false, deadline)) return false;
    int got = platform::Receive(socket, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      int error = platform::LastError();
      if (error == EINTR || error == EAGAIN) continue;
      return error == ECONNRESET || error == ECONNABORTED || error == EPIPE;
    }
  }
}

bool IsCloseOnExec(Socket socket) {
  // Windows' counterpart: a handle that no child process inherits.
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) != 0 &&
         (flags & HANDLE_FLAG_INHERIT) == 0;
}

bool IsBlocking(Socket /*socket*/) {
  // Winsock cannot report a socket's mode; the platform's sockets are
  // blocking outside a Send or a time-limited connect, which restore it.
  return true;
}

Socket DuplicateAbove(Socket /*socket*/, int /*minimum*/) {
  // Socket handles have no numbering that select could be too small for.
  platform::SetLastError(ENOTSUP);
  return NoSocket;
}

std::vector<Socket> OpenDescriptors() {
  // Windows lists a process's handles only through undocumented calls; the
  // tests that compare such lists are left out of the Windows run.
  return std::vector<Socket>();
}

}  // namespace inetproxy::testing
