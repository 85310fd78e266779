#include "proxy/request_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "proxy/connection.h"

namespace inetproxy {
namespace {

int Find(const std::string& bytes, const char* needle) {
  return FindBytes(bytes.data(), needle, static_cast<int>(bytes.size()));
}

TEST(ReadPortTest, ReadsLikeAtoiModulo65536WithinItsBytes) {
  struct Case {
    std::string bytes;
    int n;  // -1: all of them
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"80", -1, 80},
      {"65535", -1, 65535},
      {"65536", -1, 0},
      {"70000", -1, 4464},
      {"-1", -1, 65535},
      {" +8080x", -1, 8080},
      {"\t\n\v\f\r 81", -1, 81},  // atoi's white space
      {"", -1, 0},
      {"x80", -1, 0},
      {"+", -1, 0},
      {"+-1", -1, 0},  // one sign only
      {"- 1", -1, 0},
      {"4294967377", -1, 81},  // 2^32 + 81: no overflow, still modulo 65536
      // 30 digits: the number modulo 65536.
      {"123456789012345678901234567890", -1, 2770},
      {"99999999999999999999", -1, 65535},
      {std::string{'8', '\0', '9'}, -1, 8},  // a zero byte ends the digits
      // The count bounds every step: white space, sign and digits.
      {"8081", 2, 80},
      {"8081", 0, 0},
      {"8081", -5, 0},
      {" 8", 1, 0},
      {"-8", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " / " + std::to_string(c.n));
    int n = c.n == -1 ? static_cast<int>(c.bytes.size()) : c.n;
    EXPECT_EQ(ReadPort(c.bytes.data(), n), c.expected);
  }
}

TEST(FindBytesTest, FindsTheFirstWholeOccurrenceInsideTheBytes) {
  struct Case {
    std::string bytes;
    const char* needle;
    int expected;
  };
  const Case cases[] = {
      {"abcabc", "bc", 1},
      {"abcabc", "abcabc", 0},
      {"abc", "abcd", -1},  // longer than the bytes
      {"xxab", "abc", -1},  // a matching start that would run past the end
      {"ab", "", 0},        // empty needle
      {"", "", -1},         // n = 0
      {"", "a", -1},
      {"Host", "host", -1},                     // case-sensitive
      {std::string("a\0b\r\n", 5), "\r\n", 3},  // zero bytes are ordinary bytes
      {"\r\r\n\r\n", "\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.bytes, c.needle), c.expected) << '"' << c.bytes << "\" / \"" << c.needle;
  }
  EXPECT_EQ(FindBytes("abc", "c", 2), -1) << "the count bounds the search";
  EXPECT_EQ(FindBytes("abc", "a", -1), -1);
}

TEST(ParseRequestLineTest, ReadsTargetAndKeepAliveOrRejects) {
  struct Case {
    std::string request;
    int result;
    const char* target;  // nullptr: no target
    int keepAlive;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.0", 1, nullptr, 0},  // no CR yet
      {"", 1, nullptr, 0},
      {"GET /a HTTP/1.0\r\n", 1, "/a", 0},
      {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1, "/a", 1},
      {"GET /a HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", 1, "/a", 0},
      {"GET /a HTTP/1.0\r\nConnection: Keep-Alive", 1, "/a", 0},  // line not ended
      {"GET /a HTTP/1.1\r\n", 1, "/a", 1},
      {"GET /a HTTP/1.2\r\n", 1, "/a", 1},
      {"GET /a HTTP/2\r\n", 1, "/a", 1},
      {"GET /a HTTP/1.10\r\n", 1, "/a", 1},
      {"GET /a HTTP/0.9\r\n", 1, "/a", 0},
      {"GET /a HTTP/0.9\r\nConnection: Keep-Alive\r\n", 1, "/a", 1},
      {"GET /a HTTP/1.1\r\nConnection: close\r\n", 1, "/a", 1},  // never cleared
      {std::string("GET /a HTTP/1.1\0x\r\n", 19), 1, "/a", 1},   // version ends at its zero
      {std::string("GET /a HTTP/1.\0\r\n", 17), 1, "/a", 0},
      {"GET /a HTTP/\xff\r\n", 1, "/a", 1},  // bytes compare unsigned
      {"GET  HTTP/1.1\r\n", 1, "", 1},       // empty target
      {"GET http://h/x HTTP/1.0\r\n", 1, "http://h/x", 0},
      {"GET /a\r\n", 0, nullptr, 0},  // no version
      {"GET /a FTP/1.0\r\n", 0, nullptr, 0},
      {"GET /a HTTP\r\n", 0, nullptr, 0},
      {"GET /a b HTTP/1.0\r\n", 0, nullptr, 0},      // version "b HTTP/1.0"
      {"GET\r\n", 0, nullptr, 0},                    // no blank at all
      {"GET /a\r\nX: HTTP/1.0\r\n", 0, nullptr, 0},  // second blank after CR
      {"GET\r\nA B C", 0, nullptr, 0},               // both blanks after CR
  };
  for (const Case& c : cases) {
    OwnedText target = CopyText("stale");
    int keepAlive = 7;
    int result =
        ParseRequestLine(c.request.data(), static_cast<int>(c.request.size()), &target, &keepAlive);
    SCOPED_TRACE(c.request);
    EXPECT_EQ(result, c.result);
    if (c.target == nullptr) {
      EXPECT_EQ(target, nullptr);
    } else {
      ASSERT_NE(target, nullptr);
      EXPECT_STREQ(target.get(), c.target);
    }
    EXPECT_EQ(keepAlive, c.keepAlive);
  }
}

TEST(ParseRequestLineTest, ReadsOnlyTheBytesItIsGiven) {
  std::string request = "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n";
  OwnedText target;
  int keepAlive = 0;
  EXPECT_EQ(ParseRequestLine(request.data(), 10, &target, &keepAlive), 1);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(ParseRequestLine(request.data(), 17, &target, &keepAlive), 1);
  EXPECT_STREQ(target.get(), "/a");
  EXPECT_EQ(keepAlive, 0);
}

TEST(UrlTest, SplitsAbsoluteTargetsIntoHostPortAndPath) {
  struct Case {
    const char* url;
    int result;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"http://h", 1, "h", 80, "/"},
      {"http://h:81/a/b?c", 1, "h", 81, "/a/b?c"},
      {"http://h:/", 1, "h", 0, "/"},
      {"http://h:80/", 1, "h", 80, "/"},
      {"://h/x", 1, "h", 80, "/x"},
      {"http://user:pass@h/", 1, "user", 0, "/"},     // the first ':' always splits
      {"http://user:8080@h/", 1, "user", 8080, "/"},  // port read from the password
      {"http://h:65537/", 1, "h", 1, "/"},            // modulo 65536
      {"http://h:-1/", 1, "h", 65535, "/"},
      {"http://h: +81x/", 1, "h", 81, "/"},       // atoi: blanks, a sign, digits
      {"http://h:4294967377/", 1, "h", 81, "/"},  // 2^32 + 81: no overflow, still modulo 65536
      {"http://h:99999999999999999999/", 1, "h", 65535, "/"},
      {"http://h/a#frag", 1, "h", 80, "/a#frag"},
      {"http://h:81", 1, "h", 81, "/"},
      {"http://[::1]:81/", 1, "[::1]", 81, "/"},  // the port follows the brackets
      {"http://[::1]/", 1, "[::1]", 80, "/"},
      {"/page?next=http://x", 1, "x", 80, "/"},
      {"/page", 0, nullptr, 80, nullptr},
      {"http:/h", 0, nullptr, 80, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OwnedText host;
    OwnedText path;
    std::uint16_t port = 1;
    EXPECT_EQ(SplitUrl(c.url, &host, &port, &path), c.result);
    EXPECT_EQ(IsAbsoluteUrl(c.url), c.result);
    EXPECT_EQ(port, c.port);
    std::uint16_t hostPort = 1;
    OwnedText hostOnly = HostFromUrl(c.url, &hostPort);
    EXPECT_EQ(hostPort, c.port);
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr);
      EXPECT_EQ(path, nullptr);
      EXPECT_EQ(hostOnly, nullptr);
    } else {
      ASSERT_NE(host, nullptr);
      ASSERT_NE(hostOnly, nullptr);
      EXPECT_STREQ(host.get(), c.host);
      EXPECT_STREQ(hostOnly.get(), c.host);
      EXPECT_STREQ(path.get(), c.path);
    }
  }
}

