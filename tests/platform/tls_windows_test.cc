// The Windows build has no TLS yet: every factory says so, and the
// failures' texts are there all the same.
#include <gtest/gtest.h>

#include <string>

#include "platform/tls.h"

namespace inetproxy {
namespace {

using platform::TlsFailure;

TEST(WindowsTls, EveryFactoryFailsAsNotAvailable) {
  EXPECT_FALSE(platform::TlsAvailable());
  std::string error;
  EXPECT_EQ(platform::TlsClientConfig::Create("", &error), nullptr);
  EXPECT_EQ(error, "not available on this system");
  error.clear();
  EXPECT_EQ(platform::TlsServerConfig::Create(&error), nullptr);
  EXPECT_EQ(error, "not available on this system");
  error.clear();
  EXPECT_EQ(platform::CertificateAuthority::Generate("Root", 0, &error), nullptr);
  EXPECT_EQ(error, "not available on this system");
  error.clear();
  EXPECT_EQ(platform::CertificateAuthority::FromPem("", "", &error), nullptr);
  EXPECT_EQ(error, "not available on this system");
  EXPECT_STREQ(platform::TlsFailureText(TlsFailure::Expired), "certificate expired");
}

}  // namespace
}  // namespace inetproxy
