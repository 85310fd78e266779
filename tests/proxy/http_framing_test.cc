/*
 * Checks HTTP/1.x framing: where a header block ends, how its fields and list members are read,
 * what a request or response head says about its body, and where that body stops in a byte stream.
 * The head tests run tables of literal blocks through the parsers, which report positions as spans
 * into the caller's bytes, so the helpers below turn spans back into strings for comparison. The
 * body tests go through one helper that feeds a message in many different piecings and expects the
 * same byte count and outcome from each. State passes from call to call only through the search
 * and tracker objects, so a walk or a body begins with a new one.
 */
#include "proxy/http_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace inetproxy {
namespace {

// The calls under test take a pointer with an int count, so the narrowing happens here. The bytes
// may include NULs, which is why the count comes from the string and not from a terminator.
int Size(const std::string& bytes) {
  return static_cast<int>(bytes.size());
}

// The span is an offset and length into the block it was parsed from, so it must be paired with
// that same block. A start beyond the end makes substr throw, whereas a length that is too long is
// silently clipped to the rest of the block.
std::string Text(const std::string& bytes, TextSpan span) {
  return bytes.substr(static_cast<std::size_t>(span.start), static_cast<std::size_t>(span.length));
}

// Every value of the field, in order.
std::vector<std::string> FieldValues(const std::string& block, const char* name) {
  std::vector<std::string> values;
  // A default-constructed search starts at the top of the block; the loop hands the same object
  // back so that each call resumes after the previous match.
  FieldSearch search;
  TextSpan value;
  while (NextFieldValue(block.data(), Size(block), name, &search, &value)) {
    values.push_back(Text(block, value));
  }
  return values;
}

// The same walk as FieldValues, but yielding the comma-separated members of the values instead of
// whole lines, so a field repeated on several lines reads as one list.
std::vector<std::string> ListMembers(const std::string& block, const char* name) {
  std::vector<std::string> members;
  ListSearch search;
  TextSpan member;
  while (NextListMember(block.data(), Size(block), name, &search, &member)) {
    members.push_back(Text(block, member));
  }
  return members;
}

TEST(FramingHeaderBlockTest, EndsAtTheFirstCrlfCrlfElseAtTheFirstCrCr) {
  struct Case {
    std::string bytes;
    // Counts the bytes before the separator, or is -1 when no end was found; the separator's own
    // size is then 0.
    int length;
    int separatorLength;
  };
  // The expected length is the offset at which the separator starts. "GET / HTTP/1.1" is 14 bytes,
  // its CRLF 2 and "Host: a" 7, so the block is 23 long and the body begins at 23 + 4 = 27. In
  // "A\r\n\r\r" the CRCR starts at offset 3, so the block keeps its own trailing CRLF.
  const Case cases[] = {
      {"", -1, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", -1, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", -1, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody\r\n\r\n", 23, 4},
      {"HTTP/1.0 200 OK\r\rbody", 15, 2},
      {"A\r\rB\r\n\r\n", 4, 4},  // a CRLFCRLF anywhere wins over an earlier CRCR
      {"A\r\n\r\r", 3, 2},
      {"\r\n\r\n", 0, 4},
      {"\r\r\n\r\n", 1, 4},
      {"\n\n", -1, 0},  // bare LFs end nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeaderBlockEnd end = FindHeaderBlockEnd(c.bytes.data(), Size(c.bytes));
    EXPECT_EQ(end.length, c.length);
    EXPECT_EQ(end.separatorLength, c.separatorLength);
  }
  // The literal holds five bytes, but a count of 4 hides the last LF. Reading past the count would
  // find an end at offset 1 instead of none.
  EXPECT_EQ(FindHeaderBlockEnd("a\r\n\r\n", 4).length, -1) << "the count bounds the search";
  EXPECT_EQ(FindHeaderBlockEnd("\r\n\r\n", -1).length, -1);
}

TEST(FramingFieldTest, FindsEveryLineOfAWholeNameIgnoringCase) {
  struct Case {
    std::string block;
    const char* name;
    // The values expected in block order. An empty list means that no line matched, while a list
    // holding "" means that a line matched with nothing after its colon.
    std::vector<std::string> values;
  };
  // Spaces and tabs around a value are dropped: "accept:  b \t" yields "b". A name has to match
  // from the start of its line up to the colon, so neither X-Forwarded-Host nor Hostname counts as
  // Host.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX-Forwarded-Host: b\r\nHost: a", "Host", {"a"}},
      {"GET / HTTP/1.1\r\nX-Forwarded-Host: b", "Host", {}},
      {"GET / HTTP/1.1\r\nHostname: b", "Host", {}},
      {"GET / HTTP/1.1\r\nhost: a", "Host", {"a"}},
      {"GET / HTTP/1.1\r\nHOST:a", "host", {"a"}},
      {"GET / HTTP/1.1\r\nHost : a", "Host", {}},  // not immediately followed by ':'
      {"GET / HTTP/1.1\r\n Host: a", "Host", {}},  // the line must begin with the name
      {"Host: a\r\nOther: b", "Host", {}},         // the start line is no field line
      {"GET / HTTP/1.1\r\nHost: a\r\n", "Host", {"a"}},
      {"GET / HTTP/1.1\r\nAccept: a\r\nOther: x\r\naccept:  b \t\r\nACCEPT:",
       "Accept",
       {"a", "b", ""}},
      // Lines end at CRLF only: a bare LF or CR stays inside the value.
      {"GET / HTTP/1.1\r\nA: x\nHost: y", "Host", {}},
      {"GET / HTTP/1.1\r\nA: x\nHost: y\r\nB: z\rw", "A", {"x\nHost: y"}},
      {"GET / HTTP/1.1\r\nA: x\nHost: y\r\nB: z\rw", "B", {"z\rw"}},
      {"", "Host", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block + " / " + c.name);
    EXPECT_EQ(FieldValues(c.block, c.name), c.values);
  }
}

TEST(FramingFieldTest, WalksListMembersAcrossLines) {
  // The second connection line has empty members around its one real one, and the last line has no
  // value at all; neither adds an entry. The X line also says close but belongs to another field,
  // so close must appear once.
  std::string block =
      "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nX: close\r\nconnection:,, "
      "close ,\t\r\nConnection:";
  EXPECT_EQ(ListMembers(block, "Connection"),
            (std::vector<std::string>{"keep-alive", "Upgrade", "close"}));

  struct Case {
    const char* value;
    bool hasClose;
  };
  // Members compare as a whole and without regard to case. The quotes are part of the member, so a
  // quoted close is a different word.
  const Case cases[] = {
      {"CLOSE", true}, {"Upgrade,close", true}, {"closed", false}, {"\"close\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string head = std::string("GET / HTTP/1.1\r\nConnection: ") + c.value;
    EXPECT_EQ(HasListMember(head.data(), Size(head), "Connection", "close"), c.hasClose) << c.value;
  }
}

TEST(FramingRequestHeadTest, ReadsTheRequestLineInPlace) {
  std::string block = "DELETE /x?y=1 HTTP/1.1\r\nHost: a";
  RequestHead head = ParseRequestHead(block.data(), Size(block));
  EXPECT_EQ(head.verdict, RequestVerdict::Framed);
  EXPECT_EQ(Text(block, head.method), "DELETE");
  EXPECT_EQ(Text(block, head.target), "/x?y=1");
  EXPECT_EQ(head.versionMajor, 1);
  EXPECT_EQ(head.versionMinor, 1);

  // Assigning a new block makes the spans of the earlier head meaningless, so the head is parsed
  // again before Text is used. A request line without a version gets its own verdict and reads as
  // version 0.9, even with a field line after it.
  block = "GET /old\r\nHost: a";
  head = ParseRequestHead(block.data(), Size(block));
  EXPECT_EQ(head.verdict, RequestVerdict::Http09);
  EXPECT_EQ(Text(block, head.method), "GET");
  EXPECT_EQ(Text(block, head.target), "/old");
  EXPECT_EQ(head.versionMajor, 0);
  EXPECT_EQ(head.versionMinor, 9);
}

TEST(FramingRequestHeadTest, FramesTheBodyAndTheConnection) {
  // This is 2^63 - 1, the largest length that the signed 64-bit field can hold; the table of
  // refusals has the number one above it.
  constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string block;
    BodyKind body;
    // Carries a meaning for a Fixed body only; the None and Chunked rows expect 0.
    std::int64_t length;
    bool persistent;
    bool expectContinue;
  };
  const std::string get = "GET / HTTP/1.1\r\n";
  const std::string post = "POST / HTTP/1.1\r\n";
  // Version 1.1 persists unless close is listed, and 1.0 persists only when keep-alive is; where
  // both appear, close wins. Repeated lengths are compared as numbers, so "5 , 5" and "005" agree
  // on 5. For a transfer encoding the last coding across the lines decides, so gzip on one line
  // and CHUNKED on the next is Chunked.
  const Case cases[] = {
      {get + "Host: a", BodyKind::None, 0, true, false},
      {get + "Host: a\r\n", BodyKind::None, 0, true, false},  // block ended by "\r\r"
      {get + "Connection: Close", BodyKind::None, 0, false, false},
      {get + "Connection: Upgrade\r\nConnection: x, close", BodyKind::None, 0, false, false},
      {"GET / HTTP/1.0", BodyKind::None, 0, false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive", BodyKind::None, 0, true, false},
      {"GET / HTTP/1.0\r\nconnection: KEEP-ALIVE", BodyKind::None, 0, true, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive, close", BodyKind::None, 0, false, false},
      {"GET / HTTP/2.0", BodyKind::None, 0, true, false},
      {post + "Content-Length: 5", BodyKind::Fixed, 5, true, false},
      {post + "Content-Length: 5 , 5\r\ncontent-length: 005", BodyKind::Fixed, 5, true, false},
      {post + "Content-Length: 9223372036854775807", BodyKind::Fixed, Largest, true, false},
      {post + "Transfer-Encoding: gzip, chunked", BodyKind::Chunked, 0, true, false},
      {post + "Transfer-Encoding: gzip\r\ntransfer-encoding: CHUNKED", BodyKind::Chunked, 0, true,
       false},
      {"PUT / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1", BodyKind::Fixed, 1, true,
       true},
      {"PUT / HTTP/1.1\r\nExpect: 100-continued", BodyKind::None, 0, true, false},
      {post + "X-Content-Length: x\r\nX-Transfer-Encoding: gzip", BodyKind::None, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    RequestHead head = ParseRequestHead(c.block.data(), Size(c.block));
    EXPECT_EQ(head.verdict, RequestVerdict::Framed);
    EXPECT_EQ(head.refusal, RequestRefusal::None);
    EXPECT_EQ(head.body, c.body);
    EXPECT_EQ(head.contentLength, c.length);
    EXPECT_EQ(head.persistent, c.persistent);
    EXPECT_EQ(head.expectContinue, c.expectContinue);
  }
}

TEST(FramingRequestHeadTest, RefusesWith400) {
  using enum RequestRefusal;
  struct Case {
    // Blocks with a NUL inside are built with an explicit count, because construction from a plain
    // literal would stop at the NUL and drop the very byte being tested.
    std::string block;
    RequestRefusal refusal;
  };
  const std::string get = "GET / HTTP/1.1\r\n";
  const std::string post = "POST / HTTP/1.1\r\n";
  // Several rows have more than one fault and so pin the order of the checks: NUL bytes, then bare
  // line ends, then the request line. A length beside a transfer encoding is refused before the
  // length is read, hence "Content-Length: x" there is not reported as invalid. A folded line
  // starts with a space and is reported as SpaceBeforeColon. Unlike in Connection, an empty member
  // in Content-Length is an error, as in "5,".
  const Case cases[] = {
      {std::string("GET /ec\0ho HTTP/1.1", 19), NulByte},
      {std::string("\0GET / HTTP/1.1", 15), NulByte},
      {get + std::string("A: b\0", 5), NulByte},
      {std::string("GET / HTTP/1.1\r\nA: b\r\0", 22), NulByte},  // checked first
      {"GET / HTTP/1.1\nHost: a", BareLineEnd},
      {get + "Host: a\nX: y", BareLineEnd},
      {get + "Host: a\rX: y", BareLineEnd},
      {get + "Host: a\r", BareLineEnd},
      {"\nGET / HTTP/1.1", BareLineEnd},
      {get + "A: b\n\r\nC: d", BareLineEnd},
      {"", MalformedRequestLine},
      {"GET", MalformedRequestLine},
      {" GET / HTTP/1.1", MalformedRequestLine},
      {"GET  / HTTP/1.1", MalformedRequestLine},  // empty target
      {"GET / FTP/1.1", MalformedRequestLine},
      {"GET / HTTP/1.1 ", MalformedRequestLine},
      {"GET / HTTP/11", MalformedRequestLine},
      {"GET / http/1.1", MalformedRequestLine},
      {"G@T / HTTP/1.1", MalformedRequestLine},
      {"GET /a b HTTP/1.1", MalformedRequestLine},
      {get + "Host a", LineWithoutColon},
      {get + "Host: a\r\n\r\nB: c", LineWithoutColon},
      {get + "Host : a", SpaceBeforeColon},
      {post + "Content-Length\t: 5", SpaceBeforeColon},
      {get + "A: b\r\n folded: c", SpaceBeforeColon},
      {post + "Content-Length: 5\r\nTransfer-Encoding: chunked", LengthWithTransferEncoding},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: x", LengthWithTransferEncoding},
      {post + "Transfer-Encoding: chunked, gzip", TransferCodingNotChunked},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", TransferCodingNotChunked},
      {post + "Transfer-Encoding:", TransferCodingNotChunked},
      {post + "Transfer-Encoding: chunked;x=1", TransferCodingNotChunked},
      {post + "Content-Length: 5, 6", DifferingContentLength},
      {post + "Content-Length: 5\r\nContent-Length: 6", DifferingContentLength},
      {post + "Content-Length: abc", InvalidContentLength},
      {post + "Content-Length: -1", InvalidContentLength},
      {post + "Content-Length: +5", InvalidContentLength},
      {post + "Content-Length:", InvalidContentLength},
      {post + "Content-Length: 5,", InvalidContentLength},
      {post + "Content-Length: 1 2", InvalidContentLength},
      {post + "Content-Length: 0x5", InvalidContentLength},
      {post + "Content-Length: 9223372036854775808", InvalidContentLength},
      {post + "Content-Length: 5, 6, x", InvalidContentLength},  // checked before differing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    RequestHead head = ParseRequestHead(c.block.data(), Size(c.block));
    EXPECT_EQ(head.verdict, RequestVerdict::Refuse400);
    EXPECT_EQ(head.refusal, c.refusal);
  }
}

TEST(FramingResponseHeadTest, FindsTheBodyLengthInTheRfcOrder) {
  struct Case {
    std::string block;
    const char* method;
    BodyKind body;
    std::int64_t length;
    // Whether the connection can carry another message afterwards. That needs both a persistent
    // connection and a body whose end is known, so the UntilClose rows expect false.
    bool reusable;
    // Set when the length fields contradict each other or cannot be read. It rules out reuse even
    // where no body follows, as in the HEAD row with "5, 6".
    bool framingFault;
    bool interim;
    // True when the bytes after the head are no longer HTTP messages: a 101, or a 200 that answers
    // CONNECT. A 407 to CONNECT is still framed like an ordinary response.
    bool leavesHttp;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The method and status come first: a reply to HEAD, a 1xx other than 101, a 204 or a 304 has no
  // body whatever its fields say. After that the transfer encoding decides, then the length, and
  // with neither the body runs until the close. Methods are case-sensitive, so "head" gets a body.
  // "Content-Length : 5" does not count as the field, which leaves the body unbounded but raises
  // no fault.
  const Case cases[] = {
      {ok + "Content-Length: 5", "GET", BodyKind::Fixed, 5, true, false, false, false},
      {ok + "Content-Length: 5", "HEAD", BodyKind::None, 0, true, false, false, false},
      {ok + "Content-Length: 5", "head", BodyKind::Fixed, 5, true, false, false, false},
      {ok + "Transfer-Encoding: chunked", "HEAD", BodyKind::None, 0, true, false, false, false},
      {"HTTP/1.1 100 Continue", "PUT", BodyKind::None, 0, true, false, true, false},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>", "GET", BodyKind::None, 0, true, false, true,
       false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade", "GET",
       BodyKind::UntilClose, 0, false, false, false, true},
      {"HTTP/1.1 200 Connection established", "CONNECT", BodyKind::UntilClose, 0, false, false,
       false, true},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0", "CONNECT",
       BodyKind::Fixed, 0, true, false, false, false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5", "GET", BodyKind::None, 0, true, false, false,
       false},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked", "GET", BodyKind::None, 0, true,
       false, false, false},
      {ok + "Transfer-Encoding: gzip, Chunked", "GET", BodyKind::Chunked, 0, true, false, false,
       false},
      {ok + "Transfer-Encoding: chunked, gzip", "GET", BodyKind::UntilClose, 0, false, false, false,
       false},
      {ok + "Content-Length: 5\r\nTransfer-Encoding: chunked", "GET", BodyKind::UntilClose, 0,
       false, true, false, false},
      {ok + "Content-Length: 5\r\nContent-Length: 6", "GET", BodyKind::UntilClose, 0, false, true,
       false, false},
      {ok + "Content-Length: 5, 5", "GET", BodyKind::Fixed, 5, true, false, false, false},
      {ok + "Content-Length: five", "GET", BodyKind::UntilClose, 0, false, true, false, false},
      {ok + "Content-Length: 5, 6", "HEAD", BodyKind::None, 0, false, true, false, false},
      {ok + "Content-Type: text/plain", "GET", BodyKind::UntilClose, 0, false, false, false, false},
      {ok + "Content-Length : 5", "GET", BodyKind::UntilClose, 0, false, false, false, false},
      {ok + "Connection: close\r\nContent-Length: 2", "GET", BodyKind::Fixed, 2, false, false,
       false, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2", "GET", BodyKind::Fixed, 2, false, false, false,
       false},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2", "GET", BodyKind::Fixed, 2,
       true, false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 2", "GET", BodyKind::Fixed, 2, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block + " / " + c.method);
    ResponseHead head = ParseResponseHead(c.block.data(), Size(c.block), c.method,
                                          static_cast<int>(std::string(c.method).size()));
    EXPECT_TRUE(head.wellFormed);
    EXPECT_EQ(head.body, c.body);
    EXPECT_EQ(head.contentLength, c.length);
    EXPECT_EQ(head.reusable, c.reusable);
    EXPECT_EQ(head.framingFault, c.framingFault);
    EXPECT_EQ(head.interim, c.interim);
    EXPECT_EQ(head.leavesHttp, c.leavesHttp);
  }
}

TEST(FramingResponseHeadTest, ReadsTheStatusLineOrReadsUntilClose) {
  std::string block = "HTTP/1.0 404 Not Found\r\nContent-Length: 3";
  ResponseHead head = ParseResponseHead(block.data(), Size(block), "GET", 3);
  EXPECT_TRUE(head.wellFormed);
  EXPECT_EQ(head.statusCode, 404);
  EXPECT_EQ(head.versionMajor, 1);
  EXPECT_EQ(head.versionMinor, 0);
  // Version 1.0 without a keep-alive member does not persist, although the body has a known
  // length.
  EXPECT_FALSE(head.persistent);

  // The status has to be exactly three digits from 100 to 599 after a single space, which is why
  // 099 and 600 fail along with the wrong digit counts.
  const std::string malformed[] = {
      "",
      "HTTP/1.1",
      "HTTP/1.1 20 OK",
      "HTTP/1.1 2000 OK",
      "HTTP/1.1  200 OK",
      "HTTP/11 200 OK",
      "http/1.1 200 OK",
      "ICY 200 OK",
      "HTTP/1.1 2x0 OK",
      "HTTP/1.1 099 Low",
      "HTTP/1.1 600 High",
  };
  for (const std::string& line : malformed) {
    // A valid Content-Length follows each bad status line. A parser that still trusted the fields
    // would answer Fixed with 3, so UntilClose shows that they were disregarded.
    std::string bad = line + "\r\nContent-Length: 3";
    head = ParseResponseHead(bad.data(), Size(bad), "GET", 3);
    EXPECT_FALSE(head.wellFormed) << line;
    EXPECT_EQ(head.body, BodyKind::UntilClose) << line;
    EXPECT_FALSE(head.reusable) << line;
  }
}

// The sum of bytes taken over all pieces, with the outcome reported by the last one.
struct Fed {
  std::int64_t consumed = 0;
  BodyOutcome outcome = BodyOutcome::Continues;
};

// Feeds the message in pieces cut at the given offsets, checking on the way
// that a piece is taken whole while the body continues and that nothing is
// taken once it has ended or broken.
Fed FeedInPieces(BodyKind kind, std::int64_t length, const std::string& message,
                 const std::vector<int>& cuts) {
  // One tracker lives through all the pieces; it alone remembers the position in the body between
  // calls.
  BodyTracker tracker = StartBody(kind, length);
  Fed fed;
  int from = 0;
  std::vector<int> ends = cuts;
  // The end of the message closes the last piece, so callers list inner cuts only. Cuts must be in
  // ascending order and within the message, or a piece would get a negative count.
  ends.push_back(Size(message));
  for (int end : ends) {
    // Has to be read before the call, which updates the tracker. A body may be finished before any
    // byte arrives, as with a Fixed length of 0, and then even the first piece must be left
    // untouched.
    BodyOutcome before = tracker.outcome;
    BodyStep step = TrackBody(&tracker, message.data() + from, end - from);
    EXPECT_EQ(step.outcome, tracker.outcome);
    if (before != BodyOutcome::Continues) {
      EXPECT_EQ(step.consumed, 0);
      EXPECT_EQ(step.outcome, before);
    } else if (step.outcome == BodyOutcome::Continues) {
      EXPECT_EQ(step.consumed, end - from);
    }
    fed.consumed += step.consumed;
    fed.outcome = step.outcome;
    // Moves past the whole piece even if only part of it was taken. That happens only once the
    // body has ended or broken, after which the remaining bytes would be refused anyway.
    from = end;
  }
  return fed;
}

// Feeds the message whole, in every two-piece split (every 509th beyond
// 8 KiB, to keep the long-line cases quick) and byte by byte, and expects the
// same count and outcome from each.
void ExpectInEverySplit(BodyKind kind, std::int64_t length, const std::string& message,
                        std::int64_t consumed, BodyOutcome outcome) {
  SCOPED_TRACE(message.size() > 200 ? message.substr(0, 200) + "..." : message);
  // Returns the result as well as recording it, because a failed EXPECT does not stop the run; the
  // split loop uses it to quit at the first bad cut instead of repeating the failure for
  // thousands.
  auto expect = [&](const Fed& fed, const std::string& how) {
    EXPECT_EQ(fed.consumed, consumed) << how;
    EXPECT_EQ(fed.outcome, outcome) << how;
    return fed.consumed == consumed && fed.outcome == outcome;
  };
  expect(FeedInPieces(kind, length, message, {}), "whole");
  int stride = message.size() > 8192 ? 509 : 1;
  // Starts at 0 and includes the full size, so an empty piece is also fed before the first byte
  // and after the last; it must change nothing.
  for (int cut = 0; cut <= Size(message); cut += stride) {
    if (!expect(FeedInPieces(kind, length, message, {cut}), "cut at " + std::to_string(cut))) {
      break;
    }
  }
  std::vector<int> everyByte;
  for (int cut = 1; cut < Size(message); ++cut) {
    everyByte.push_back(cut);
  }
  expect(FeedInPieces(kind, length, message, everyByte), "byte by byte");
}

// Stands for the next message on the same connection. Appended to a body, it shows that the
// tracker stops exactly at the end and takes none of it.
const std::string NextRequest = "GET /next HTTP/1.1\r\n\r\n";

TEST(FramingBodyTest, FixedLengthEndsAcrossPiecesBeforeTheNextMessage) {
  ExpectInEverySplit(BodyKind::Fixed, 10, "0123456789" + NextRequest, 10, BodyOutcome::Ended);
  ExpectInEverySplit(BodyKind::Fixed, 10, "01234567", 8, BodyOutcome::Continues);
  ExpectInEverySplit(BodyKind::Fixed, 0, NextRequest, 0, BodyOutcome::Ended);
  ExpectInEverySplit(BodyKind::None, 0, NextRequest, 0, BodyOutcome::Ended);
  // Only the close of the connection ends such a body, so the tracker takes everything and goes on
  // reporting Continues.
  ExpectInEverySplit(BodyKind::UntilClose, 0, NextRequest, Size(NextRequest),
                     BodyOutcome::Continues);
  ExpectInEverySplit(BodyKind::Fixed, std::numeric_limits<std::int64_t>::max(), NextRequest,
                     Size(NextRequest), BodyOutcome::Continues);
  // A negative length is invalid from the start, before any byte is looked at.
  ExpectInEverySplit(BodyKind::Fixed, -1, NextRequest, 0, BodyOutcome::Invalid);
}

TEST(FramingBodyTest, ChunkedEndsAfterItsTrailersAtEveryBoundary) {
  // Sizes are hexadecimal in either case: A stands for the 10 bytes 0123456789, and B for the 11
  // bytes 0123456789a. Leading zeros are allowed, and 000 is a last chunk just as 0 is. In the
  // final message the 3 data bytes are CR, LF, CR, and the CRLF after them closes the chunk.
  const std::string messages[] = {
      "0\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r\n",
      "5;name=value\r\nhello\r\nA;x=\"q\";y\r\n0123456789\r\n0;last\r\n"
      "Trailer: t\r\nOther:u\r\n\r\n",
      "5 \t;ext\r\nhello\r\n000\r\n\r\n",  // spaces may precede an extension
      "0005\r\nhello\r\na\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n",
      "3\r\n\r\n\r\r\n0\r\nX: \r\n\r\n",  // CRLF bytes inside chunk data are data
  };
  for (const std::string& message : messages) {
    ExpectInEverySplit(BodyKind::Chunked, 0, message + NextRequest, Size(message),
                       BodyOutcome::Ended);
    // Without its last byte the same message still continues.
    std::string cut = message.substr(0, message.size() - 1);
    ExpectInEverySplit(BodyKind::Chunked, 0, cut, Size(cut), BodyOutcome::Continues);
  }
  // The largest size accepted, 2^63 - 1. Only three of its data bytes follow, so the body
  // continues with all 21 bytes taken.
  std::string huge = "7fffffffffffffff\r\nabc";
  ExpectInEverySplit(BodyKind::Chunked, 0, huge, Size(huge), BodyOutcome::Continues);
}

TEST(FramingBodyTest, ChunkedBreaksAtTheFirstByteOutsideItsGrammar) {
  struct Case {
    std::string bytes;
    // The offset of the first wrong byte, which is also the count consumed, since the bytes before
    // it are taken and the wrong one is not.
    int invalidAt;
  };
  // In "5\r\nhelloX" the size line fills offsets 0 to 2 and the data 3 to 7, so the X in place of
  // a CR is at 8. An oversized number breaks at the digit that overflows: 15 digits of
  // 8000000000000000 give 2^59, and the sixteenth, at offset 15, would make it 2^63.
  const Case cases[] = {
      {"g\r\n", 0},
      {"\r\n", 0},  // no digit
      {"-1\r\n", 0},
      {" 5\r\n", 0},
      {"0x5\r\n", 1},
      {"10000000000000000\r\n", 16},  // 17 hex digits: 2^64
      {"8000000000000000\r\n", 15},   // 2^63
      {"5\nhello", 1},                // LF without CR
      {"5\rhello", 2},
      {"5 \r\n", 2},  // spaces not followed by ';'
      {"5 x\r\n", 2},
      {"5;a\nb\r\n", 3},
      {"5\r\nhelloX\r\n0\r\n\r\n", 8},  // no CRLF after the data
      {"5\r\nhello\n0\r\n\r\n", 8},
      {"5\r\nhello\rX", 9},
      {"0\r\nTrailer: x\n\r\n", 13},
      {"0\r\n\n", 3},
      {"0\r\n\rX", 4},
      {"0\r\nA: b\rX", 8},
  };
  for (const Case& c : cases) {
    ExpectInEverySplit(BodyKind::Chunked, 0, c.bytes, c.invalidAt, BodyOutcome::Invalid);
  }
}

TEST(FramingBodyTest, ChunkedLinesAndTrailersStayWithinTheirLimits) {
  auto line = [](int length) { return std::string(static_cast<std::size_t>(length), 'x'); };
  // A trailer line of `length` bytes before its CRLF.
  auto field = [](int length) {
    // The two bytes of "X:" count towards the length, so it must be at least 2; anything less
    // turns into a huge count in the cast.
    return "X:" + std::string(static_cast<std::size_t>(length - 2), 'y') + "\r\n";
  };
  // Closes the size line and supplies five data bytes, so whatever is put before it must still
  // read as size 5.
  const std::string end = "\r\nhello\r\n0\r\n\r\n";
  // Exactly ChunkLineLimit bytes, nearly all of them leading zeros. The value stays 5, so only the
  // length of the line can make a longer one fail.
  const std::string longestSize = std::string(ChunkLineLimit - 1, '0') + "5";
  ExpectInEverySplit(BodyKind::Chunked, 0, longestSize + end, Size(longestSize + end),
                     BodyOutcome::Ended);
  // One more zero puts the digit 5 at offset ChunkLineLimit, where it is refused. The CRLF is not
  // counted, or the line that just fits would have failed too.
  ExpectInEverySplit(BodyKind::Chunked, 0, "0" + longestSize + end, ChunkLineLimit,
                     BodyOutcome::Invalid);
  // Size digit, semicolon and filler together fill the limit, showing that an extension counts
  // towards the same line length as the digits.
  const std::string longestExtension = "5;" + line(ChunkLineLimit - 2);
  ExpectInEverySplit(BodyKind::Chunked, 0, longestExtension + end, Size(longestExtension + end),
                     BodyOutcome::Ended);
  ExpectInEverySplit(BodyKind::Chunked, 0, longestExtension + "x" + end, ChunkLineLimit,
                     BodyOutcome::Invalid);

  const std::string lastChunk = "0\r\n";
  std::string longestTrailer = lastChunk + field(TrailerLineLimit) + "\r\n";
  ExpectInEverySplit(BodyKind::Chunked, 0, longestTrailer, Size(longestTrailer),
                     BodyOutcome::Ended);
  // The 3 is the size of the last-chunk line, which is outside the trailer limits; the first byte
  // over the line limit is the one refused.
  ExpectInEverySplit(BodyKind::Chunked, 0, lastChunk + field(TrailerLineLimit + 1) + "\r\n",
                     3 + TrailerLineLimit, BodyOutcome::Invalid);

  // A section of exactly TrailerSectionLimit bytes, its final CRLF included,
  // and the same with one byte more.
  std::string fields;
  // Each line is 98 bytes and a CRLF, 100 in all, and the 2 held back are for the CRLF that ends
  // the section. With a limit of 1000, say, nine lines make 900, rest is 98, and 900 + 98 + 2
  // fills the section exactly.
  while (Size(fields) + 100 <= TrailerSectionLimit - 2) {
    fields += field(98);
  }
  // Less than 100 by the loop's condition. It has to be at least 4, since the last line needs "X:"
  // and its CRLF, so a changed limit may call for another filler size.
  int rest = TrailerSectionLimit - 2 - Size(fields);  // the last line, its CRLF included
  std::string fullest = lastChunk + fields + field(rest - 2) + "\r\n";
  ExpectInEverySplit(BodyKind::Chunked, 0, fullest, Size(fullest), BodyOutcome::Ended);
  // One byte more pushes only the final LF over the limit, so everything before it is consumed and
  // the section fails on its very last byte.
  ExpectInEverySplit(BodyKind::Chunked, 0, lastChunk + fields + field(rest - 1) + "\r\n",
                     3 + TrailerSectionLimit, BodyOutcome::Invalid);
}

}  // namespace
}  // namespace inetproxy
