#include "proxy/connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace inetproxy {

ReallocateFunction queueReallocate = std::realloc;
int writableWaitMilliseconds = WritableWaitSeconds * 1000;

namespace {

// Takes k sent bytes off the front of a queue; the rest moves to the start.
void DropFront(char* queue, std::int32_t* length, int k) {
  std::memmove(queue, queue + k, static_cast<std::size_t>(*length - k));
  *length -= k;
}

}  // namespace

void InitConnection(Connection* connection, ConnectionMode mode) {
  // The record may be fresh storage that was never constructed, so it is
  // built anew rather than assigned (which would free whatever it held).
  new (connection) Connection{};
  connection->mode = mode;
  connection->use.role = mode == Fetch ? RecordingRole::Writer : RecordingRole::Reader;
}

void DestroyConnection(Connection* connection) {
  // The recording is given back first, while the record still tells which
  // connection used it and where.
  ReleaseRecording(&connection->use);
  if (connection->clientSocket != platform::NoSocket) {
    CloseSocket(connection->clientSocket);
    connection->clientSocket = platform::NoSocket;
  }
  if (connection->serverSocket != platform::NoSocket) {
    CloseSocket(connection->serverSocket);
    connection->serverSocket = platform::NoSocket;
  }
  std::free(connection->toClient);
  connection->toClient = nullptr;
  connection->toClientCapacity = 0;
  std::free(connection->toServer);
  connection->toServer = nullptr;
  connection->toServerCapacity = 0;
  connection->url.reset();
  connection->host.reset();
}

void CloseSocket(platform::Socket socket) {
  platform::ShutdownBoth(socket);
  platform::CloseHandle(socket);
}

int AppendToServer(Connection* connection, const char* bytes, int n) {
  if (n < 0) {
    return 0;
  }
  if (n == 0) {
    return 1;
  }
  std::int64_t needed = std::int64_t{connection->toServerLength} + n;
  if (needed > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  if (connection->toServer == nullptr || needed > connection->toServerCapacity) {
    auto* grown =
        static_cast<char*>(queueReallocate(connection->toServer, static_cast<std::size_t>(needed)));
    if (grown == nullptr) {
      return 0;
    }
    connection->toServer = grown;
    connection->toServerCapacity = static_cast<std::int32_t>(needed);
  }
  std::memcpy(connection->toServer + connection->toServerLength, bytes,
              static_cast<std::size_t>(n));
  connection->toServerLength += n;
  return 1;
}

int SendToClient(Connection* connection) {
  if (connection->toClientLength == 0 || connection->clientSocket == platform::NoSocket) {
    return 0;
  }
  int sent =
      platform::Send(connection->clientSocket, connection->toClient, connection->toClientLength);
  if (sent <= 0) {
    return 0;
  }
  connection->sentToClient += sent;
  DropFront(connection->toClient, &connection->toClientLength, sent);
  return 1;
}

int SendToServer(Connection* connection) {
  if (connection->mode == Replay) {
    connection->toServerLength = 0;
    return 1;
  }
  if (connection->toServerLength == 0 || connection->serverSocket == platform::NoSocket) {
    return 0;
  }
  int sent =
      platform::Send(connection->serverSocket, connection->toServer, connection->toServerLength);
  if (sent <= 0) {
    return 0;
  }
  DropFront(connection->toServer, &connection->toServerLength, sent);
  return 1;
}

int WaitWritable(platform::Socket socket) {
  platform::SocketWait wait;
  wait.socket = socket;
  wait.wantWrite = true;
  wait.wantException = true;
  int ready = platform::WaitSockets(&wait, 1, writableWaitMilliseconds);
  return ready > 0 && wait.writable ? 1 : 0;
}

int FlushToClient(Connection* connection) {
  while (connection->toClientLength != 0 && connection->clientSocket != platform::NoSocket) {
    // A client that stays unwritable through one whole wait (or a wait that
    // fails) is given up on, so that a stalled peer never holds the thread.
    if (WaitWritable(connection->clientSocket) == 0) {
      return 0;
    }
    if (SendToClient(connection) == 0) {
      return 0;
    }
  }
  return 1;
}

int HasSocketError(platform::Socket socket) {
  return platform::HasPendingTrouble(socket) ? 1 : 0;
}

bool IsConnectionLost(int error) {
  return error == ENETDOWN || error == ENETRESET || error == ECONNABORTED || error == ECONNRESET;
}

}  // namespace inetproxy
