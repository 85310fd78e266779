// Winsock behind the proxy's socket interface. Waits use WSAPoll, which
// takes a list of any length, never select's fixed-size sets; the one wait
// WSAPoll gets wrong (a refused non-blocking connect, never reported on
// older systems) uses select on that single socket instead. Every socket is
// created non-inheritable, so no child program holds a connection open.
// Sockets stay blocking; a send switches its socket to non-blocking for the
// one call, so no peer can hold a thread inside it.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/error_windows.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/waker_internal.h"

namespace inetproxy::platform {

// A UDP socket on the loopback interface connected to itself: a wake is a
// datagram it sends itself, which makes it readable for WSAPoll.
struct Waker {
  SOCKET socket = INVALID_SOCKET;
};

namespace {

using Clock = std::chrono::steady_clock;

SOCKET Native(Socket socket) {
  return static_cast<SOCKET>(socket);
}

Socket Wrapped(SOCKET socket) {
  return socket == INVALID_SOCKET ? NoSocket : static_cast<Socket>(socket);
}

sockaddr_in Ipv4Address(std::uint32_t networkAddress, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = networkAddress;
  address.sin_port = htons(port);
  return address;
}

// The system's form of an address: its length, 0 for IpFamily::None.
int ToNative(const SocketAddress& address, sockaddr_storage* native) {
  *native = sockaddr_storage{};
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
SocketAddress FromNative(const sockaddr* native, int length) {
  SocketAddress address;
  if (native->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(native);
    address.address.family = IpFamily::V4;
    std::memcpy(address.address.bytes.data(), &v4->sin_addr, 4);
    address.port = ntohs(v4->sin_port);
  } else if (native->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(native);
    address.address.family = IpFamily::V6;
    std::memcpy(address.address.bytes.data(), &v6->sin6_addr, 16);
    address.port = ntohs(v6->sin6_port);
  }
  return address;
}

// Fails with the socket library's error translated, for `return Failed();`.
bool Failed() {
  SetLastErrorFromSockets();
  return false;
}

bool SetIntOption(Socket socket, int level, int name, int value) {
  if (setsockopt(Native(socket), level, name, reinterpret_cast<const char*>(&value),
                 sizeof value) == 0) {
    return true;
  }
  return Failed();
}

bool Bind(Socket socket, std::uint32_t networkAddress, std::uint16_t port) {
  sockaddr_in address = Ipv4Address(networkAddress, port);
  if (bind(Native(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  return Failed();
}

bool SetBlocking(Socket socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(Native(socket), FIONBIO, &nonBlocking) == 0;
}

// An existing handle made non-inheritable, for systems whose socket
// creation does not take the flag.
void NotInherited(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Milliseconds left until the deadline, rounded up so that a wait never
// reports a time-out a fraction of a millisecond early; -1 stays -1.
int RemainingMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// One WSAPoll on a single socket; the result as WSAPoll gives it.
int PollOne(Socket socket, short events, int timeoutMilliseconds, short* found) {
  WSAPOLLFD entry{};
  entry.fd = Native(socket);
  entry.events = events;
  int result = WSAPoll(&entry, 1, timeoutMilliseconds);
  *found = result > 0 ? entry.revents : 0;
  if (result < 0) SetLastErrorFromSockets();
  return result;
}

// Waits for a non-blocking connect to end: select's write set names a
// connected socket, its exception set a refused one.
int WaitConnected(SOCKET socket, int timeoutMilliseconds, bool* refused) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval limit{};
  limit.tv_sec = timeoutMilliseconds / 1000;
  limit.tv_usec = (timeoutMilliseconds % 1000) * 1000;
  int result = select(0, nullptr, &writable, &failed, timeoutMilliseconds < 0 ? nullptr : &limit);
  *refused = result > 0 && FD_ISSET(socket, &failed);
  return result;
}

// The connect's outcome once select saw it end: 0 or a <cerrno> value.
int ConnectOutcome(SOCKET socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return SetLastErrorFromSockets();
  }
  return ErrnoFromWindowsError(static_cast<unsigned long>(error));
}

}  // namespace

bool StartSocketLibrary() {
  WSADATA data;
  int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) {
    SetLastError(ErrnoFromWindowsError(static_cast<unsigned long>(result)));
    return false;
  }
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    SetLastError(ENOTSUP);
    return false;
  }
  return true;
}

void StopSocketLibrary() {
  KeepLastError keep;
  WSACleanup();
}

Socket OpenStreamSocket(IpFamily family) {
  if (family == IpFamily::None) {
    SetLastError(EAFNOSUPPORT);
    return NoSocket;
  }
  int nativeFamily = family == IpFamily::V6 ? AF_INET6 : AF_INET;
  SOCKET socket = WSASocketW(nativeFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 know no WSA_FLAG_NO_HANDLE_INHERIT.
    socket = WSASocketW(nativeFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket != INVALID_SOCKET) NotInherited(socket);
  }
  if (socket == INVALID_SOCKET) SetLastErrorFromSockets();
  return Wrapped(socket);
}

bool SetDualStack(Socket socket) {
  // Windows's default is on (IPv6 alone) as on Linux; off, one socket
  // serves both families since Windows Vista.
  return SetIntOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 0);
}

bool SetNoDelay(Socket socket) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool HasNoDelay(Socket socket) {
  DWORD value = 0;
  int length = sizeof value;
  return getsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value),
                    &length) == 0 &&
         value != 0;
}

