// A stand-in for the service manager's notify socket in tests: a datagram
// socket bound in a private temporary directory (or under an abstract name),
// whose address a test hands to the proxy as NOTIFY_SOCKET, and from which
// it reads the status messages with a time limit. Linked into every test
// binary, never into the product.
//
//   NotifySocket notify;
//   ASSERT_TRUE(OpenNotifySocket(&notify));
//   ... start the proxy with "NOTIFY_SOCKET=" + notify.address ...
//   std::string message;
//   ASSERT_TRUE(ReceiveNotifyMessage(&notify, &message, 10000));
//
// Owns: the socket, its file and the private directory; the destructor
// closes and removes them.
// Threads: one thread per record.
// Failures: Open... returns false and leaves the record closed; receiving
// returns false when nothing arrived within the time limit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace inetproxy::testing {

struct NotifySocket {
  platform::Socket socket = platform::NoSocket;
  std::string address;    // the NOTIFY_SOCKET value: a path, or "@name"
  std::string directory;  // the private directory of a path socket

  NotifySocket() = default;
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
};

// Binds a socket at "<private temporary directory>/notify".
bool OpenNotifySocket(NotifySocket* notify);
// Binds a socket under a fresh abstract name; its address begins with '@'.
bool OpenAbstractNotifySocket(NotifySocket* notify);
// Closes the socket and removes its file and directory.
void CloseNotifySocket(NotifySocket* notify);

// Receives one message, waiting up to timeoutMs.
bool ReceiveNotifyMessage(NotifySocket* notify, std::string* message, int timeoutMs);

// Receives messages until one contains `text` or timeoutMs passes; every
// message received is appended to `seen`. True when the text was found.
bool WaitForNotifyMessage(NotifySocket* notify, std::string_view text, int timeoutMs,
                          std::vector<std::string>* seen);

}  // namespace inetproxy::testing
