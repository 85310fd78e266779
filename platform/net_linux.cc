// BSD sockets behind the proxy's socket interface. Waits use poll(2), never
// select(2), so that descriptor numbers above 1023 work; every send passes
// MSG_NOSIGNAL; every descriptor is created close-on-exec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/net.h"
#include "platform/waker_internal.h"

namespace inetproxy::platform {

// Wraps blocking stream sockets, address conversion, name lookup and multi-socket waiting for
// Linux. Failures come back as a plain return value with the cause in errno, which closing helpers
// take care to preserve. Addresses pass through one pair of converters between the portable form
// and sockaddr, and connects with or without a time limit meet in two shared helpers. Timed waits
// fix a deadline once and recompute the remainder before each poll, so an interrupted wait is not
// lengthened. A Waker is created first, handed to a wait, and signalled to end that wait early; it
// must outlive both uses.
struct Waker {
  int fd = -1;  // an eventfd: readable while a wake is pending
};

namespace {

using Clock = std::chrono::steady_clock;

int Fd(Socket socket) {
  return static_cast<int>(socket);
}

// The address is taken in network byte order but the port in host order: port 8080 (0x1F90) is
// stored as the bytes 1F 90.
sockaddr_in Ipv4Address(std::uint32_t networkAddress, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = networkAddress;
  address.sin_port = htons(port);
  return address;
}

bool Bind(Socket socket, std::uint32_t networkAddress, std::uint16_t port) {
  sockaddr_in address = Ipv4Address(networkAddress, port);
  return bind(Fd(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The system's form of an address: its length, 0 for IpFamily::None.
socklen_t ToNative(const SocketAddress& address, sockaddr_storage* native) {
  *native = sockaddr_storage{};
  // The portable bytes are already in network order, so they are copied unchanged; just the port
  // needs swapping. An IPv4 address occupies the first four bytes.
  if (address.address.family == IpFamily::V4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(native);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, address.address.bytes.data(), 4);
    v4->sin_port = htons(address.port);
    return sizeof(sockaddr_in);
  }
  if (address.address.family == IpFamily::V6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(native);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, address.address.bytes.data(), 16);
    v6->sin6_port = htons(address.port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// An address of the system's; family None for any other family.
SocketAddress FromNative(const sockaddr* native, socklen_t length) {
  SocketAddress address;
  // The length is checked along with the family, so a truncated address is never read past its end
  // and comes back as family None.
  if (native->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(native);
    address.address.family = IpFamily::V4;
    std::memcpy(address.address.bytes.data(), &v4->sin_addr, 4);
    address.port = ntohs(v4->sin_port);
  } else if (native->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(native);
    address.address.family = IpFamily::V6;
    std::memcpy(address.address.bytes.data(), &v6->sin6_addr, 16);
    address.port = ntohs(v6->sin6_port);
  }
  return address;
}

bool SetIntOption(Socket socket, int level, int name, int value) {
  return setsockopt(Fd(socket), level, name, &value, sizeof value) == 0;
}

// Milliseconds left until the deadline for poll, rounded up so that a wait
// never reports a time-out a fraction of a millisecond early; -1 (no limit)
// stays -1.
int RemainingMs(bool limited, Clock::time_point deadline) {
  // The deadline is not looked at when there is no limit, so callers may pass a default time
  // point.
  if (!limited) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past gives 0, not a negative number, which poll would take as "wait for
  // ever". The poll that follows still takes one last look without blocking.
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Closing functions report nothing, so they must not disturb the error that
// their caller may be about to report.
class KeepErrno {
 public:
  // Must be constructed before the first call that can change errno; the destructor puts the value
  // back when the scope ends, after any return value has been computed.
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

}  // namespace

// The kernel's sockets need no start-up, so this succeeds without doing anything, and the matching
// stop is empty.
bool StartSocketLibrary() {
  return true;
}

void StopSocketLibrary() {}

Socket OpenStreamSocket(IpFamily family) {
  if (family == IpFamily::None) {
    // No system call has run at this point, so errno is set by hand to give the caller a cause as
    // for any other failure.
    errno = EAFNOSUPPORT;
    return NoSocket;
  }
  int fd = socket(family == IpFamily::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? NoSocket : fd;
}

// For IPv6 sockets alone, and to be called before binding: Linux refuses the change afterwards.
// IPv4 peers then appear as mapped addresses of the form ::ffff:a.b.c.d.
bool SetDualStack(Socket socket) {
  return SetIntOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 0);
}

bool SetNoDelay(Socket socket) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

// A failed query also answers false, so false does not prove that the option is off.
bool HasNoDelay(Socket socket) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

bool Bind(Socket socket, const SocketAddress& address) {
  sockaddr_storage native;
  socklen_t length = ToNative(address, &native);
  if (length == 0) {
    errno = EAFNOSUPPORT;
    return false;
  }
  return bind(Fd(socket), reinterpret_cast<sockaddr*>(&native), length) == 0;
}

// The present flags are read first and written back with one bit added, so that other descriptor
// flags survive.
bool MarkCloseOnExec(Socket socket) {
  int flags = fcntl(Fd(socket), F_GETFD);
  return flags >= 0 && fcntl(Fd(socket), F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT. It
// has to be set before the bind to have that effect.
bool SetReuseAddress(Socket socket) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

// Unlike ConnectIpv4, this takes the address in host order: 0x7F000001 means 127.0.0.1. The
// conversion happens here, before the shared three-argument Bind.
bool BindIpv4(Socket socket, std::uint32_t address, std::uint16_t port) {
  return Bind(socket, htonl(address), port);
}

bool BindLoopback(Socket socket, std::uint16_t port) {
  return Bind(socket, htonl(INADDR_LOOPBACK), port);
}

bool Listen(Socket socket, int backlog) {
  // The kernel cuts any larger backlog down to net.core.somaxconn.
  return listen(Fd(socket), backlog) == 0;
}

// After a bind to port 0 this is how to learn which port the kernel picked.
std::uint16_t LocalPort(Socket socket) {
  return LocalAddress(socket).port;
}

SocketAddress LocalAddress(Socket socket) {
  sockaddr_storage native{};
  socklen_t length = sizeof native;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&native), &length) != 0) {
    return SocketAddress{};
  }
  return FromNative(reinterpret_cast<sockaddr*>(&native), length);
}

// Asks the kernel instead of listing interfaces: a bind to an address normally succeeds just when
// this host holds it. False therefore also covers a probe socket that could not be opened. The
// caller's errno is kept whatever the probe does.
bool IsLocalAddress(const IpAddress& address) {
  IpAddress plain = address.Unmapped();
  if (plain.IsUnspecified() || plain.IsLoopback()) return true;
  KeepErrno keep;
  Socket probe = OpenStreamSocket(plain.family);
  if (probe == NoSocket) return false;
  // Port 0 lets the kernel choose a free port, so the probe cannot fail because a listener already
  // holds a particular one.
  bool local = Bind(probe, SocketAddress{plain, 0});
  close(Fd(probe));
  return local;
}

// Linux doubles the requested size for its own bookkeeping and caps the request at
// net.core.wmem_max, so the value in force can differ from the one passed.
bool SetSendBufferSize(Socket socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

bool SetReceiveBufferSize(Socket socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

// Blocks until a connection arrives on a blocking listener. The caller owns the returned
// descriptor, and peer may be null when the address is of no interest. On Linux the new socket
// does not inherit the listener's non-blocking mode.
Socket Accept(Socket listener, SocketAddress* peer) {
  for (;;) {
    sockaddr_storage native{};
    // The length is both input and output, so it is reset to the full buffer size for each
    // attempt.
    socklen_t length = sizeof native;
    int fd = accept4(Fd(listener), reinterpret_cast<sockaddr*>(&native), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer != nullptr) *peer = FromNative(reinterpret_cast<sockaddr*>(&native), length);
      return fd;
    }
    if (errno != EINTR) return NoSocket;
  }
}

namespace {

// Connects without a time limit of its own; the kernel's own limit still applies.
bool ConnectNative(Socket socket, const sockaddr* peer, socklen_t peerLength) {
  if (connect(Fd(socket), peer, peerLength) == 0) return true;
  if (errno != EINTR) return false;
  // An interrupted connect goes on in the background and cannot be started
  // again; wait for its end as the blocking call would have, then fetch its
  // outcome.
  for (;;) {
    pollfd entry{Fd(socket), POLLOUT, 0};
    int ready = poll(&entry, 1, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return false;
  }
  // Writability alone only says that the connect has ended. SO_ERROR tells how: 0 for success,
  // otherwise the error that a blocking connect would have put in errno.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

// Switches the socket to non-blocking, starts the connect, waits for it with poll and then
// restores the mode. A negative limit takes the plain blocking path; a limit of 0 gives ETIMEDOUT
// unless the connect has finished by the first poll.
bool ConnectNativeWithin(Socket socket, const sockaddr* peer, socklen_t peerLength,
                         int timeoutMilliseconds) {
  if (timeoutMilliseconds < 0) return ConnectNative(socket, peer, peerLength);
  int fd = Fd(socket);
  // The original flags are kept whole, so the restore brings back the exact earlier mode rather
  // than assuming a blocking one.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;

  // The outcome is collected here and not left in errno, because the fcntl that restores the flags
  // may overwrite errno.
  int error = 0;
  if (connect(fd, peer, peerLength) != 0) {
    // EINTR too leaves the connect going on in the background.
    if (errno != EINPROGRESS && errno != EINTR) {
      error = errno;
    } else {
      Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
      for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, RemainingMs(true, deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          error = errno;
        } else if (ready == 0) {
          // The kernel is still trying to connect at this point, so the socket is not fit for a
          // fresh attempt; the caller should close it.
          error = ETIMEDOUT;
        } else {
          socklen_t length = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
        break;
      }
    }
  }
  // The rest of the system expects blocking sockets; a socket that cannot be
  // set back is reported as a failed connect.
  if (fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

// The address is in network order, the form that LookupIpv4 and ParseDottedIpv4 produce, so their
// results can be passed straight in.
bool ConnectIpv4(Socket socket, std::uint32_t address, std::uint16_t port) {
  sockaddr_in peer = Ipv4Address(address, port);
  return ConnectNative(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
}

bool ConnectIpv4Within(Socket socket, std::uint32_t address, std::uint16_t port,
                       int timeoutMilliseconds) {
  sockaddr_in peer = Ipv4Address(address, port);
  return ConnectNativeWithin(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer,
                             timeoutMilliseconds);
}

bool ConnectWithin(Socket socket, const SocketAddress& address, int timeoutMilliseconds) {
  sockaddr_storage peer;
  socklen_t length = ToNative(address, &peer);
  if (length == 0) {
    errno = EAFNOSUPPORT;
    return false;
  }
  return ConnectNativeWithin(socket, reinterpret_cast<sockaddr*>(&peer), length,
                             timeoutMilliseconds);
}

bool StartConnect(Socket socket, const SocketAddress& address) {
  sockaddr_storage peer;
  socklen_t length = ToNative(address, &peer);
  if (length == 0) {
    errno = EAFNOSUPPORT;
    return false;
  }
  int fd = Fd(socket);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), length) == 0) return true;
  // EINTR too leaves the connect going on in the background.
  return errno == EINPROGRESS || errno == EINTR;
}

int ConnectOutcome(Socket socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Returns the number of bytes read, which may be fewer than size; 0 for a non-zero size means that
// the peer has ended its sending side. Interrupted calls are repeated, so callers never see EINTR.
int Receive(Socket socket, void* buffer, int size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t got = recv(Fd(socket), buffer, static_cast<std::size_t>(size), 0);
    if (got >= 0) return static_cast<int>(got);
    if (errno != EINTR) return -1;
  }
}

// Like Receive, but with nothing waiting it returns -1 with EAGAIN instead of blocking.
// MSG_DONTWAIT affects this call alone and leaves the socket's mode as it is, so other threads
// using the socket are not disturbed.
int ReceiveNow(Socket socket, void* buffer, int size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t got = recv(Fd(socket), buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (got >= 0) return static_cast<int>(got);
    if (errno == EWOULDBLOCK) errno = EAGAIN;
    if (errno != EINTR) return -1;
  }
}

// Takes only what the send buffer has room for now. With room for 10000 of 65536 bytes it may
// return 10000, and the caller must offer the rest again; with no room it returns -1 with EAGAIN.
// Waiting for room is the job of WaitSockets with wantWrite.
int Send(Socket socket, const void* data, int size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t sent =
        send(Fd(socket), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno != EINTR) return -1;
  }
}

// Sends one byte as TCP urgent data. Unlike Send it does not pass MSG_DONTWAIT, so on a blocking
// socket it can wait for buffer room.
bool SendOutOfBand(Socket socket, char byte) {
  for (;;) {
    ssize_t sent = send(Fd(socket), &byte, 1, MSG_OOB | MSG_NOSIGNAL);
    if (sent == 1) return true;
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0) errno = EAGAIN;
    return false;
  }
}

void AbortConnection(Socket socket) {
  KeepErrno keep;
  // A zero linger time makes close discard unsent data and send a reset.
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close(Fd(socket));
}

// Ends both directions but keeps the descriptor, so a thread blocked in a receive on it returns
// while the number cannot yet be reused. CloseHandle is still needed afterwards.
void ShutdownBoth(Socket socket) {
  KeepErrno keep;
  shutdown(Fd(socket), SHUT_RDWR);
}

// The FIN follows whatever is already queued, and receiving goes on working, so a half-closed
// connection can still deliver the peer's remaining data.
bool ShutdownSending(Socket socket) {
  return shutdown(Fd(socket), SHUT_WR) == 0;
}

void CloseHandle(Socket socket) {
  KeepErrno keep;
  // Never retried on EINTR: Linux has released the descriptor by then, and
  // its number may already belong to another thread's new socket.
  close(Fd(socket));
}

Waker* CreateWaker() {
  // Non-blocking matters on both sides: Wake must not stall on a full counter, nor a wait on an
  // empty one.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* waker = new (std::nothrow) Waker;
  if (waker == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  waker->fd = fd;
  return waker;
}

// Wakes add up in one counter: three calls before the next wait make it 3, and a single read
// clears it, so they end one wait, not three. A wake sent before the wait begins is not lost.
void Wake(Waker* waker) {
  if (waker == nullptr) return;
  KeepErrno keep;
  // An eventfd accepts only writes of a whole 8-byte integer, hence the fixed-width type.
  std::uint64_t one = 1;
  // EAGAIN means the counter is full, so a wake is pending anyway.
  while (write(waker->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// No other thread may still be waiting on or signalling the waker, since both its descriptor and
// its memory go away here.
void DestroyWaker(Waker* waker) {
  if (waker == nullptr) return;
  close(waker->fd);
  delete waker;
}

Socket WakerSocket(const Waker* waker) {
  return waker->fd;
}

void TakeWakes(Waker* waker) {
  KeepErrno keep;
  // One read empties the counter.
  std::uint64_t value = 0;
  while (read(waker->fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

int WaitSockets(SocketWait* sockets, int count, int timeoutMilliseconds, Waker* waker) {
  if (count < 0 || (count > 0 && sockets == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  // The relays wait on two sockets many times a second: no allocation then.
  constexpr int InlineEntries = 8;
  pollfd inlineEntries[InlineEntries + 1];
  std::vector<pollfd> manyEntries;
  pollfd* entries = inlineEntries;
  if (count > InlineEntries) {
    manyEntries.resize(static_cast<std::size_t>(count) + 1);
    entries = manyEntries.data();
  }

  for (int i = 0; i < count; ++i) {
    SocketWait& wait = sockets[i];
    wait.readable = wait.writable = wait.exceptional = false;
    short events = 0;
    if (wait.wantRead) events |= POLLIN;
    if (wait.wantWrite) events |= POLLOUT;
    if (wait.wantException) events |= POLLPRI;
    if (events != 0 && wait.socket < 0) {
      errno = EBADF;
      return -1;
    }
    // An entry that asks for nothing is in none of select's sets: poll
    // skips negative descriptors.
    entries[i] = pollfd{events != 0 ? Fd(wait.socket) : -1, events, 0};
  }
  int total = count;
  if (waker != nullptr) entries[total++] = pollfd{waker->fd, POLLIN, 0};

  bool limited = timeoutMilliseconds >= 0;
  Clock::time_point deadline =
      limited ? Clock::now() + std::chrono::milliseconds(timeoutMilliseconds) : Clock::time_point{};
  for (;;) {
    int result = poll(entries, static_cast<nfds_t>(total), RemainingMs(limited, deadline));
    if (result < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (result == 0) return 0;

    for (int i = 0; i < total; ++i) {
      if ((entries[i].revents & POLLNVAL) != 0) {
        for (int j = 0; j < count; ++j) {
          sockets[j].readable = sockets[j].writable = sockets[j].exceptional = false;
        }
        errno = EBADF;
        return -1;
      }
    }
    if (waker != nullptr && entries[count].revents != 0) {
      TakeWakes(waker);
      return 0;
    }

    int ready = 0;
    for (int i = 0; i < count; ++i) {
      short found = entries[i].revents;
      if (found == 0) continue;
      SocketWait& wait = sockets[i];
      bool trouble = (found & (POLLERR | POLLHUP)) != 0;
      wait.readable = wait.wantRead && ((found & POLLIN) != 0 || trouble);
      wait.writable = wait.wantWrite && ((found & POLLOUT) != 0 || trouble);
      wait.exceptional = wait.wantException && (found & POLLPRI) != 0;
      if (wait.readable || wait.writable || wait.exceptional) {
        ++ready;
      } else {
        // An error or hang-up on a socket watched for out-of-band data
        // alone is nothing select would report; poll reports it on every
        // call, so stop watching that socket and wait on.
        entries[i].fd = -1;
      }
    }
    if (ready > 0) return ready;
  }
}

// An instant look that consumes nothing: true for urgent data, an error or a full hang-up.
// Ordinary waiting data does not count, and a failed poll answers false.
bool HasPendingTrouble(Socket socket) {
  pollfd entry{Fd(socket), POLLPRI, 0};
  int result;
  do {
    result = poll(&entry, 1, 0);
  } while (result < 0 && errno == EINTR);
  return result > 0 && (entry.revents & (POLLPRI | POLLERR | POLLHUP)) != 0;
}

// After writing 1000 bytes of which the peer has acknowledged 400, this gives 600. A failed query
// gives 0 as well, so 0 can also mean "not known".
std::int64_t UnacknowledgedBytes(Socket socket) {
  // SIOCOUTQ is the send queue from the first unacknowledged byte to the
  // last one written, also after a reset has ended the connection.
  int queued = 0;
  if (socket == NoSocket || ioctl(Fd(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return queued;
}

// True when the peer has shut down its sending side or the socket can no longer be watched, false
// when the time runs out first. Arriving data does not end the wait, since POLLIN is not
// requested, and nothing is read.
bool WaitPeerLeaving(Socket socket, int milliseconds) {
  if (socket < 0) return true;
  bool limited = milliseconds >= 0;
  Clock::time_point deadline =
      limited ? Clock::now() + std::chrono::milliseconds(milliseconds) : Clock::time_point{};
  for (;;) {
    // POLLRDHUP: the peer's FIN, which POLLIN alone could not tell from
    // data; errors and hang-ups are reported without being asked for.
    pollfd entry{Fd(socket), POLLRDHUP, 0};
    int result = poll(&entry, 1, RemainingMs(limited, deadline));
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return true;
    return result > 0 && (entry.revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

bool LookupAddresses(const char* name, std::vector<IpAddress>* addresses) {
  if (name == nullptr || addresses == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (LookupFunction scripted = LookupFunctionForTests(); scripted != nullptr) {
    return scripted(name, addresses);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &answers);
  if (result != 0) {
    if (result == EAI_MEMORY) {
      errno = ENOMEM;
    } else if (result != EAI_SYSTEM) {
      errno = ENOENT;
    }
    return false;
  }
  addresses->clear();
  for (addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_addr == nullptr) continue;
    SocketAddress found = FromNative(answer->ai_addr, answer->ai_addrlen);
    if (found.address.family == IpFamily::None) continue;
    bool seen = false;
    for (const IpAddress& earlier : *addresses) seen = seen || earlier == found.address;
    if (!seen) addresses->push_back(found.address);
  }
  freeaddrinfo(answers);
  if (addresses->empty()) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// The result is in network order. Null and text that cannot be parsed both give INADDR_NONE.
// inet_addr also accepts short forms, so "127.1" means 127.0.0.1.
std::uint32_t ParseDottedIpv4(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  return inet_addr(text);
}

std::string FormatDottedIpv4(std::uint32_t address) {
  in_addr value{};
  value.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &value, text, sizeof text) == nullptr) return std::string();
  return text;
}

}  // namespace inetproxy::platform