bool Bind(Socket socket, const SocketAddress& address) {
  sockaddr_storage native;
  int length = ToNative(address, &native);
  if (length == 0) {
    SetLastError(EAFNOSUPPORT);
    return false;
  }
  if (bind(Native(socket), reinterpret_cast<sockaddr*>(&native), length) == 0) return true;
  return Failed();
}

SocketAddress LocalAddress(Socket socket) {
  sockaddr_storage native{};
  int length = sizeof native;
  if (getsockname(Native(socket), reinterpret_cast<sockaddr*>(&native), &length) != 0) {
    return SocketAddress{};
  }
  return FromNative(reinterpret_cast<sockaddr*>(&native), length);
}

bool IsLocalAddress(const IpAddress& address) {
  IpAddress plain = address.Unmapped();
  if (plain.IsUnspecified() || plain.IsLoopback()) return true;
  KeepLastError keep;
  Socket probe = OpenStreamSocket(plain.family);
  if (probe == NoSocket) return false;
  bool local = Bind(probe, SocketAddress{plain, 0});
  closesocket(Native(probe));
  return local;
}

bool SetReuseAddress(Socket socket) {
  // Windows already binds a port whose earlier connections still close;
  // its SO_REUSEADDR would instead let a second process take a port that a
  // listener holds. So nothing is set.
  return socket != NoSocket;
}

bool BindIpv4(Socket socket, std::uint32_t address, std::uint16_t port) {
  return Bind(socket, htonl(address), port);
}

bool BindLoopback(Socket socket, std::uint16_t port) {
  return Bind(socket, htonl(INADDR_LOOPBACK), port);
}

bool Listen(Socket socket, int backlog) {
  if (listen(Native(socket), backlog > SOMAXCONN ? SOMAXCONN : backlog) == 0) return true;
  return Failed();
}

std::uint16_t LocalPort(Socket socket) {
  return LocalAddress(socket).port;
}