TEST(HeaderValueTest, TakesTheTextAfterTheFirstOccurrenceUpToTheCr) {
  struct Case {
    std::string bytes;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", "a"},
      {"GET / HTTP/1.0\r\nHost:  a \r\n\r\n", " a "},
      {"GET / HTTP/1.0\r\nHost: a:81\r\n\r\n", "a:81"},
      {"GET / HTTP/1.0\r\nX-Forwarded-Host: b\r\nHost: a\r\n\r\n", "b"},
      {"GET / HTTP/1.0\r\nhost: a\r\n\r\n", nullptr},
      {"GET / HTTP/1.0\r\nHost: a", nullptr},       // no CR after it yet
      {"GET /Host: x HTTP/1.0\r\n", "x HTTP/1.0"},  // found inside the request line
      {"GET / HTTP/1.0\r\nHost: \r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    OwnedText value = HeaderValue(c.bytes.data(), static_cast<int>(c.bytes.size()), "Host: ");
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value.get(), c.expected);
    }
  }
  std::string bytes = "A\r\nB: c\r\n";
  EXPECT_EQ(HeaderValue(bytes.data(), static_cast<int>(bytes.size()), "A\r\nB: "), nullptr)
      << "a name holding a CR has no value";
}

TEST(HasKeepAliveHeaderTest, NeedsTheExactLine) {
  struct Case {
    std::string bytes;
    int expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1},
      {"Connection: Keep-Alive\r\n", 1},
      {"Connection: keep-alive\r\n", 0},
      {"Connection:Keep-Alive\r\n", 0},
      {"Connection: Keep-Alive\n", 0},
      {"Connection: Keep-Alive", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasKeepAliveHeader(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected)
        << c.bytes;
  }
}

