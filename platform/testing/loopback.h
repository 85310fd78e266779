// Loopback peers for tests: listeners, clients and connected pairs on
// 127.0.0.1, bounded sends and receives on them, and descriptor checks
// (close-on-exec, numbers above 1023, the open set). Linked into every test
// binary, never into the product.
//
// Owns: nothing; every returned socket belongs to the caller, who closes it
// with platform::CloseHandle.
// Threads: callable from any thread at once; no shared state.
// Failures: NoSocket, false, 0 or a short text, as each function says; none
// waits longer than its time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace inetproxy::testing {

using platform::NoSocket;
using platform::Socket;

// A listener on 127.0.0.1 at a port the kernel picks (stored in *port), with
// a queue long enough for a burst of test clients. NoSocket on failure.
Socket ListenLoopback(std::uint16_t* port);

// A listener on 127.0.0.1 whose accept queue is full and that never
// accepts: the kernel drops every further SYN, so a connect to it neither
// completes nor fails for minutes (the peer an origin with a full accept
// queue is). The clients that fill the queue go into *fillers; the caller
// closes them and the listener. NoSocket on failure (nothing left open).
Socket ListenWithFullQueue(std::uint16_t* port, std::vector<Socket>* fillers);

// A blocking client connected to 127.0.0.1:port; NoSocket when the connect
// fails (for example nobody listens there).
Socket ConnectLoopback(std::uint16_t port);

// Two ends of one loopback TCP connection. False (and both NoSocket) when
// the pair could not be made.
bool ConnectedPair(Socket* a, Socket* b);

// Both ends of one loopback connection, closed when the record goes unless a
// test closed one itself (and set it to NoSocket).
struct LoopbackPair {
  LoopbackPair() : connected(ConnectedPair(&a, &b)) {}
  ~LoopbackPair() {
    if (a != NoSocket) platform::CloseHandle(a);
    if (b != NoSocket) platform::CloseHandle(b);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  Socket a = NoSocket;
  Socket b = NoSocket;
  bool connected;  // false: the pair could not be made
};

// Sends all of `data`, retrying partial sends. False when a send fails or
// the peer stops taking data for ten seconds.
bool SendAll(Socket socket, std::string_view data);

// Receives until the peer closes, `maxBytes` bytes have arrived or
// `timeoutMs` has passed since the call, whichever comes first. Returns what
// arrived, possibly nothing; a reset peer ends the receive like a close.
std::string ReceiveFor(Socket socket, int timeoutMs, std::size_t maxBytes = 16 * 1024 * 1024);

// Receives until `marker` has arrived (the result then ends with its first
// appearance plus whatever arrived in the same read), the peer closes or
// `timeoutMs` passes. Returns everything received.
std::string ReceiveUntil(Socket socket, std::string_view marker, int timeoutMs);

// A loopback port that was free a moment ago (the kernel's pick, released
// again): an unreachable peer for tests, or a port for a server to bind.
// Another process may take it in between; 0 on failure.
std::uint16_t FreeLoopbackPort();

// Shuts down the sending side only, as `nc -N` does after its input: the
// peer sees the end of the data and may still answer.
bool ShutdownSending(Socket socket);

// True when the peer closes (or resets) the connection within `timeoutMs`;
// data that arrives meanwhile is read and dropped.
bool WaitForClose(Socket socket, int timeoutMs);

// True when the descriptor has its close-on-exec flag set.
bool IsCloseOnExec(Socket socket);
// True when operations on the socket block (O_NONBLOCK is clear).
bool IsBlocking(Socket socket);

// The lowest descriptor number at or above `minimum` that duplicates
// `socket` (close-on-exec), NoSocket on failure. Lets tests use descriptor
// numbers above select's limit; raises the soft descriptor limit of the
// process when it is too low for that.
Socket DuplicateAbove(Socket socket, int minimum);

// The descriptors open in this process right now, in ascending order (the
// one used for the listing itself excluded). Lets a test find the
// descriptors that a call created.
std::vector<Socket> OpenDescriptors();

}  // namespace inetproxy::testing