bool SetSendBufferSize(Socket socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

bool SetReceiveBufferSize(Socket socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

Socket Accept(Socket listener, SocketAddress* peer) {
  for (;;) {
    sockaddr_storage native{};
    int length = sizeof native;
    SOCKET socket = accept(Native(listener), reinterpret_cast<sockaddr*>(&native), &length);
    if (socket != INVALID_SOCKET) {
      NotInherited(socket);
      if (peer != nullptr) *peer = FromNative(reinterpret_cast<sockaddr*>(&native), length);
      return Wrapped(socket);
    }
    if (SetLastErrorFromSockets() != EINTR) return NoSocket;
  }
}

namespace {

bool ConnectNative(Socket socket, const sockaddr* peer, int peerLength) {
  if (connect(Native(socket), peer, peerLength) == 0) return true;
  return Failed();
}

bool ConnectNativeWithin(Socket socket, const sockaddr* peer, int peerLength,
                         int timeoutMilliseconds) {
  if (timeoutMilliseconds < 0) return ConnectNative(socket, peer, peerLength);
  if (!SetBlocking(socket, false)) return Failed();
  int error = 0;
  if (connect(Native(socket), peer, peerLength) != 0) {
    int started = WSAGetLastError();
    if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS) {
      error = ErrnoFromWindowsError(static_cast<unsigned long>(started));
    } else {
      bool refused = false;
      int result = WaitConnected(Native(socket), timeoutMilliseconds, &refused);
      if (result < 0) {
        error = SetLastErrorFromSockets();
      } else if (result == 0) {
        error = ETIMEDOUT;
      } else {
        error = ConnectOutcome(Native(socket));
        if (error == 0 && refused) error = ECONNREFUSED;
      }
    }
  }
  // The rest of the system expects blocking sockets; one that cannot be set
  // back is reported as a failed connect.
  if (!SetBlocking(socket, true) && error == 0) error = SetLastErrorFromSockets();
  if (error != 0) {
    SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace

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
  int length = ToNative(address, &peer);
  if (length == 0) {
    SetLastError(EAFNOSUPPORT);
    return false;
  }
  return ConnectNativeWithin(socket, reinterpret_cast<sockaddr*>(&peer), length,
                             timeoutMilliseconds);
}

bool StartConnect(Socket socket, const SocketAddress& address) {
  sockaddr_storage peer;
  int length = ToNative(address, &peer);
  if (length == 0) {
    SetLastError(EAFNOSUPPORT);
    return false;
  }
  if (!SetBlocking(socket, false)) return Failed();
  if (connect(Native(socket), reinterpret_cast<sockaddr*>(&peer), length) == 0) return true;
  int started = WSAGetLastError();
  if (started == WSAEWOULDBLOCK || started == WSAEINPROGRESS) return true;
  SetLastError(ErrnoFromWindowsError(static_cast<unsigned long>(started)));
  return false;
}

int ConnectOutcome(Socket socket) {
  return ConnectOutcome(Native(socket));
}

int Receive(Socket socket, void* buffer, int size) {
  if (size < 0) {
    SetLastError(EINVAL);
    return -1;
  }
  for (;;) {
    int got = recv(Native(socket), static_cast<char*>(buffer), size, 0);
    if (got >= 0) return got;
    if (SetLastErrorFromSockets() != EINTR) return -1;
  }
}

int ReceiveNow(Socket socket, void* buffer, int size) {
  if (size < 0) {
    SetLastError(EINVAL);
    return -1;
  }
  // As for a send: non-blocking for this one receive (WSAEWOULDBLOCK is
  // EAGAIN in the table).
  if (!SetBlocking(socket, false)) {
    SetLastErrorFromSockets();
    return -1;
  }
  int got = recv(Native(socket), static_cast<char*>(buffer), size, 0);
  int error = got < 0 ? WSAGetLastError() : 0;
  if (!SetBlocking(socket, true) && got >= 0) {
    SetLastErrorFromSockets();
    return -1;
  }
  if (got < 0) {
    SetLastError(ErrnoFromWindowsError(static_cast<unsigned long>(error)));
    return -1;
  }
  return got;
}

int Send(Socket socket, const void* data, int size) {
  if (size < 0) {
    SetLastError(EINVAL);
    return -1;
  }
  // Winsock has no per-call "don't wait": the socket is non-blocking for
  // this one send, so it takes only what there is room for now.
  if (!SetBlocking(socket, false)) {
    SetLastErrorFromSockets();
    return -1;
  }
  int sent = send(Native(socket), static_cast<const char*>(data), size, 0);
  int error = sent < 0 ? WSAGetLastError() : 0;
  if (!SetBlocking(socket, true) && sent >= 0) {
    SetLastErrorFromSockets();
    return -1;
  }
  if (sent < 0) {
    SetLastError(ErrnoFromWindowsError(static_cast<unsigned long>(error)));
    return -1;
  }
  return sent;
}

bool SendOutOfBand(Socket socket, char byte) {
  int sent = send(Native(socket), &byte, 1, MSG_OOB);
  if (sent == 1) return true;
  if (sent == 0) {
    SetLastError(EAGAIN);
    return false;
  }
  return Failed();
}

void AbortConnection(Socket socket) {
  KeepLastError keep;
  // A zero linger time makes the close discard unsent data and send a reset.
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
             sizeof option);
  closesocket(Native(socket));
}

void ShutdownBoth(Socket socket) {
  KeepLastError keep;
  shutdown(Native(socket), SD_BOTH);
}

bool ShutdownSending(Socket socket) {
  if (shutdown(Native(socket), SD_SEND) == 0) return true;
  return Failed();
}

void CloseHandle(Socket socket) {
  KeepLastError keep;
  closesocket(Native(socket));
}

Waker* CreateWaker() {
  SOCKET socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    SetLastErrorFromSockets();
    return nullptr;
  }
  sockaddr_in address = Ipv4Address(htonl(INADDR_LOOPBACK), 0);
  int length = sizeof address;
  u_long nonBlocking = 1;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    SetLastErrorFromSockets();
    closesocket(socket);
    return nullptr;
  }
  auto* waker = new (std::nothrow) Waker;
  if (waker == nullptr) {
    closesocket(socket);
    SetLastError(ENOMEM);
    return nullptr;
  }
  waker->socket = socket;
  return waker;
}

