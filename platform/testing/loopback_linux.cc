/*
 * Builds loopback TCP peers out of raw sockets and moves data over them, with waits measured on a
 * steady clock so that a change of the system time cannot stretch them. A time limit becomes a
 * deadline, and WaitReady works out what is left of it before each poll. The sends and receives
 * pass MSG_DONTWAIT, so they leave the waiting to poll even on the blocking sockets made here.
 * ConnectedPair and FreeLoopbackPort are built on ListenLoopback. A failing path closes the
 * sockets it opened before it returns.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/testing/loopback.h"

namespace inetproxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Rounds up, so that 0.3 ms left gives 1 and not a poll of 0 that ends the wait early. A passed
// deadline gives 0, since poll takes a negative time-out as no limit at all.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on the descriptor until the deadline; true when ready
// (an error or hang-up counts as ready so that the next call reports it).
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int result = poll(&entry, 1, RemainingMs(deadline));
    if (result > 0) return true;
    if (result == 0) return false;
    // A signal only restarts the poll, with the time that is left by then, so interruptions do not
    // lengthen the wait.
    if (errno != EINTR) return false;
  }
}

// One receive that waits at most until the deadline: the count, 0 on close,
// -1 on failure or time-out.
ssize_t ReceiveBefore(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
  if (!WaitReady(fd, POLLIN, deadline)) return -1;
  for (;;) {
    // Readiness can be gone by the time of the call; MSG_DONTWAIT then gives EAGAIN and a new
    // wait, where a blocking recv could outlast the deadline.
    ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, deadline)) return -1;
      continue;
    }
    return -1;
  }
}

}  // namespace

Socket ListenLoopback(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NoSocket;
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return NoSocket;
  }
  if (port != nullptr) *port = ntohs(address.sin_port);
  return fd;
}

Socket ListenWithFullQueue(std::uint16_t* port, std::vector<Socket>* fillers) {
  fillers->clear();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NoSocket;
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  // Backlog 0: the queue is full after one or two connections, whatever the
  // kernel version adds to it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 0) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return NoSocket;
  }
  // Clients connect until one stays unconnected; it is kept too, so that its
  // retried SYN never finds room.
  for (int i = 0; i < 16; ++i) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (client < 0) break;
    fillers->push_back(client);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    if (errno != EINPROGRESS) break;
    // Ready means that the attempt ended, so the next client tries; 300 ms without an answer mean
    // that the queue took no more.
    if (!WaitReady(client, POLLOUT, Clock::now() + std::chrono::milliseconds(300))) {
      if (port != nullptr) *port = ntohs(address.sin_port);
      return fd;
    }
  }
  // Reached when a call failed or sixteen clients did not fill the queue: the caller must get
  // nothing to close.
  for (Socket client : *fillers) close(static_cast<int>(client));
  fillers->clear();
  close(fd);
  return NoSocket;
}

Socket ConnectLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NoSocket;
  sockaddr_in address = LoopbackAddress(port);
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != EINTR) break;
    // An interrupted connect goes on in the background; wait for its end.
    if (WaitReady(fd, POLLOUT, Clock::now() + std::chrono::seconds(10))) {
      // Writable says only that the attempt has ended; SO_ERROR tells success (0) from failure.
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    }
    break;
  }
  close(fd);
  return NoSocket;
}

bool ConnectedPair(Socket* a, Socket* b) {
  *a = NoSocket;
  *b = NoSocket;
  std::uint16_t port = 0;
  Socket listener = ListenLoopback(&port);
  if (listener == NoSocket) return false;
  // The kernel completes the handshake from the listen queue, so the connect can return before the
  // accept and one thread can make both ends.
  Socket client = ConnectLoopback(port);
  Socket server = NoSocket;
  if (client != NoSocket &&
      WaitReady(static_cast<int>(listener), POLLIN, Clock::now() + std::chrono::seconds(10))) {
    int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) server = fd;
  }
  close(static_cast<int>(listener));
  if (client == NoSocket || server == NoSocket) {
    if (client != NoSocket) close(static_cast<int>(client));
    if (server != NoSocket) close(static_cast<int>(server));
    return false;
  }
  *a = client;
  *b = server;
  return true;
}

bool SendAll(Socket socket, std::string_view data) {
  int fd = static_cast<int>(socket);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the test
    // process.
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline is new for each wait: the ten seconds bound one stall, not the whole
      // transfer.
      if (!WaitReady(fd, POLLOUT, Clock::now() + std::chrono::seconds(10))) return false;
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
    // Keeps the total within the cap: with maxBytes 20000 and a full first read of 16384, the
    // second asks for 3616.
    std::size_t want = std::min(sizeof buffer, maxBytes - received.size());
    ssize_t got = ReceiveBefore(static_cast<int>(socket), buffer, want, deadline);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

std::string ReceiveUntil(Socket socket, std::string_view marker, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  char buffer[16384];
  // Searches all that has arrived, not just the last read, so a marker split between two reads is
  // found. An empty marker matches at once and nothing is read.
  while (received.find(marker) == std::string::npos) {
    ssize_t got = ReceiveBefore(static_cast<int>(socket), buffer, sizeof buffer, deadline);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

std::uint16_t FreeLoopbackPort() {
  std::uint16_t port = 0;
  Socket listener = ListenLoopback(&port);
  if (listener == NoSocket) return 0;
  close(static_cast<int>(listener));
  return port;
}

bool ShutdownSending(Socket socket) {
  return shutdown(socket, SHUT_WR) == 0;
}

bool WaitForClose(Socket socket, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[16384];
  for (;;) {
    if (!WaitReady(static_cast<int>(socket), POLLIN, deadline)) return false;
    ssize_t got = recv(static_cast<int>(socket), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET || errno == EPIPE;
    }
  }
}

bool IsCloseOnExec(Socket socket) {
  int flags = fcntl(static_cast<int>(socket), F_GETFD);
  // A failed fcntl gives -1, which has every bit set, so without the sign test a closed descriptor
  // would count as close-on-exec.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool IsBlocking(Socket socket) {
  int flags = fcntl(static_cast<int>(socket), F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

Socket DuplicateAbove(Socket socket, int minimum) {
  rlimit limit{};
  if (minimum < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return NoSocket;
  // F_DUPFD_CLOEXEC takes only numbers below the soft limit. The 64 leave room when the first ones
  // are taken: a minimum of 1024 needs a limit of 1088, so 1024 to 1087 can serve.
  rlim_t needed = static_cast<rlim_t>(minimum) + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return NoSocket;
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return NoSocket;
  }
  int fd = fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, minimum);
  return fd < 0 ? NoSocket : fd;
}

std::vector<Socket> OpenDescriptors() {
  std::vector<Socket> found;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return found;
  int own = dirfd(directory);
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int fd = std::atoi(entry->d_name);
    // The listing also shows the descriptor that opendir itself holds, which closedir is about to
    // end.
    if (fd != own) found.push_back(fd);
  }
  closedir(directory);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace inetproxy::testing
