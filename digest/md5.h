// MD5 as published in RFC 1321, bit for bit, with lowercase hexadecimal
// output. Our own code; no library.
//
// Owns: nothing.
// Threads: an Md5Digest is used by one thread; DigestHex from any thread.
// Failures: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inetproxy {

struct Md5Digest {
  std::uint8_t buffer[64] = {};    // bytes of the current block not yet transformed
  std::uint32_t bitCount[2] = {};  // message bits so far, modulo 2^64, low word first
  std::uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

  void Update(const void* bytes, std::uint32_t length);
  // Pads, takes in the length and gives the 32 digits; called once.
  std::string Final();
  // Final without allocation: 32 digits and a terminating zero.
  void FinalInto(char out[33]);
  void Transform(const std::uint8_t block[64]);
};

std::string DigestHex(const void* bytes, std::size_t length);
// DigestHex without allocation: 32 digits and a terminating zero.
void DigestHexInto(const void* bytes, std::size_t length, char out[33]);

}  // namespace inetproxy
