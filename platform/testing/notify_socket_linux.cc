/*
 * Both open calls first close whatever the record holds, then bind a datagram socket through one
 * shared helper and store the descriptor only once that has succeeded. Receiving polls against a
 * steady-clock deadline, and the waiting call repeats it with the time left. A nonempty directory
 * marks a path socket, which tells closing whether there is a file to remove.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/testing/notify_socket.h"

namespace inetproxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Binds a close-on-exec datagram socket at the address text (a path, or an
// abstract name after '@'); the descriptor, or -1.
int BindDatagram(const std::string& text) {
  sockaddr_un address{};
  // Text as long as sun_path is refused too, which leaves a byte for the terminating zero: with
  // Linux's 108 bytes, a path may have 107.
  if (text.empty() || text.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size());
  // An abstract name begins with a zero byte and is exactly as long as the address length says, so
  // "@ab" counts 3 bytes behind the offset. A path also counts its terminating zero, there from
  // the zeroed structure: "/ab" counts 4.
  if (text[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    length += 1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

NotifySocket::~NotifySocket() {
  CloseNotifySocket(this);
}

bool OpenNotifySocket(NotifySocket* notify) {
  CloseNotifySocket(notify);
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                        "/internet-proxy-notify-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  // Set before the bind, so that CloseNotifySocket can remove the new directory when the bind
  // fails.
  notify->directory = pattern;
  notify->address = pattern + "/notify";
  int fd = BindDatagram(notify->address);
  if (fd < 0) {
    CloseNotifySocket(notify);
    return false;
  }
  notify->socket = fd;
  return true;
}

bool OpenAbstractNotifySocket(NotifySocket* notify) {
  CloseNotifySocket(notify);
  // The process id keeps concurrent test processes apart, the counter the sockets within one:
  // process 41 gets names ending in "-41-0", then "-41-1".
  static std::atomic<int> counter{0};
  notify->address = "@internet-proxy-notify-" + std::to_string(getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
  int fd = BindDatagram(notify->address);
  if (fd < 0) {
    notify->address.clear();
    return false;
  }
  notify->socket = fd;
  return true;
}

void CloseNotifySocket(NotifySocket* notify) {
  if (notify->socket != platform::NoSocket) {
    close(static_cast<int>(notify->socket));
    notify->socket = platform::NoSocket;
  }
  if (!notify->directory.empty()) {
    // The file goes first, since rmdir removes only an empty directory. An abstract name has no
    // file and ends with its socket.
    if (!notify->address.empty()) unlink(notify->address.c_str());
    rmdir(notify->directory.c_str());
    notify->directory.clear();
  }
  notify->address.clear();
}

bool ReceiveNotifyMessage(NotifySocket* notify, std::string* message, int timeoutMs) {
  if (notify->socket == platform::NoSocket) return false;
  int fd = static_cast<int>(notify->socket);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    // Clamped at 0 because poll takes a negative timeout as no limit; a message already queued is
    // still received then.
    int ready = poll(&entry, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero bytes are an empty datagram, not an end of stream, and count as a message.
    if (got >= 0) {
      message->assign(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
}

bool WaitForNotifyMessage(NotifySocket* notify, std::string_view text, int timeoutMs,
                          std::vector<std::string>* seen) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::string message;
    if (!ReceiveNotifyMessage(notify, &message,
                              left.count() < 0 ? 0 : static_cast<int>(left.count()))) {
      // Messages received before the time ran out stay in `seen`.
      return false;
    }
    // Searched before the move below empties the message.
    bool found = message.find(text) != std::string::npos;
    if (seen != nullptr) seen->push_back(std::move(message));
    if (found) return true;
  }
}

}  // namespace inetproxy::testing