void Wake(Waker* waker) {
  if (waker == nullptr) return;
  KeepLastError keep;
  // A full buffer (WSAEWOULDBLOCK) means that a wake is pending anyway.
  char one = 1;
  send(waker->socket, &one, 1, 0);
}

void DestroyWaker(Waker* waker) {
  if (waker == nullptr) return;
  KeepLastError keep;
  closesocket(waker->socket);
  delete waker;
}

Socket WakerSocket(const Waker* waker) {
  return waker->socket;
}

void TakeWakes(Waker* waker) {
  KeepLastError keep;
  char drain[16];
  while (recv(waker->socket, drain, sizeof drain, 0) > 0) {
  }
}

int WaitSockets(SocketWait* sockets, int count, int timeoutMilliseconds, Waker* waker) {
  if (count < 0 || (count > 0 && sockets == nullptr)) {
    SetLastError(EINVAL);
    return -1;
  }
  // The relays wait on two sockets many times a second: no allocation then.
  // Only entries that ask for something are polled; `index` maps them back.
  constexpr int InlineEntries = 8;
  WSAPOLLFD inlineEntries[InlineEntries + 1];
  int inlineIndex[InlineEntries + 1];
  std::vector<WSAPOLLFD> manyEntries;
  std::vector<int> manyIndex;
  WSAPOLLFD* entries = inlineEntries;
  int* index = inlineIndex;
  if (count > InlineEntries) {
    manyEntries.resize(static_cast<std::size_t>(count) + 1);
    manyIndex.resize(static_cast<std::size_t>(count) + 1);
    entries = manyEntries.data();
    index = manyIndex.data();
  }

  int total = 0;
  for (int i = 0; i < count; ++i) {
    SocketWait& wait = sockets[i];
    wait.readable = wait.writable = wait.exceptional = false;
    // WSAPoll refuses POLLPRI: out-of-band data shows as POLLRDBAND.
    short events = 0;
    if (wait.wantRead) events |= POLLRDNORM;
    if (wait.wantWrite) events |= POLLWRNORM;
    if (wait.wantException) events |= POLLRDBAND;
    if (events == 0) continue;
    if (wait.socket == NoSocket) {
      SetLastError(EBADF);
      return -1;
    }
    entries[total] = WSAPOLLFD{Native(wait.socket), events, 0};
    index[total++] = i;
  }
  int wakerEntry = -1;
  if (waker != nullptr) {
    wakerEntry = total;
    entries[total++] = WSAPOLLFD{waker->socket, POLLRDNORM, 0};
  }

  bool limited = timeoutMilliseconds >= 0;
  Clock::time_point deadline =
      limited ? Clock::now() + std::chrono::milliseconds(timeoutMilliseconds) : Clock::time_point{};
  for (;;) {
    int result;
    if (total == 0) {
      // WSAPoll refuses an empty list: nothing to wait for but the time.
      int left = RemainingMs(limited, deadline);
      Sleep(left < 0 ? INFINITE : static_cast<DWORD>(left));
      return 0;
    }
    result = WSAPoll(entries, static_cast<ULONG>(total), RemainingMs(limited, deadline));
    if (result < 0) {
      if (SetLastErrorFromSockets() == EINTR) continue;
      return -1;
    }
    if (result == 0) return 0;

    for (int i = 0; i < total; ++i) {
      if ((entries[i].revents & POLLNVAL) != 0) {
        for (int j = 0; j < count; ++j) {
          sockets[j].readable = sockets[j].writable = sockets[j].exceptional = false;
        }
        SetLastError(EBADF);
        return -1;
      }
    }
    if (wakerEntry >= 0 && entries[wakerEntry].revents != 0) {
      TakeWakes(waker);
      return 0;
    }

    int ready = 0;
    for (int i = 0; i < total; ++i) {
      short found = entries[i].revents;
      if (found == 0 || i == wakerEntry) continue;
      SocketWait& wait = sockets[index[i]];
      bool trouble = (found & (POLLERR | POLLHUP)) != 0;
      wait.readable = wait.wantRead && ((found & POLLRDNORM) != 0 || trouble);
      wait.writable = wait.wantWrite && ((found & POLLWRNORM) != 0 || trouble);
      wait.exceptional = wait.wantException && (found & POLLRDBAND) != 0;
      if (wait.readable || wait.writable || wait.exceptional) {
        ++ready;
      } else {
        // An error or hang-up on a socket watched for out-of-band data
        // alone is nothing select would report; stop watching that socket.
        entries[i].events = 0;
      }
    }
    if (ready > 0) return ready;
  }
}

