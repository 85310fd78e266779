// What both relays share in each pass.
#include "proxy/relay.h"

#include "platform/process.h"
#include "proxy/response_intake.h"

namespace inetproxy {

bool ReceiveFailureEnds(int* repeatedErrors) {
  return IsConnectionLost(platform::LastError()) || ++*repeatedErrors >= RepeatedReceiveErrorLimit;
}

bool QueueResponsePiece(Connection* connection, const char* piece, int n) {
  std::int32_t queuedBefore = connection->toClient.length;
  AppendResponse(connection, piece, n);
  return connection->toClient.length != queuedBefore;
}

bool FullQueueWithoutHeader(const Connection* connection) {
  return connection->toClient.held >= QueueLimit;
}

}  // namespace inetproxy
