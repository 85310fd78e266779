#include "proxy/response_intake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "proxy/connection.h"
#include "proxy/proxy_context.h"
#include "proxy/signing_key.h"
#include "recording/recording_table.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

constexpr char Key[] = "k3y!Sign-01";

// The expected signature, from an independent MD5 (libcrypto's).
std::string ReferenceSignature(const std::string& headerBlock) {
  return testing::SignatureFor(headerBlock, Key);
}

// What the recording seam saw, and in which order relative to the queue.
struct RecordedPiece {
  std::string bytes;
  std::int32_t queueLengthBefore;
};
std::vector<RecordedPiece> recorded;

// Each write of the seam is one entry, its pieces joined: what one write
// system call would store.
std::int64_t CaptureRecording(Connection* connection, const platform::WritePiece* pieces,
                              int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
  }
  recorded.push_back({bytes, connection->toClient.length});
  return static_cast<std::int64_t>(bytes.size());
}

void* RefuseMemory(void*, std::size_t) {
  return nullptr;
}

class ResponseIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSigningKeyForTesting(Key);
    recorded.clear();
    context.recordResponse = CaptureRecording;
    InitConnection(&connection, Fetch, &context);
  }
  void TearDown() override { DestroyConnection(&connection); }

  int Append(const std::string& piece) {
    return AppendResponse(&connection, piece.data(), static_cast<int>(piece.size()));
  }
  std::string Queue() const {
    return std::string(connection.toClient.bytes,
                       static_cast<std::size_t>(connection.toClient.length));
  }
  std::string Recorded() const {
    std::string all;
    for (const RecordedPiece& piece : recorded) {
      all += piece.bytes;
    }
    return all;
  }

  ProxyContext context;
  Connection connection;
};

std::string Signed(const std::string& headerBlock, const std::string& rest) {
  return headerBlock + "\r\nX-Sign: " + ReferenceSignature(headerBlock) + rest;
}

TEST_F(ResponseIntakeTest, SignsAHeaderBlockSplitOverPiecesOnceWhenItCompletes) {
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5";
  const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-",
                                           "Type: text/plain\r\n",
                                           "Content-Length: 5\r",
                                           "\n\r",
                                           "\nhel",
                                           "lo"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_EQ(Append(pieces[i]), 1);
    bool complete = i >= 4;
    EXPECT_EQ(connection.headerLength != 0, complete) << "after piece " << i;
  }
  EXPECT_EQ(Queue(), Signed(header, "\r\n\r\nhello"));
  EXPECT_EQ(connection.headerLength, static_cast<std::int32_t>(header.size()) + 42);
  EXPECT_EQ(connection.toClient.capacity, connection.toClient.length + 1);

  // Recorded unchanged: the head once it was complete (block, then its
  // separator) with what came of the body in the same piece, in one write;
  // then the rest of the body as it came; never the signature.
  std::vector<std::string> expected = {header + "\r\n\r\nhel", "lo"};
  ASSERT_EQ(recorded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorded[i].bytes, expected[i]) << "piece " << i;
  }
  EXPECT_EQ(Recorded().find("X-Sign"), std::string::npos);
}