bool HasPendingTrouble(Socket socket) {
  short found = 0;
  int result = PollOne(socket, POLLRDBAND, 0, &found);
  return result > 0 && (found & (POLLRDBAND | POLLERR | POLLHUP)) != 0;
}

std::int64_t UnacknowledgedBytes(Socket) {
  return 0;
}

bool WaitPeerLeaving(Socket socket, int milliseconds) {
  if (socket == NoSocket) return true;
  // Windows tells no "peer shut down" apart from "data waiting": while data
  // waits, a look that does not consume it (MSG_PEEK) finds the end only
  // once it is the next thing, so the wait looks again every slice.
  constexpr int DataWaitingSliceMs = 20;
  bool limited = milliseconds >= 0;
  Clock::time_point deadline =
      limited ? Clock::now() + std::chrono::milliseconds(milliseconds) : Clock::time_point{};
  for (;;) {
    short found = 0;
    int result = PollOne(socket, POLLRDNORM, RemainingMs(limited, deadline), &found);
    if (result < 0) return true;
    if (result == 0) return false;
    if ((found & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    char next;
    int peeked = recv(Native(socket), &next, 1, MSG_PEEK);
    if (peeked <= 0) return true;
    int left = RemainingMs(limited, deadline);
    if (left == 0) return false;
    Sleep(static_cast<DWORD>(left < 0 || left > DataWaitingSliceMs ? DataWaitingSliceMs : left));
  }
}

bool LookupAddresses(const char* name, std::vector<IpAddress>* addresses) {
  if (name == nullptr || addresses == nullptr) {
    SetLastError(EINVAL);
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
    // As on Linux: a name that does not resolve is ENOENT, whatever the
    // resolver's reason; a failure of the system itself keeps its cause.
    SetLastError(result == WSAENOBUFS || result == WSA_NOT_ENOUGH_MEMORY ? ENOMEM : ENOENT);
    return false;
  }
  addresses->clear();
  for (addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_addr == nullptr) continue;
    SocketAddress found = FromNative(answer->ai_addr, static_cast<int>(answer->ai_addrlen));
    if (found.address.family == IpFamily::None) continue;
    bool seen = false;
    for (const IpAddress& earlier : *addresses) seen = seen || earlier == found.address;
    if (!seen) addresses->push_back(found.address);
  }
  freeaddrinfo(answers);
  if (addresses->empty()) {
    SetLastError(ENOENT);
    return false;
  }
  return true;
}

std::uint32_t ParseDottedIpv4(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  return inet_addr(text);
}

std::string FormatDottedIpv4(std::uint32_t address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text.push_back('.');
    text += std::to_string(bytes[i]);
  }
  return text;
}

}  // namespace inetproxy::platform
