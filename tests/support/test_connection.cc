#include "tests/support/test_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/service_host.h"
#include "platform/testing/loopback.h"
#include "proxy/settings.h"
#include "proxy/signing_key.h"
#include "recording/recording_table.h"
#include "tests/support/proxy_process.h"

namespace inetproxy::testing {

namespace {

// The directory the test process was given, where each environment makes
// its own private one.
const std::string& BaseDirectory() {
  static const std::string base = [] {
    std::error_code error;
    std::filesystem::path path = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : path.string();
  }();
  return base;
}

}  // namespace

ConnectionEnvironment::ConnectionEnvironment() {
  std::string pattern = BaseDirectory() + "/proxy-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) directory = pattern;
  EXPECT_FALSE(directory.empty()) << "no private temporary directory";
  setenv("TMPDIR", directory.c_str(), 1);
  proxySettings = ProxySettings{};
  SetSigningKeyForTesting(TestSigningKey);
  EXPECT_EQ(CreateTableLock(), 1);
  running.store(1);
}

ConnectionEnvironment::~ConnectionEnvironment() {
  ClearRecordings();
  running.store(0);
  proxySettings = ProxySettings{};
  setenv("TMPDIR", BaseDirectory().c_str(), 1);
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
}

int ConnectionEnvironment::RecordingFileCount() const {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().rfind("QV2", 0) == 0) ++count;
  }
  return count;
}

TestConnection::TestConnection(ConnectionMode mode) {
  InitConnection(&connection, mode);
  platform::Socket proxySide = platform::NoSocket;
  EXPECT_TRUE(ConnectedPair(&proxySide, &client));
  connection.clientSocket = proxySide;
}

TestConnection::~TestConnection() {
  DestroyConnection(&connection);
  if (client != platform::NoSocket) platform::CloseHandle(client);
}

platform::Socket AttachServer(Connection* connection) {
  platform::Socket proxySide = platform::NoSocket;
  platform::Socket serverSide = platform::NoSocket;
  EXPECT_TRUE(ConnectedPair(&proxySide, &serverSide));
  connection->serverSocket = proxySide;
  return serverSide;
}

}  // namespace inetproxy::testing
