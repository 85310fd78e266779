// The length a response's first bytes declare, which lets a response known
// to be too long stay local from its first byte.
#include "fleet/response_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace inetproxy {
namespace {

TEST(ResponseHeadTest, ReadsTheDeclaredLengthOfAFinalResponseOnly) {
  struct Case {
    std::string bytes;
    std::int64_t declared;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\nbody", 268435456},
      {"HTTP/1.0 200 OK\r\ncontent-LENGTH:\t42 \r\nX: y\r\n\r\n", 42},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 5},
      // Unknown: no length, two lengths, a bad one, an interim head, a head
      // not yet whole, not HTTP at all.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n", -1},
      {"HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", -1},
      {"ICY 200 OK\r\nContent-Length: 9\r\n\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(DeclaredContentLength(c.bytes), c.declared);
  }
}

}  // namespace
}  // namespace inetproxy
