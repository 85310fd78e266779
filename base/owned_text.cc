/*
 * Copies byte ranges into malloc storage one byte longer than the text, so the terminator fits
 * even when the length is zero.
 */
#include "base/owned_text.h"

#include <cstring>

namespace inetproxy {

OwnedText CopyText(const char* text, std::size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    return nullptr;
  }
  if (length > 0) {
    std::memcpy(copy, text, length);
  }
  copy[length] = '\0';
  return OwnedText(copy);
}

OwnedText CopyText(const char* text) {
  return CopyText(text, std::strlen(text));
}

}  // namespace inetproxy
