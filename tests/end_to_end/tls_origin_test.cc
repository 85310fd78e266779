// The TLS origins the https tests fetch from, checked with curl alone before
// any proxy meets them: the good origin serves its files byte for byte over
// HTTP/1.1 on one kept-alive connection to a client that trusts the test CA,
// and to no client that does not; the expired and the wrong-name origins
// fail curl's verification for their own reasons; the origins and their
// directory are gone with the record.
#include "tests/support/tls_origin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/loopback.h"
#include "platform/testing/process_runner.h"
#include "tests/support/end_to_end.h"

namespace inetproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// curl's exit code when the peer's certificate does not verify.
constexpr int CurlPeerFailedVerification = 60;

struct DirectCurl {
  int exitCode = -1;
  std::string body;    // every body, one after another
  std::string errors;  // its standard error, with -v the connection's story
};

// curl straight to the URLs (no proxy, whatever the environment says), over
// HTTP/1.1, bounded in time.
DirectCurl CurlDirect(const std::vector<std::string>& urls, const std::string& caFile,
                      const std::string& bodyPath) {
  std::vector<std::string> arguments = {"-s",         "-S", "-v",        "--http1.1",
                                        "--max-time", "20", "--noproxy", "*"};
  if (!caFile.empty()) {
    arguments.push_back("--cacert");
    arguments.push_back(caFile);
  }
  for (const std::string& url : urls) {
    arguments.push_back(url);
    arguments.push_back("-o");
    arguments.push_back(bodyPath + "." + std::to_string(&url - urls.data()));
  }
  DirectCurl result;
  ChildProcess* curl = StartChild("/usr/bin/curl", arguments,
                                  {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "CURL_HOME"});
  if (curl == nullptr) return result;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ReadChildOutput(curl, &result.errors, 50) >= 0 && Clock::now() < deadline) {
  }
  result.exitCode = WaitChild(curl, 5000);
  DestroyChild(curl);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    result.body += ReadWholeFile(bodyPath + "." + std::to_string(i));
  }
  return result;
}

// Every byte value, in an order that no text or framing step keeps intact
// by chance, over several TLS records.
std::string BinaryBytes(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

class TlsOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origins.AddFile("/small.txt", "hello over tls\n"));
    ASSERT_TRUE(origins.AddFile("/deep/binary", binary));
  }
  std::string BodyPath() const { return origins.directory + "/received"; }

  TlsOrigins origins;
  const std::string binary = BinaryBytes(300 * 1024 + 17);
};

TEST_F(TlsOriginTest, TheGoodOriginServesExactBytesOnOneKeptAliveConnectionToItsCaOnly) {
  ASSERT_TRUE(origins.Start(TlsOriginKind::Good)) << origins.Output();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    DirectCurl fetched = CurlDirect({origins.Url(TlsOriginKind::Good, "/small.txt", host),
                                     origins.Url(TlsOriginKind::Good, "/deep/binary", host)},
                                    origins.CaFile(), BodyPath());
    ASSERT_EQ(fetched.exitCode, 0) << host << "\n" << fetched.errors;
    EXPECT_TRUE(fetched.body == "hello over tls\n" + binary) << host;
    EXPECT_NE(fetched.errors.find("< HTTP/1.1 200 OK"), std::string::npos) << fetched.errors;
    EXPECT_NE(fetched.errors.find("Re-using existing connection"), std::string::npos)
        << fetched.errors;
  }
  // The system's trust store knows nothing of the test CA.
  DirectCurl untrusted =
      CurlDirect({origins.Url(TlsOriginKind::Good, "/small.txt")}, "", BodyPath());
  EXPECT_EQ(untrusted.exitCode, CurlPeerFailedVerification) << untrusted.errors;
  EXPECT_EQ(std::filesystem::status(origins.CaKeyFile()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(TlsOriginTest, TheBadOriginsFailVerificationEachForItsOwnReason) {
  struct Case {
    TlsOriginKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {TlsOriginKind::Expired, "certificate has expired"},
      {TlsOriginKind::WrongName, "no alternative certificate subject name matches"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(origins.Start(c.kind)) << origins.Output();
    DirectCurl fetched =
        CurlDirect({origins.Url(c.kind, "/small.txt")}, origins.CaFile(), BodyPath());
    EXPECT_EQ(fetched.exitCode, CurlPeerFailedVerification) << fetched.errors;
    EXPECT_NE(fetched.errors.find(c.reason), std::string::npos) << fetched.errors;
    EXPECT_EQ(fetched.body, "");
  }
}

TEST(TlsOriginsTest, OriginsAndTheirDirectoryGoWithTheRecord) {
  std::uint16_t port = 0;
  std::string directory;
  {
    TlsOrigins origins;
    ASSERT_TRUE(origins.Start(TlsOriginKind::Good)) << origins.Output();
    ASSERT_TRUE(origins.Start(TlsOriginKind::Good));  // the one already running
    port = origins.Port(TlsOriginKind::Good);
    directory = origins.directory;
    ASSERT_TRUE(WaitForLoopbackPort(port, 1000));
  }
  Socket socket = ConnectLoopback(port);
  if (socket != NoSocket) platform::CloseHandle(socket);
  EXPECT_EQ(socket, NoSocket);
  EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace
}  // namespace inetproxy
