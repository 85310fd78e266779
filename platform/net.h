// Sockets for the proxy: IPv4 and IPv6 stream sockets, a wait on several
// sockets with a time limit, IP addresses as values with their strict
// readers and RFC 5952 text, and name lookup in both families.
//
// Owns: nothing beyond the descriptors that its callers hold. Every socket
// it creates is close-on-exec, and no send ever raises a signal.
// Threads: every operation may be called from any thread at once; lookup and
// address formatting share nothing but the resolver a test may put in the
// system's place (SetLookupFunctionForTests).
// Failures: operations return NoSocket, false or -1 and leave the cause in
// LastError() (platform/process.h), in the numbering of <cerrno>.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inetproxy::platform {

// A socket handle; NoSocket stands for "none" everywhere in the system.
using Socket = std::intptr_t;
inline constexpr Socket NoSocket = -1;

// The socket library's start-up and clean-up: Winsock needs them; on Linux
// starting always succeeds and stopping does nothing.
bool StartSocketLibrary();
void StopSocketLibrary();

enum class IpFamily : std::uint8_t { None, V4, V6 };

// An IP address of either family, as a value. An IPv4 address sits in the
// first four bytes in network order; IpFamily::None is "no address".
struct IpAddress {
  IpFamily family = IpFamily::None;
  std::array<std::uint8_t, 16> bytes = {};

