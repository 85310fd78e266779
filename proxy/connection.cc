#include "proxy/connection.h"

#include <cerrno>
#include <new>

#include "platform/poller.h"
#include "platform/process.h"
#include "proxy/proxy_context.h"
#include "proxy/response_log.h"

namespace inetproxy {

void InitConnection(Connection* connection, ConnectionMode mode, const ProxyContext* context) {
  // The record may be fresh storage that was never constructed, so it is
  // built anew rather than assigned (which would free whatever it held).
  new (connection) Connection{};
  connection->context = context;
  connection->toClient.reallocate = context->queueReallocate;
  connection->toServer.reallocate = context->queueReallocate;
  connection->mode = mode;
  connection->use.role = mode == Fetch ? RecordingRole::Writer : RecordingRole::Reader;
  connection->acceptedMilliseconds = SteadyMilliseconds();
}

void DestroyConnection(Connection* connection) {
  // The recording is given back first, while the record still tells which
  // connection used it and where. A response still open did not end as
  // framed (the client left, or the proxy stops): never replayed as whole.
  if (connection->mode == Fetch && connection->responseOpen) {
    MarkRecordingIncomplete(&connection->use);
  }
  ReleaseRecording(&connection->use);
  CloseClientSocket(connection);
  CloseServerSocket(connection);
  FreeQueue(&connection->toClient);
  FreeQueue(&connection->toServer);
  connection->url.reset();
  connection->host.reset();
  connection->resourceUrl.reset();
  connection->method.reset();
  connection->pendingCount = 0;
  std::vector<DeliveringResponse>().swap(connection->delivering);
}

void CloseServerSocket(Connection* connection) {
  // Out of the loop's set before the close: a descriptor number the system
  // hands out again must never meet this connection's registration.
  connection->serverWatch.Stop();
  EndTls(&connection->serverTls);
  if (connection->serverSocket != platform::NoSocket) {
    CloseSocket(connection->serverSocket);
    connection->serverSocket = platform::NoSocket;
  }
}

void CloseClientSocket(Connection* connection) {
  connection->clientWatch.Stop();
  EndTls(&connection->clientTls);
  if (connection->clientSocket != platform::NoSocket) {
    CloseSocket(connection->clientSocket);
    connection->clientSocket = platform::NoSocket;
  }
}

void EndTls(TlsSide* side) {
  if (side->session != nullptr) {
    if (!side->endsWithoutCloseNotify) side->session->Close();
    side->session.reset();
  }
  side->receiveWaitsWritable = false;
  side->sendWaitsReadable = false;
  side->endsWithoutCloseNotify = false;
}

void CloseSocket(platform::Socket socket) {
  platform::ShutdownBoth(socket);
  platform::CloseHandle(socket);
}

int AppendToServer(Connection* connection, const char* bytes, int n) {
  return AppendToQueue(&connection->toServer, bytes, n) ? 1 : 0;
}

namespace {

// One send of the bytes at the front of a queue that are not held back,
// through the side's session when it has one: the count sent and taken off
// the queue, or 0 when nothing went. A session that could not take the bytes
// is given the same ones (or more) again, from the queue's front.
int SendQueue(ByteQueue* queue, platform::Socket socket, TlsSide* tls) {
  int ready = queue->length - queue->held;
  if (ready <= 0 || socket == platform::NoSocket) {
    return 0;
  }
  int sent;
  if (tls->session != nullptr) {
    sent = tls->session->Send(queue->bytes, ready);
    tls->sendWaitsReadable =
        sent < 0 && platform::LastError() == EAGAIN && !tls->session->WantsWritable();
  } else {
    sent = platform::Send(socket, queue->bytes, ready);
  }
  if (sent <= 0) {
    return 0;
  }
  DropFront(queue, sent);
  return sent;
}

}  // namespace

int SendToClient(Connection* connection) {
  int sent = SendQueue(&connection->toClient, connection->clientSocket, &connection->clientTls);
  connection->sentToClient += sent;
  connection->clientBytesSent += sent;
  // The admin listener's answers are not the proxy's traffic.
  if (connection->counters != nullptr && connection->mode != Admin) {
    connection->counters->clientBytes.Add(static_cast<std::uint64_t>(sent));
  }
  if (!connection->delivering.empty()) LogDelivered(connection);
  return sent > 0 ? 1 : 0;
}

int SendToServer(Connection* connection) {
  if (connection->mode == Replay) {
    connection->toServer.length = 0;
    connection->toServer.held = 0;
    return 1;
  }
  return SendQueue(&connection->toServer, connection->serverSocket, &connection->serverTls) > 0 ? 1
                                                                                                : 0;
}

namespace {

int ReceiveOn(platform::Socket socket, TlsSide* tls, char* buffer, int size, bool now) {
  if (tls->session == nullptr) {
    return now ? platform::ReceiveNow(socket, buffer, size)
               : platform::Receive(socket, buffer, size);
  }
  int received = tls->session->Receive(buffer, size);
  tls->receiveWaitsWritable =
      received < 0 && platform::LastError() == EAGAIN && tls->session->WantsWritable();
  return received;
}

}  // namespace

int ReceiveFromClient(Connection* connection, char* buffer, int size, bool now) {
  return ReceiveOn(connection->clientSocket, &connection->clientTls, buffer, size, now);
}

int ReceiveFromServer(Connection* connection, char* buffer, int size, bool now) {
  return ReceiveOn(connection->serverSocket, &connection->serverTls, buffer, size, now);
}

unsigned TlsInterest(const TlsSide& side, unsigned interest) {
  if (side.session == nullptr) return interest;
  if ((interest & platform::ReadInterest) != 0 && side.receiveWaitsWritable) {
    interest |= platform::WriteInterest;
  }
  if ((interest & platform::WriteInterest) != 0 && side.sendWaitsReadable) {
    interest |= platform::ReadInterest;
  }
  return interest;
}

void TlsReadiness(const TlsSide& side, bool* readable, bool* writable) {
  if (side.session == nullptr) return;
  bool wasReadable = *readable;
  if (*writable && side.receiveWaitsWritable) *readable = true;
  if (wasReadable && side.sendWaitsReadable) *writable = true;
}

bool IsConnectionLost(int error) {
  return error == ENETDOWN || error == ENETRESET || error == ECONNABORTED || error == ECONNRESET;
}

}  // namespace inetproxy
