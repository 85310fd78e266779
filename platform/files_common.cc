// The parts of platform/files.h that read names only and so are the same on
// every system.
#include <cstddef>
#include <string_view>

#include "platform/files.h"

namespace inetproxy::platform {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsLetterOrDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool IsOwnDirectoryName(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
  // A process id has at most ten digits on either system.
  if (digits == 0 || digits > 10 || digits >= rest.size() || rest[digits] != '-') return false;
  std::string_view suffix = rest.substr(digits + 1);
  if (suffix.size() != static_cast<std::size_t>(UniqueFileSuffixLength)) return false;
  for (char c : suffix) {
    if (!IsLetterOrDigit(c)) return false;
  }
  return true;
}

}  // namespace inetproxy::platform