  // An IPv4 address given in host byte order (0x7f000001 is 127.0.0.1).
  static IpAddress Ipv4(std::uint32_t hostOrder);
  static IpAddress Ipv6(const std::array<std::uint8_t, 16>& bytes);
  // The IPv4 address in host byte order; 0 for any other family.
  std::uint32_t Ipv4HostOrder() const;
  // ::ffff:a.b.c.d, the form an IPv4 peer of a dual-stack socket takes.
  bool IsIpv4Mapped() const;
  // The IPv4 address behind an IPv4-mapped one; any other address as it is.
  IpAddress Unmapped() const;
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1 (mapped ones included)
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address and a port.
struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A dotted IPv4 literal: exactly four decimal parts of one to three digits,
// each at most 255, nothing around them. Nothing else is read as an IPv4
// address (no hex, octal, shortened or single-number forms).
bool ParseIpv4(std::string_view text, IpAddress* address);
// An IPv6 literal in the full grammar of RFC 4291 section 2.2 (groups of one
// to four hex digits, one "::" at most, a dotted IPv4 tail), without zone
// identifier or brackets.
bool ParseIpv6(std::string_view text, IpAddress* address);
// A host text that is an address literal: dotted IPv4, bare IPv6, or IPv6
// in brackets ("[::1]"). False for anything else, such as a registered name.
bool ParseIpLiteral(std::string_view text, IpAddress* address);
// RFC 5952 text: IPv6 in lower case, leading zeros dropped, the longest run
// of two or more zero groups (the first of equals) as "::", an IPv4-mapped
// address as ::ffff:a.b.c.d. Empty for IpFamily::None.
std::string FormatIpAddress(const IpAddress& address);
// "a.b.c.d:port" or "[v6]:port".
std::string FormatSocketAddress(const SocketAddress& address);

// A stream socket (blocking) of the family, IPv4 by default, or NoSocket.
Socket OpenStreamSocket(IpFamily family = IpFamily::V4);
// Lets an IPv6 socket also serve IPv4 peers, which then appear as
// IPv4-mapped addresses (IPV6_V6ONLY off). False when the system refuses.
bool SetDualStack(Socket socket);
// Sends small writes at once instead of holding them for the peer's
// acknowledgement (TCP_NODELAY): the proxy writes whole pieces, so Nagle's
// algorithm only adds the peer's delayed-acknowledgement wait to each
// kept-alive exchange.
bool SetNoDelay(Socket socket);
// Whether TCP_NODELAY is set (tests).
bool HasNoDelay(Socket socket);

// Sets close-on-exec on a socket that a library opened without it (the
// fleet's Redis client), so that no child ever inherits it.
bool MarkCloseOnExec(Socket socket);

// Lets a restarted process bind a port whose earlier connections still close.
bool SetReuseAddress(Socket socket);
// Binds to one local IPv4 address, given in host byte order (0x7f000001 is
// 127.0.0.1), on the port; address 0 binds to every local address.
bool BindIpv4(Socket socket, std::uint32_t address, std::uint16_t port);
// Binds to 127.0.0.1 on the port (tests and test servers).
bool BindLoopback(Socket socket, std::uint16_t port);
// Binds to the address and port, of the socket's own family.
bool Bind(Socket socket, const SocketAddress& address);
// Listens with the longest queue the system allows when backlog is larger.
bool Listen(Socket socket, int backlog);
// The local port a socket is bound to, 0 when unknown.
std::uint16_t LocalPort(Socket socket);
// The local address and port a socket is bound to; family None when unknown.
SocketAddress LocalAddress(Socket socket);
// Whether the address belongs to this machine: an address a socket can be
// bound to (one bind to port 0 on a fresh socket, which is closed again).
// Unspecified and loopback addresses are local without asking.
bool IsLocalAddress(const IpAddress& address);
// Shrinks or grows the kernel's send / receive buffer (tests of partial sends).
bool SetSendBufferSize(Socket socket, int bytes);
bool SetReceiveBufferSize(Socket socket, int bytes);

// Accepts one pending connection; NoSocket when none could be had. When
// `peer` is given, the peer's address goes there as the system gives it (an
// IPv4 peer of a dual-stack listener as IPv4-mapped). A failure for want of
// descriptors (EMFILE, ENFILE) leaves the connection waiting in the
// listener's queue.
Socket Accept(Socket listener, SocketAddress* peer = nullptr);
// Blocking connect to an IPv4 address given in network byte order.
bool ConnectIpv4(Socket socket, std::uint32_t address, std::uint16_t port);
// The same connect, given up after timeoutMilliseconds (negative: no limit,
// as ConnectIpv4) with ETIMEDOUT, so that a peer whose accept queue is full
// (its SYNs dropped and retried for two minutes) holds nobody past the
// caller's limit. The socket is blocking again afterwards, whatever the
// outcome; one that timed out is only fit to be closed.
bool ConnectIpv4Within(Socket socket, std::uint32_t address, std::uint16_t port,
                       int timeoutMilliseconds);
// ConnectIpv4Within for an address of either family; the socket must be of
// the address's family.
bool ConnectWithin(Socket socket, const SocketAddress& address, int timeoutMilliseconds);

// Starts a connect without waiting for it, for an event loop: the socket is
// non-blocking from here on. True when the connect completed at once or is
// under way, in which case the socket reports writable once it has ended
// and ConnectOutcome tells how; false with the error when it failed at once.
bool StartConnect(Socket socket, const SocketAddress& address);
// After a started connect reported the socket writable (or readable): 0 when
// it is connected, else the <cerrno> error the connect ended with.
int ConnectOutcome(Socket socket);

// One receive of at most `size` bytes: the count, 0 when the peer closed its
// side, -1 on failure (LastError()). Interrupted calls are retried.
int Receive(Socket socket, void* buffer, int size);
// Receive without waiting: what has already arrived, or -1 with EAGAIN when
// nothing has (else as Receive). Lets a caller that expects bytes to be
// there skip a wait.
int ReceiveNow(Socket socket, void* buffer, int size);
// One send of at most `size` bytes: the count sent, or -1 on failure. Never
// blocks: it takes what the socket has room for now (EAGAIN when none), so a
// peer that stops reading can never hold a thread inside a send; callers wait
// for writability first. Never raises SIGPIPE; a send to a closed peer fails
// with EPIPE.
int Send(Socket socket, const void* data, int size);
// Sends one byte of out-of-band data (an exceptional condition for the peer).
bool SendOutOfBand(Socket socket, char byte);
// Closes the socket so that the peer sees a reset instead of an orderly close.
void AbortConnection(Socket socket);
// Shuts both directions down; the result is not reported.
void ShutdownBoth(Socket socket);
// Shuts the sending direction down: the peer reads the end of the data and
// may still send. False when the shutdown failed (LastError()).
bool ShutdownSending(Socket socket);
// Closes the handle; the result is not reported.
void CloseHandle(Socket socket);

// Wakes a WaitSockets call on another thread (for example to end an accept
// wait at a stop). Created once, never destroyed while a wait may use it.
struct Waker;
Waker* CreateWaker();
// Makes the next or current wait that names this waker return at once.
void Wake(Waker* waker);
void DestroyWaker(Waker* waker);

// One entry of a wait: what is asked, and after the wait what was found.
struct SocketWait {
  Socket socket = NoSocket;
  bool wantRead = false;
  bool wantWrite = false;
  bool wantException = false;
  bool readable = false;
  bool writable = false;
  bool exceptional = false;
};

// Waits until a socket is ready as asked or the time limit passes, as select
// would, built on poll so that no descriptor number is too large.
// "exceptional" is out-of-band data, as in select's exception set; an error
// or hang-up makes the socket readable (and writable when asked) so that the
// next receive or send reports it. Returns the number of ready sockets, 0 on
// time-out or when `waker` was woken, -1 on failure. A negative time limit
// waits without one. An entry that asks for nothing is skipped; a NoSocket
// entry that asks for something, or a closed descriptor, fails with EBADF.
int WaitSockets(SocketWait* sockets, int count, int timeoutMilliseconds, Waker* waker = nullptr);

// True when the socket reports trouble at this moment: out-of-band data, a
// pending error, or a hang-up. Never waits.
bool HasPendingTrouble(Socket socket);

// Waits up to `milliseconds` (negative: no limit) for the peer to leave:
// true as soon as it has shut down its sending side (an orderly close or a
// half-close look alike from here), reset the connection, or the socket
// reports an error, is no socket or cannot be waited on; false when the
// time passed without any of these. Bytes the peer sent are neither waited
// for nor consumed. On Windows a shutdown behind unread bytes shows only
// once they have been read (a reset shows at once).
bool WaitPeerLeaving(Socket socket, int milliseconds);

// The bytes sends have taken on a connected stream socket that the peer's
// system has not acknowledged yet: still queued, or on their way. Once the
// peer has gone they never reach it. 0 when none, on failure, and on
// Windows, which does not tell (there what the sends took is all that is
// known).
std::int64_t UnacknowledgedBytes(Socket socket);

// Resolves a host name through the system resolver (getaddrinfo), both
// families, into its addresses in the resolver's order without repeats.
// Blocks for as long as the resolver takes. False with ENOENT when the name
// does not resolve, another <cerrno> value when the system failed. While a
// test has put a resolver of its own in place, that one answers instead.
bool LookupAddresses(const char* name, std::vector<IpAddress>* addresses);
// A resolver that LookupAddresses asks instead of the system's, so that a
// test can make a lookup slow or answer names of its own without a query
// leaving the machine; nullptr puts the system's back. A lookup already
// under way ends with the resolver it began with.
using LookupFunction = bool (*)(const char* name, std::vector<IpAddress>* addresses);
void SetLookupFunctionForTests(LookupFunction lookup);
// The resolver a test put in place; nullptr while there is none.
LookupFunction LookupFunctionForTests();
// Reads a dotted IPv4 address the way inet_addr does: 255.255.255.255 when
// the text is no valid address.
std::uint32_t ParseDottedIpv4(const char* text);
// The address in dotted decimal form.
std::string FormatDottedIpv4(std::uint32_t address);

}  // namespace inetproxy::platform
