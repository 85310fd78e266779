// bcrypt.h and sddl.h need the types that windows.h declares first.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "platform/testing/reference_md5.h"

namespace inetproxy::testing {

// CNG reports failure as a negative status; `done` carries the first one past the remaining steps
// to the common cleanup.
bool ReferenceMd5Digest(const void* bytes, std::size_t length,
                        unsigned char digest[ReferenceMd5Size]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  const auto* next = static_cast<const unsigned char*>(bytes);
  // CNG takes a 32-bit length, so long input goes in pieces: 0x90000000 bytes make two of
  // 0x40000000 and one of 0x10000000. Empty input skips the loop and still gets its digest.
  while (done && length > 0) {
    ULONG chunk = length > 0x40000000 ? 0x40000000 : static_cast<ULONG>(length);
    done = BCryptHashData(hash, const_cast<unsigned char*>(next), chunk, 0) >= 0;
    next += chunk;
    length -= chunk;
  }
  done = done && BCryptFinishHash(hash, digest, ReferenceMd5Size, 0) >= 0;
  // The hash is destroyed before the provider it was created from is closed.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return done;
}

}  // namespace inetproxy::testing
