/*
 * Checks MD5 hashing through its one-shot calls and its incremental object, against fixed digests
 * and a second implementation. Messages are fixed strings, patterned text or bytes from generators
 * with constant seeds, so a failing case comes back with the same input on the next run. An
 * incremental digest takes its updates in message order and then one Final, and each message gets
 * a fresh object.
 */
#include "digest/md5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

// An independent MD5 to compare with: libcrypto's.
using testing::ReferenceMd5;

std::vector<std::uint8_t> RandomBytes(std::mt19937& random, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (auto& byte : bytes) {
    // Keeps the low 8 bits of one draw per byte, so a changed length also shifts every later value
    // taken from the same generator.
    byte = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

TEST(Md5Test, GivesTheRfc1321TestSuiteDigests) {
  struct Case {
    const char* message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    std::string message = c.message;
    EXPECT_EQ(DigestHex(message.data(), message.size()), c.digest) << '"' << message << '"';
    // Room for 32 hex digits and the terminating null that EXPECT_STREQ needs.
    char into[33];
    DigestHexInto(message.data(), message.size(), into);
    EXPECT_STREQ(into, c.digest);
  }
}

// Padding adds one marker byte and an 8-byte length: 55 + 9 = 64 fills a block exactly, while 56 +
// 9 = 65 spills into another. 119 and 120 meet the same edge one block later.
TEST(Md5Test, CrossesThePaddingBoundariesLikeAnIndependentMd5) {
  // Lengths modulo 64 up to 55 end in one final block, 56 to 63 in two.
  for (std::size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
    std::string message(length, 'x');
    for (std::size_t i = 0; i < length; ++i) {
      // 26 does not divide 64, so the second block starts with 'm' and differs from the first.
      message[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(DigestHex(message.data(), length), ReferenceMd5(message.data(), length))
        << "length " << length;
  }
}

TEST(Md5Test, AnySplitOverSeveralUpdatesGivesTheDigestOfOneCall) {
  std::mt19937 random(1321);
  std::vector<std::uint8_t> message = RandomBytes(random, 1000);
  std::string whole = DigestHex(message.data(), message.size());

  // Every single cut point, then random splits into many pieces of any size
  // (empty pieces included).
  for (std::size_t cut = 0; cut <= 200; ++cut) {
    Md5Digest digest;
    digest.Update(message.data(), static_cast<std::uint32_t>(cut));
    digest.Update(message.data() + cut, static_cast<std::uint32_t>(message.size() - cut));
    ASSERT_EQ(digest.Final(), whole) << "cut at " << cut;
  }
  for (int round = 0; round < 200; ++round) {
    Md5Digest digest;
    std::size_t offset = 0;
    while (offset < message.size()) {
      std::size_t piece = random() % 150;
      // Clamps the last piece: at offset 950 a draw of 120 becomes 50, so offset lands exactly on
      // 1000 and the subtraction cannot wrap.
      if (piece > message.size() - offset) {
        piece = message.size() - offset;
      }
      digest.Update(message.data() + offset, static_cast<std::uint32_t>(piece));
      offset += piece;
    }
    ASSERT_EQ(digest.Final(), whole) << "round " << round;
  }
}

TEST(Md5Test, AgreesWithAnIndependentMd5OnThousandsOfRandomMessages) {
  std::mt19937 random(20240611);
  for (int i = 0; i < 5000; ++i) {
    // Mostly short messages around the block sizes, some of several blocks.
    std::size_t length = i % 10 == 0 ? random() % 20000 : random() % 300;
    // The length may be 0, and data() of an empty vector may be null.
    std::vector<std::uint8_t> message = RandomBytes(random, length);
    ASSERT_EQ(DigestHex(message.data(), length), ReferenceMd5(message.data(), length))
        << "message " << i << " of " << length << " bytes";
  }
}

TEST(Md5Test, WritesThirtyTwoLowercaseDigitsWithLeadingZeros) {
  // "jk8ssl" hashes to a digest that begins with the byte 0x00.
  std::string message = "jk8ssl";
  std::string digest = DigestHex(message.data(), message.size());
  EXPECT_EQ(digest, ReferenceMd5(message.data(), message.size()));
  // Confirms that the chosen message still exercises a leading zero byte.
  EXPECT_EQ(digest.substr(0, 2), "00");
  ASSERT_EQ(digest.size(), 32u);
  for (char c : digest) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << digest;
  }
}

TEST(Md5Test, AcceptsAnEmptyUpdateWithoutBytes) {
  Md5Digest digest;
  // Empty updates before and after the text must leave the state unchanged.
  digest.Update(nullptr, 0);
  digest.Update("abc", 3);
  digest.Update(nullptr, 0);
  EXPECT_EQ(digest.Final(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(DigestHex(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace inetproxy
