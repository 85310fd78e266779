/*
 * Computes MD5 digests and writes them as 32 lowercase hex digits. Bytes enter through Update,
 * which gathers them into 64-byte blocks and hands each full block to Transform, where it is mixed
 * into the four state words. FinalInto sends padding and the message length down the same path,
 * then prints the state. Between calls a digest carries the state, the bit count and the bytes of
 * an unfinished block, so a message may arrive in pieces of any size, but in order and with the
 * final step last. DigestHexInto does the whole sequence for a message held in one piece.
 */
#include "digest/md5.h"

#include <bit>
#include <cstring>

namespace inetproxy {
namespace {

// Loads are done byte-order independently through memcpy plus a swap on
// big-endian hosts, so the compiler turns them into plain 32-bit loads here.
inline std::uint32_t LoadLittleEndian(const std::uint8_t* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word =
        ((word & 0xffu) << 24) | ((word & 0xff00u) << 8) | ((word >> 8) & 0xff00u) | (word >> 24);
  }
  return word;
}

// Shifts give the same byte order on every host, so no swap is needed: 0x01020304 is stored as 04
// 03 02 01.
inline void StoreLittleEndian(std::uint32_t word, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(word);
  bytes[1] = static_cast<std::uint8_t>(word >> 8);
  bytes[2] = static_cast<std::uint8_t>(word >> 16);
  bytes[3] = static_cast<std::uint8_t>(word >> 24);
}

// The round functions in forms that need one operation less than the
// textbook ones and give the same bits.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // Picks bit by bit: where x has a 1 the result is y's bit, elsewhere z's.
  return z ^ (x & (y ^ z));
}
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // The same choice with z as the selector: x's bit where z has a 1, otherwise y's.
  return y ^ (z & (x ^ y));
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (x | ~z);
}

// One step changes only its first argument. Callers rotate the order of the four variables from
// step to step instead of moving values between them. Sums wrap modulo 2^32, which the algorithm
// relies on, so the operands must stay unsigned 32-bit.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
  do {                                   \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = std::rotl((a), (s));           \
    (a) += (b);                          \
  } while (0)

constexpr char HexDigits[] = "0123456789abcdef";

// Updates take at most this many bytes at once; a multiple of the block size
// so that a long message passes through without copies.
constexpr std::size_t LargestUpdate = std::size_t{1} << 31;

}  // namespace

// Mixes exactly 64 bytes into state; it neither counts them nor touches buffer, which is left to
// Update.
void Md5Digest::Transform(const std::uint8_t block[64]) {
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = LoadLittleEndian(block + 4 * i);
  }

  // The first round takes the message words in order; the later rounds use the same sixteen words
  // in other orders.
  MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478u);
  MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756u);
  MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070dbu);
  MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceeeu);
  MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0fafu);
  MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62au);
  MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613u);
  MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501u);
  MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8u);
  MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7afu);
  MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1u);
  MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7beu);
  MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122u);
  MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193u);
  MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438eu);
  MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821u);

  // Word index here is (5i + 1) mod 16: 1, 6, 11, 0 and so on.
  MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562u);
  MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340u);
  MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51u);
  MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aau);
  MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105du);
  MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453u);
  MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681u);
  MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8u);
  MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6u);
  MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6u);
  MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87u);
  MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14edu);
  MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905u);
  MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8u);
  MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9u);
  MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8au);

  // Word index here is (3i + 5) mod 16: 5, 8, 11, 14, 1.
  MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942u);
  MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681u);
  MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122u);
  MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380cu);
  MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44u);
  MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9u);
  MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60u);
  MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70u);
  MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6u);
  MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fau);
  MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085u);
  MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05u);
  MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039u);
  MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5u);
  MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8u);
  MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665u);

  // Word index here is 7i mod 16: 0, 7, 14, 5.
  MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244u);
  MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97u);
  MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7u);
  MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039u);
  MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3u);
  MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92u);
  MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47du);
  MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1u);
  MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4fu);
  MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0u);
  MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314u);
  MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1u);
  MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82u);
  MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235u);
  MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bbu);
  MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391u);

  // Adding to the old state, not replacing it, chains this block to all earlier ones.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP

