// The Redis version the fleet reads from INFO before it publishes through
// a server.
#include "fleet/redis_connection.h"

#include <gtest/gtest.h>

#include <string>

namespace inetproxy {
namespace {

TEST(RedisVersionTest, ReadsTheServersVersionAndComparesMajorAndMinor) {
  struct Case {
    const char* info;
    bool enough;
    const char* version;
  };
  const Case cases[] = {
      {"# Server\r\nredis_version:7.0.15\r\nredis_git_sha1:0\r\n", true, "7.0.15"},
      {"# Server\r\nredis_version:6.2.0\r\n", true, "6.2.0"},
      {"# Server\r\nredis_version:6.10.1\r\n", true, "6.10.1"},
      {"redis_version:10.0.0", true, "10.0.0"},
      {"# Server\r\nredis_version:6.0.16\r\n", false, "6.0.16"},
      {"# Server\r\nredis_version:5.9.9\r\n", false, "5.9.9"},
      // Another field that ends with the same name is not the version.
      {"# Server\r\nmy_redis_version:9.9\r\nredis_version:6.0.1\r\n", false, "6.0.1"},
      {"# Server\r\nredis_version:seven\r\n", false, "seven"},
      {"# Server\r\nredis_version:7\r\n", false, "7"},
      {"# Server\r\nredis_mode:standalone\r\n", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string version = "left over";
    EXPECT_EQ(RedisVersionAtLeast(c.info, RedisMinimumMajor, RedisMinimumMinor, &version), c.enough)
        << c.info;
    EXPECT_EQ(version, c.version) << c.info;
  }
}

}  // namespace
}  // namespace inetproxy
