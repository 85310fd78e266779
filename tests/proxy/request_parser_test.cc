#include "proxy/request_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "proxy/connection.h"
#include "proxy/proxy_context.h"

namespace inetproxy {
namespace {

// The size is passed along with the data, so a zero byte inside the string does not end the
// search; only the needle ends at its zero.
int Find(const std::string& bytes, const char* needle) {
  return FindBytes(bytes.data(), needle, static_cast<int>(bytes.size()));
}

TEST(FindBytesTest, FindsTheFirstWholeOccurrenceInsideTheBytes) {
  struct Case {
    std::string bytes;
    const char* needle;
    int expected;
  };
  // In the last case the match at 0 fails on its third byte, and the search must take up again at
  // 1, not behind the bytes already compared, or it would miss the "\r\n\r\n" there.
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
  // The "c" stands at index 2, just outside a count of 2. A negative count is treated like an
  // empty range.
  EXPECT_EQ(FindBytes("abc", "c", 2), -1) << "the count bounds the search";
  EXPECT_EQ(FindBytes("abc", "a", -1), -1);
}

TEST(ParseRequestLineTest, ReadsTargetAndKeepAliveOrRejects) {
  struct Case {
    std::string request;
    // 1 covers two outcomes, told apart by the target: a line that has not ended yet (no target)
    // and a line that was read. 0 means that the line has ended and is refused.
    int result;
    const char* target;  // nullptr: no target
    int keepAlive;
  };
  // The keep-alive results fit a comparison of the version as text with "HTTP/1.1", not as
  // numbers: "HTTP/1.10" and "HTTP/2" sort at or above it and give 1, while "HTTP/1." and
  // "HTTP/0.9" sort below and give 0 unless the exact Keep-Alive line follows.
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
    // Both outputs start with values that no case expects, so a path that returns without setting
    // them shows up: the target has to be cleared and keepAlive set to 0 even when the line is
    // unfinished or refused.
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
  // Ten bytes end at "GET /a HTT", before any CR, so there is no target yet. Seventeen bytes end
  // just behind the first CRLF (15 + 2); the Keep-Alive line comes right after, and keepAlive
  // would turn 1 if the function read past its count.
  EXPECT_EQ(ParseRequestLine(request.data(), 10, &target, &keepAlive), 1);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(ParseRequestLine(request.data(), 17, &target, &keepAlive), 1);
  EXPECT_STREQ(target.get(), "/a");
  EXPECT_EQ(keepAlive, 0);
}

TEST(HeaderValueTest, TakesTheTextAfterTheFirstOccurrenceUpToTheCr) {
  struct Case {
    std::string bytes;
    const char* expected;  // nullptr: none
  };
  // The name is matched as plain bytes, not as a field at the start of a line. That is why "Host:
  // " is found inside "X-Forwarded-Host: b" before the real Host line, and even in the request
  // target. Blanks beyond the one in the name stay in the value.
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
  // The name is found at 0 and a CR does follow the value at 7, yet none is expected: the CR
  // inside the name, at 1, comes before the value begins at 6.
  std::string bytes = "A\r\nB: c\r\n";
  EXPECT_EQ(HeaderValue(bytes.data(), static_cast<int>(bytes.size()), "A\r\nB: "), nullptr)
      << "a name holding a CR has no value";
}

TEST(HasKeepAliveHeaderTest, NeedsTheExactLine) {
  struct Case {
    std::string bytes;
    int expected;
  };
  // Letter case, the single blank and the CRLF all have to match, so a line still lacking its CRLF
  // does not count yet.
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
  ProxyContext context;
  Connection connection;
  explicit QueuedConnection(const std::string& bytes) {
    InitConnection(&connection, Fetch, &context);
    EXPECT_EQ(AppendToServer(&connection, bytes.data(), static_cast<int>(bytes.size())), 1);
  }
  ~QueuedConnection() { DestroyConnection(&connection); }
  std::string Queue() const {
    return std::string(connection.toServer.bytes,
                       static_cast<std::size_t>(connection.toServer.length));
  }
};

TEST(RewriteRequestHeadTest, ReplacesTargetAndHostAndAddsVia) {
  struct Case {
    std::string request;
    int headLength;  // -1: up to and with the first empty line
    // A null pointer in this field or the next two switches that change off: the target stays as
    // sent, the Host lines stay, or no Via line is added.
    const char* originTarget;
    const char* host;
    const char* via;
    std::string expected;
  };
  // The new Host line goes directly behind the request line and Via behind the last field. A
  // rewrite can lengthen the queue: in the first case the target shrinks from 15 to 4 bytes, but
  // the Host line adds 12, so 43 bytes become 44. In the POST case the 9-byte body is "\r\nHost:
  // x", which would lose its Host text if the rewrite ran beyond the head.
  const Case cases[] = {
      {"GET http://h:81/a?b HTTP/1.0\r\nAccept: x\r\n\r\n", -1, "/a?b", "h:81", nullptr,
       "GET /a?b HTTP/1.0\r\nHost: h:81\r\nAccept: x\r\n\r\n"},
      {"GET http://h HTTP/1.1\r\n\r\n", -1, "/", "h", nullptr, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      // The client's Host lines, in any letter case, give way to the
      // target's authority.
      {"GET http://h:81/ HTTP/1.1\r\nHost: other\r\nA: 1\r\nhOST:  x\r\n\r\n", -1, "/", "h:81",
       nullptr, "GET / HTTP/1.1\r\nHost: h:81\r\nA: 1\r\n\r\n"},
      // Towards an upstream proxy the target stays as sent.
      {"GET http://h/ HTTP/1.1\r\nHost: other\r\n\r\n", -1, nullptr, "h", "1.1 p:8080",
       "GET http://h/ HTTP/1.1\r\nHost: h\r\nVia: 1.1 p:8080\r\n\r\n"},
      // A field that only begins or ends like Host stays; so does a Host
      // line when no new one is given.
      {"GET /p HTTP/1.1\r\nHost: o\r\nHostname: n\r\nX-Forwarded-Host: f\r\n\r\n", -1, nullptr,
       nullptr, "1.1 p:1",
       "GET /p HTTP/1.1\r\nHost: o\r\nHostname: n\r\nX-Forwarded-Host: f\r\nVia: 1.1 p:1\r\n\r\n"},
      // Via goes after the client's own Via lines, as a member appended.
      {"GET /p HTTP/1.1\r\nVia: 1.0 a\r\nHost: o\r\n\r\n", -1, nullptr, nullptr, "1.1 p:1",
       "GET /p HTTP/1.1\r\nVia: 1.0 a\r\nHost: o\r\nVia: 1.1 p:1\r\n\r\n"},
      // The body and a request behind it stay as they are.
      {"POST http://h/p HTTP/1.1\r\nContent-Length: 9\r\n\r\n\r\nHost: xGET /n HTTP/1.1\r\n\r\n",
       -1, "/p", "h", nullptr,
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n\r\nHost: xGET /n "
       "HTTP/1.1\r\n\r\n"},
      // No head to rewrite: unchanged.
      {"GET http://h/ HTTP/1.0", 22, "/", "h", "1.1 p:1", "GET http://h/ HTTP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    QueuedConnection queued(c.request);
    // The case without an empty line has to give its length itself: find would return npos, and
    // adding 4 to that wraps around to 3.
    int headLength =
        c.headLength >= 0 ? c.headLength : static_cast<int>(c.request.find("\r\n\r\n") + 4);
    EXPECT_EQ(RewriteRequestHead(&queued.connection, headLength, c.originTarget, c.host, c.via), 1);
    EXPECT_EQ(queued.Queue(), c.expected);
    // The recorded capacity has to keep up with a queue that has grown, since later appends may
    // rely on it.
    EXPECT_GE(queued.connection.toServer.capacity, queued.connection.toServer.length);
  }
}

TEST(RewriteRequestHeadTest, LeavesAnEmptyQueueAlone) {
  ProxyContext context;
  Connection connection;
  InitConnection(&connection, Fetch, &context);
  EXPECT_EQ(RewriteRequestHead(&connection, 0, "/", "h", "1.1 p:1"), 1);
  EXPECT_EQ(connection.toServer.bytes, nullptr);
  EXPECT_EQ(connection.toServer.length, 0);
  DestroyConnection(&connection);
}

// Stands in for realloc when memory runs out: it returns null and leaves the old block untouched,
// as realloc does on failure.
void* RefuseMemory(void*, std::size_t) {
  return nullptr;
}

TEST(RewriteRequestHeadTest, KeepsTheQueueIntactWhenNoMemoryCanBeHad) {
  const std::string request = "GET http://h:81/a?b HTTP/1.0\r\nAccept: x\r\n\r\n";
  QueuedConnection queued(request);
  char* before = queued.connection.toServer.bytes;
  int headLength = static_cast<int>(request.size());
  queued.connection.toServer.reallocate = RefuseMemory;
  int result = RewriteRequestHead(&queued.connection, headLength, "/a?b", "h:81", nullptr);
  queued.connection.toServer.reallocate = std::realloc;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(queued.connection.toServer.bytes, before);
  EXPECT_EQ(queued.Queue(), request);
  // A later try with memory succeeds on the same queue.
  EXPECT_EQ(RewriteRequestHead(&queued.connection, headLength, "/a?b", "h:81", nullptr), 1);
  EXPECT_EQ(queued.Queue(), "GET /a?b HTTP/1.0\r\nHost: h:81\r\nAccept: x\r\n\r\n");
}

TEST(ScreenRequestHeadTest, AnswersAsSoonAsAHeadCanNeverBeRead) {
  struct Case {
    const char* name;
    std::string bytes;
    HeadScreen verdict;
  };
  // Has no blank behind the target and no line end, so the verdict must come from the length
  // alone, while the line is still open.
  const std::string longTarget = "GET /" + std::string(RequestLineLimit, 'a');
  // Exactly FieldLineLimit bytes without the CRLF: 3 for "X: " and the rest in the value. The line
  // end does not count towards the limit.
  const std::string field = "X: " + std::string(FieldLineLimit - 3, 'v') + "\r\n";
  std::string manyFields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < FieldLineCountLimit; ++i) manyFields += "A: b\r\n";
  // Built from field lines that are each within the line limit, so that the line length is not
  // what gets this head refused.
  std::string bigHead = "GET / HTTP/1.1\r\n";
  while (bigHead.size() < static_cast<std::size_t>(RequestHeadLimit)) bigHead += field;
  // Incomplete is right only while more bytes could still make the head valid: "GET /a HT" may
  // become HTTP, but "XTTP" cannot, even with its line open. The target at the limit is exact: 5
  // bytes of "GET /", RequestLineLimit - 14 letters and 9 of " HTTP/1.1". An overlong line without
  // a blank is a bad request, as no target has begun. Screening is stricter than ParseRequestLine,
  // which takes HTTP/1.10 and HTTP/0.9.
  const Case cases[] = {
      {"complete", "GET / HTTP/1.1\r\nHost: h\r\n\r\nrest", HeadScreen::Complete},
      {"nothing yet", "", HeadScreen::Incomplete},
      {"half a line", "GET /a HT", HeadScreen::Incomplete},
      {"a CR at the end", "GET / HTTP/1.1\r", HeadScreen::Incomplete},
      {"fields so far", "GET / HTTP/1.1\r\nHost: h\r\n", HeadScreen::Incomplete},
      {"LF line ends", "GET / HTTP/1.1\nHost: h\n", HeadScreen::BadRequest},
      {"LF after the fields", "GET / HTTP/1.1\r\nHost: h\n", HeadScreen::BadRequest},
      {"bare CR", "GET /a\rb HTTP/1.1\r\n", HeadScreen::BadRequest},
      {"NUL", std::string("GET /\0 HTTP/1.1", 15), HeadScreen::BadRequest},
      {"two blanks after the method", "GET  /", HeadScreen::BadRequest},
      {"two blanks before the version", "GET /  HTTP/1.1\r\n", HeadScreen::BadRequest},
      {"no version", "GET /\r\n\r\n", HeadScreen::BadRequest},
      {"not HTTP", "GET / XTTP/1.1", HeadScreen::BadRequest},
      {"a blank at the end", "GET / HTTP/1.1 \r\n", HeadScreen::BadRequest},
      {"method not a token", "GE(T / HTTP/1.1\r\n", HeadScreen::BadRequest},
      {"control in target", "GET /\x01 HTTP/1.1\r\n", HeadScreen::BadRequest},
      {"two-digit minor", "GET / HTTP/1.10\r\n\r\n", HeadScreen::BadRequest},
      {"version 9.9", "GET / HTTP/9.9\r\n\r\n", HeadScreen::VersionNotSupported},
      {"version 2.0", "GET / HTTP/2.0\r\n", HeadScreen::VersionNotSupported},
      {"version 0.9", "GET / HTTP/0.9\r\n", HeadScreen::VersionNotSupported},
      {"version 1.0", "GET / HTTP/1.0\r\n\r\n", HeadScreen::Complete},
      {"target over the limit", longTarget, HeadScreen::UriTooLong},
      {"target at the limit", "GET /" + std::string(RequestLineLimit - 14, 'a') + " HTTP/1.1\r\n",
       HeadScreen::Incomplete},
      {"a line without a blank", std::string(RequestLineLimit + 1, 'G'), HeadScreen::BadRequest},
      {"a field line over the limit", "GET / HTTP/1.1\r\nX: " + std::string(FieldLineLimit, 'v'),
       HeadScreen::FieldsTooLarge},
      {"a field line at the limit", "GET / HTTP/1.1\r\n" + field, HeadScreen::Incomplete},
      {"fields at the limit", manyFields + "\r\n", HeadScreen::Complete},
      {"one field more", manyFields + "A: b\r\n", HeadScreen::FieldsTooLarge},
      {"a head over the limit", bigHead, HeadScreen::FieldsTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadCheck check = ScreenRequestHead(c.bytes.data(), static_cast<int>(c.bytes.size()));
    // Compared as ints so that a mismatch prints as plain numbers.
    EXPECT_EQ(static_cast<int>(check.verdict), static_cast<int>(c.verdict));
    // The length is checked for a complete head only, and counts its empty line but nothing behind
    // it: 16 + 9 + 2 = 27 in the first case, without "rest".
    if (c.verdict == HeadScreen::Complete) {
      EXPECT_EQ(check.length, static_cast<int>(c.bytes.find("\r\n\r\n") + 4));
    }
  }
}

TEST(ViaNamesTest, FindsThePseudonymAsAnyMembersReceiver) {
  struct Case {
    std::string block;
    bool expected;
  };
  // Members are separated by commas and may be spread over several Via lines. In each, the second
  // word is compared as a whole and without regard to letter case, so "me:80801" and "me" do not
  // match, and a comment behind it does not matter. The blocks end without a CRLF, so the last
  // line must also be read up to the end of the bytes.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nVia: 1.1 me:8080", true},
      {"GET / HTTP/1.1\r\nVia: 1.0 a, HTTP/1.1 ME:8080 (internet-proxy)", true},
      {"GET / HTTP/1.1\r\nVia: 1.0 a\r\nvia: 1.1 b, 1.1 me:8080", true},
      {"GET / HTTP/1.1\r\nVia: 1.1 me:80801", false},
      {"GET / HTTP/1.1\r\nVia: 1.1 me", false},
      {"GET / HTTP/1.1\r\nVia: me:8080", false},  // a protocol, not the receiver
      {"GET / HTTP/1.1\r\nX-Via: 1.1 me:8080", false},
      {"GET / HTTP/1.1\r\nHost: me:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(ViaNames(c.block.data(), static_cast<int>(c.block.size()), "me:8080"), c.expected);
  }
}

}  // namespace
}  // namespace inetproxy