// A length of zero changes nothing and reads nothing from the input.
void Md5Digest::Update(const void* bytes, std::uint32_t length) {
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  // The count of buffered bytes is not stored but derived from the bit count: after 100 bytes, 800
  // >> 3 is 100, and its low six bits give 36.
  std::uint32_t waiting = (bitCount[0] >> 3) & 0x3fu;

  // The 64-bit count is kept in two words, low one first. The shift loses the top three bits of
  // length, which are added to the high word below; a sum smaller than its addend reveals a carry.
  std::uint32_t addedBits = length << 3;
  bitCount[0] += addedBits;
  if (bitCount[0] < addedBits) {
    ++bitCount[1];
  }
  bitCount[1] += length >> 29;

  std::uint32_t room = 64 - waiting;
  std::uint32_t taken = 0;
  // The waiting bytes must be completed first to keep block boundaries. With 36 waiting and 100
  // new bytes, 28 fill the buffer, one block is taken straight from the input, and the last 8 are
  // kept.
  if (length >= room) {
    std::memcpy(buffer + waiting, input, room);
    Transform(buffer);
    for (taken = room; length - taken >= 64; taken += 64) {
      Transform(input + taken);
    }
    waiting = 0;
  }
  // Fewer than 64 bytes are left here, so they fit behind those waiting.
  if (length > taken) {
    std::memcpy(buffer + waiting, input + taken, length - taken);
  }
}

// Ends the message. The padding goes through Update and alters state and count, so a second call
// would digest it as further input.
void Md5Digest::FinalInto(char out[33]) {
  // The length must be saved before padding, because Update counts the padding bytes as well.
  std::uint8_t lengthBytes[8];
  StoreLittleEndian(bitCount[0], lengthBytes);
  StoreLittleEndian(bitCount[1], lengthBytes + 4);

  static constexpr std::uint8_t Padding[64] = {0x80};
  std::uint32_t waiting = (bitCount[0] >> 3) & 0x3fu;
  // Pads to 56 bytes modulo 64, leaving eight for the length. At least one byte is added: 55
  // waiting need 1, 56 need 64 (the whole of Padding), and 60 need 60, running into a second
  // block.
  std::uint32_t paddingLength = waiting < 56 ? 56 - waiting : 120 - waiting;
  Update(Padding, paddingLength);
  // These eight bytes complete the last block, so Update transforms it and state is final.
  Update(lengthBytes, sizeof lengthBytes);

  std::uint8_t digest[16];
  for (int i = 0; i < 4; ++i) {
    StoreLittleEndian(state[i], digest + 4 * i);
  }
  for (int i = 0; i < 16; ++i) {
    // High half first: a byte 0x4f becomes "4f".
    out[2 * i] = HexDigits[digest[i] >> 4];
    out[2 * i + 1] = HexDigits[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

std::string Md5Digest::Final() {
  char text[33];
  FinalInto(text);
  return std::string(text, 32);
}

// An empty message still passes through the loop once, with a piece of zero bytes that has no
// effect, and gets its digest from the padding alone.
void DigestHexInto(const void* bytes, std::size_t length, char out[33]) {
  Md5Digest digest;
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  // Update counts in 32 bits; a longer message goes in over several calls.
  do {
    // A message of 5 GiB goes in as pieces of 2, 2 and 1 GiB.
    std::size_t piece = length < LargestUpdate ? length : LargestUpdate;
    digest.Update(input, static_cast<std::uint32_t>(piece));
    input += piece;
    length -= piece;
  } while (length > 0);
  digest.FinalInto(out);
}

std::string DigestHex(const void* bytes, std::size_t length) {
  char text[33];
  DigestHexInto(bytes, length, text);
  // The explicit 32 keeps the terminator out of the string's length.
  return std::string(text, 32);
}

}  // namespace inetproxy