TEST_F(ResponseIntakeTest, FindsTheSeparatorAndSignsInFrontOfIt) {
  struct Case {
    const char* name;
    std::string response;
    std::string headerBlock;  // empty with `signs` false: never signed
    bool signs;
  };
  const Case cases[] = {
      {"crlf", "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody", "HTTP/1.0 200 OK\r\nA: b", true},
      {"cr cr", "HTTP/1.0 200 OK\rA: b\r\rbody", "HTTP/1.0 200 OK\rA: b", true},
      // "\r\r" comes first, yet "\r\n\r\n" further on wins.
      {"both", "HTTP/1.0 200 OK\r\rA: b\r\n\r\nbody", "HTTP/1.0 200 OK\r\rA: b", true},
      {"bare lf", "HTTP/1.0 200 OK\nA: b\n\nbody\n\n", "", false},
      {"at the front", "\r\n\r\nbody", "", true},
      {"error page", "HTTP/1.0 200 OK\r\n\r\n<html>x</html>", "HTTP/1.0 200 OK", true},
      {"zero byte", std::string("HTTP/1.0 200 OK\r\nA: \0b\r\n\r\nbody", 30),
       std::string("HTTP/1.0 200 OK\r\nA: \0b", 22), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyConnection(&connection);
    InitConnection(&connection, Replay, &context);
    ASSERT_EQ(Append(c.response), 1);
    if (!c.signs) {
      EXPECT_EQ(connection.headerLength, 0);
      EXPECT_EQ(Queue(), c.response);
      continue;
    }
    EXPECT_EQ(Queue(), Signed(c.headerBlock, c.response.substr(c.headerBlock.size())));
    EXPECT_EQ(connection.headerLength, static_cast<std::int32_t>(c.headerBlock.size()) + 42);
    EXPECT_EQ(connection.toClient.length, static_cast<std::int32_t>(c.response.size()) + 42);
  }
  EXPECT_TRUE(recorded.empty()) << "replay mode records nothing";
}

// Every header block is signed on its own: interim ones, the final one, and
// the head of a next response once the one before has ended as framed.
TEST_F(ResponseIntakeTest, SignsEveryHeaderBlockOfEveryResponse) {
  const std::string interim = "HTTP/1.1 100 Continue";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2";
  const std::string next = "HTTP/1.1 204 No Content";
  const std::string last = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  const std::string chunked = "\r\n\r\n2\r\nab\r\n0\r\nT: x\r\n\r\n";
  const std::string all = interim + "\r\n\r\n" + final + "\r\n\r\nok" + next + "\r\n\r\n" + last +
                          chunked + "HTTP/1.1 200";
  for (std::size_t split : {all.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(split);
    DestroyConnection(&connection);
    InitConnection(&connection, Replay, &context);
    connection.method = CopyText("GET");
    for (std::size_t at = 0; at < all.size(); at += split) {
      ASSERT_EQ(Append(all.substr(at, split)), 1);
    }
    EXPECT_EQ(Queue(), Signed(interim, "\r\n\r\n") + Signed(final, "\r\n\r\nok") +
                           Signed(next, "\r\n\r\n") + Signed(last, chunked) + "HTTP/1.1 200");
    EXPECT_EQ(connection.toClient.held, 12) << "an incomplete head is held back";
  }
}

TEST_F(ResponseIntakeTest, PassesLaterBytesOnUntouched) {
  ASSERT_EQ(Append("HTTP/1.0 200 OK\r\n\r\n"), 1);
  std::string afterSigning = Queue();
  ASSERT_EQ(Append("body\r\n\r\nmore\r\r"), 1);
  ASSERT_EQ(Append("HTTP/1.0 200 OK\r\n\r\n"), 1);
  EXPECT_EQ(Queue(), afterSigning + "body\r\n\r\nmore\r\rHTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(Queue().find("X-Sign", Queue().find("X-Sign") + 1), std::string::npos);
}

TEST_F(ResponseIntakeTest, GrowsByExactFitAndKeepsEverythingWhenGrowthFails) {
  ASSERT_EQ(Append("HTTP/1.0 "), 1);
  EXPECT_EQ(connection.toClient.capacity, 10);
  ASSERT_EQ(Append("200"), 1);
  EXPECT_EQ(connection.toClient.capacity, 13);

  connection.toClient.reallocate = RefuseMemory;
  EXPECT_EQ(Append(" OK\r\n\r\n"), 0);
  connection.toClient.reallocate = std::realloc;
  EXPECT_EQ(Queue(), "HTTP/1.0 200");
  EXPECT_EQ(connection.headerLength, 0);
  EXPECT_EQ(Recorded(), "") << "an incomplete head is recorded once complete";

  ASSERT_EQ(Append(" OK\r\n\r\n"), 1);
  EXPECT_EQ(Queue(), Signed("HTTP/1.0 200 OK", "\r\n\r\n"));
  EXPECT_EQ(Recorded(), "HTTP/1.0 200 OK\r\n\r\n") << "a piece that was not queued is not recorded";
}

// Lets the first growth through and refuses the next: the piece is queued,
// the signing cannot get its larger storage.
int allowedGrowths = 0;
void* AllowSome(void* memory, std::size_t size) {
  if (allowedGrowths-- <= 0) {
    return nullptr;
  }
  return std::realloc(memory, size);
}

TEST_F(ResponseIntakeTest, TriesTheSigningAgainWhenItsStorageCannotBeHad) {
  allowedGrowths = 1;
  connection.toClient.reallocate = AllowSome;
  EXPECT_EQ(Append("HTTP/1.0 200 OK\r\n\r\nab"), 0);
  connection.toClient.reallocate = std::realloc;
  EXPECT_EQ(Queue(), "HTTP/1.0 200 OK\r\n\r\nab") << "queued, unsigned";
  EXPECT_EQ(connection.headerLength, 0);
  EXPECT_EQ(connection.toClient.held, connection.toClient.length) << "and held back";
  EXPECT_EQ(Recorded(), "");

  ASSERT_EQ(Append("c"), 1);
  EXPECT_EQ(Queue(), Signed("HTTP/1.0 200 OK", "\r\n\r\nabc"));
  EXPECT_EQ(Recorded(), "HTTP/1.0 200 OK\r\n\r\nabc");
}

TEST_F(ResponseIntakeTest, NeverLetsTheKeyOut) {
  ASSERT_EQ(Append("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody"), 1);
  ASSERT_NE(connection.headerLength, 0);
  EXPECT_EQ(Queue().find(Key), std::string::npos);
  EXPECT_EQ(Recorded().find(Key), std::string::npos);

  char signature[33];
  SignHeaderBlock("HTTP/1.0 200 OK", 15, signature);
  EXPECT_EQ(std::string(signature), ReferenceSignature("HTTP/1.0 200 OK"));
}

}  // namespace
}  // namespace inetproxy
