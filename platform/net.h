// Sockets for the proxy: IPv4 stream sockets, a wait on several sockets with
// a time limit, and IPv4 name lookup.
//
// Owns: nothing beyond the descriptors that its callers hold. Every socket
// it creates is close-on-exec, and no send ever raises a signal.
// Threads: every operation may be called from any thread at once; lookup and
// address formatting keep no shared state.
// Failures: operations return NoSocket, false or -1 and leave the cause in
// LastError() (platform/process.h), in the numbering of <cerrno>.
#pragma once

#include <cstdint>
#include <string>

namespace inetproxy::platform {

// A socket handle; NoSocket stands for "none" everywhere in the system.
using Socket = std::intptr_t;
inline constexpr Socket NoSocket = -1;

// The socket library's start-up and clean-up: Winsock needs them; on Linux
// starting always succeeds and stopping does nothing.
bool StartSocketLibrary();
void StopSocketLibrary();

// An IPv4 stream socket (blocking), or NoSocket.
Socket OpenStreamSocket();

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
// Listens with the longest queue the system allows when backlog is larger.
bool Listen(Socket socket, int backlog);
// The local port a socket is bound to, 0 when unknown.
std::uint16_t LocalPort(Socket socket);
// Shrinks or grows the kernel's send / receive buffer (tests of partial sends).
bool SetSendBufferSize(Socket socket, int bytes);
bool SetReceiveBufferSize(Socket socket, int bytes);

// Accepts one pending connection; NoSocket when none could be had. When
// `peerAddress` is given, the peer's IPv4 address goes there in host byte
// order (0 for a peer of another family). A failure for want of descriptors
// (EMFILE, ENFILE) leaves the connection waiting in the listener's queue.
Socket Accept(Socket listener, std::uint32_t* peerAddress = nullptr);
// Blocking connect to an IPv4 address given in network byte order.
bool ConnectIpv4(Socket socket, std::uint32_t address, std::uint16_t port);
// The same connect, given up after timeoutMilliseconds (negative: no limit,
// as ConnectIpv4) with ETIMEDOUT, so that a peer whose accept queue is full
// (its SYNs dropped and retried for two minutes) holds nobody past the
// caller's limit. The socket is blocking again afterwards, whatever the
// outcome; one that timed out is only fit to be closed.
bool ConnectIpv4Within(Socket socket, std::uint32_t address, std::uint16_t port,
                       int timeoutMilliseconds);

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

// Resolves a host name to its first IPv4 address (network byte order).
// False when the name does not resolve.
bool LookupIpv4(const char* name, std::uint32_t* address);
// Reads a dotted IPv4 address the way inet_addr does: 255.255.255.255 when
// the text is no valid address.
std::uint32_t ParseDottedIpv4(const char* text);
// The address in dotted decimal form.
std::string FormatDottedIpv4(std::uint32_t address);

}  // namespace inetproxy::platform