// A connection whose server queue holds the given bytes, freed at the end.
struct QueuedConnection {
  Connection connection;
  explicit QueuedConnection(const std::string& bytes) {
    InitConnection(&connection, Fetch);
    EXPECT_EQ(AppendToServer(&connection, bytes.data(), static_cast<int>(bytes.size())), 1);
  }
  ~QueuedConnection() { DestroyConnection(&connection); }
  std::string Queue() const {
    return std::string(connection.toServer.bytes,
                       static_cast<std::size_t>(connection.toServer.length));
  }
};

TEST(RewriteAbsoluteRequestTest, TurnsTheRequestLineIntoOriginForm) {
  struct Case {
    std::string request;
    const char* target;
    int result;
    std::string expected;
  };
  const Case cases[] = {
      {"GET http://h:81/a?b HTTP/1.0\r\nAccept: x\r\n\r\n", "http://h:81/a?b", 1,
       "GET /a?b HTTP/1.0\r\nHost: h:81\r\nAccept: x\r\n\r\n"},
      {"GET http://h HTTP/1.1\r\n\r\n", "http://h", 1, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"GET http://h:80/ HTTP/1.1\r\n\r\n", "http://h:80/", 1, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"GET http://h:0/ HTTP/1.1\r\n\r\n", "http://h:0/", 1, "GET / HTTP/1.1\r\nHost: h:0\r\n\r\n"},
      {"GET http://h:81/ HTTP/1.1\r\nHost: other\r\n\r\n", "http://h:81/", 1,
       "GET / HTTP/1.1\r\nHost: other\r\n\r\n"},
      // A Host field in any letter case names the host: no second one.
      {"GET http://h/ HTTP/1.1\r\nhost: other\r\n\r\n", "http://h/", 1,
       "GET / HTTP/1.1\r\nhost: other\r\n\r\n"},
      // One in the body, or a field that only ends in "Host", does not.
      {"POST http://h/p HTTP/1.0\r\nX-Forwarded-Host: f\r\nContent-Length: 9\r\n\r\n\r\nHost: x",
       "http://h/p", 1,
       "POST /p HTTP/1.0\r\nHost: h\r\nX-Forwarded-Host: f\r\nContent-Length: 9\r\n\r\n\r\nHost: "
       "x"},
      {"POST http://h/p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "http://h/p", 1,
       "POST /p HTTP/1.0\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"},
      // The first line cannot be split: sent on unchanged.
      {"GET http://h/\r\n\r\n", "http://h/", 1, "GET http://h/\r\n\r\n"},
      {"GET http://h/ HTTP/1.0", "http://h/", 1, "GET http://h/ HTTP/1.0"},
      // The target has no "://": nothing to split, 0 and unchanged.
      {"GET /a HTTP/1.0\r\n\r\n", "/a", 0, "GET /a HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    QueuedConnection queued(c.request);
    EXPECT_EQ(RewriteAbsoluteRequest(&queued.connection, c.target), c.result);
    EXPECT_EQ(queued.Queue(), c.expected);
    EXPECT_GE(queued.connection.toServer.capacity, queued.connection.toServer.length);
  }
}

TEST(RewriteAbsoluteRequestTest, LeavesAnEmptyQueueAlone) {
  Connection connection;
  InitConnection(&connection, Fetch);
  EXPECT_EQ(RewriteAbsoluteRequest(&connection, "http://h/"), 1);
  EXPECT_EQ(connection.toServer.bytes, nullptr);
  EXPECT_EQ(connection.toServer.length, 0);
  DestroyConnection(&connection);
}

void* RefuseMemory(void*, std::size_t) {
  return nullptr;
}

TEST(RewriteAbsoluteRequestTest, KeepsTheQueueIntactWhenNoMemoryCanBeHad) {
  const std::string request = "GET http://h:81/a?b HTTP/1.0\r\nAccept: x\r\n\r\n";
  QueuedConnection queued(request);
  char* before = queued.connection.toServer.bytes;
  queueReallocate = RefuseMemory;
  int result = RewriteAbsoluteRequest(&queued.connection, "http://h:81/a?b");
  queueReallocate = std::realloc;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(queued.connection.toServer.bytes, before);
  EXPECT_EQ(queued.Queue(), request);
  // A later try with memory succeeds on the same queue.
  EXPECT_EQ(RewriteAbsoluteRequest(&queued.connection, "http://h:81/a?b"), 1);
  EXPECT_EQ(queued.Queue(), "GET /a?b HTTP/1.0\r\nHost: h:81\r\nAccept: x\r\n\r\n");
}

}  // namespace
}  // namespace inetproxy
