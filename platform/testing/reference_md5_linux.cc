/*
 * Computes the digest with one EVP_Digest call into a local buffer and copies it out only when its
 * length is right, so a failure leaves the caller's array untouched.
 */
#include <openssl/evp.h>

#include "platform/testing/reference_md5.h"

namespace inetproxy::testing {

bool ReferenceMd5Digest(const void* bytes, std::size_t length,
                        unsigned char digest[ReferenceMd5Size]) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int fullLength = 0;
  if (EVP_Digest(bytes, length, full, &fullLength, EVP_md5(), nullptr) != 1 ||
      fullLength != ReferenceMd5Size) {
    return false;
  }
  for (std::size_t i = 0; i < ReferenceMd5Size; ++i) digest[i] = full[i];
  return true;
}

}  // namespace inetproxy::testing
