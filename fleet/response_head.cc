/*
 * Reads the declared body length straight from a response's raw bytes, copying nothing. The header
 * block is cut out at its blank line, the status line is checked, and the remaining lines are
 * scanned for the length, with helpers that ignore ASCII case and strip padding. Repeated equal
 * lengths are accepted.
 */
#include "fleet/response_head.h"

namespace inetproxy {
namespace {

bool SameLetters(std::string_view text, std::string_view lowercase) {
  if (text.size() != lowercase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowercase[i]) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::int64_t DeclaredContentLength(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return -1;
  // Keeps the last header line's own line break, so every search for a line end in the loop below
  // succeeds.
  std::string_view head = bytes.substr(0, end + 2);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.x 1xx": an interim head, whose final one comes later.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" || statusLine[9] == '1') {
    return -1;
  }
  std::int64_t declared = -1;
  std::size_t at = lineEnd + 2;
  while (at < head.size()) {
    std::size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !SameLetters(line.substr(0, colon), "content-length")) {
      continue;
    }
    std::string_view value = Trimmed(line.substr(colon + 1));
    // At most 18 digits keep the sum below 10^18, so it cannot overflow 64 bits. "120" builds up
    // as 1, 12, 120.
    if (value.empty() || value.size() > 18) return -1;
    std::int64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return -1;
      length = length * 10 + (c - '0');
    }
    // Two differing lengths: nothing is known.
    if (declared >= 0 && declared != length) return -1;
    declared = length;
  }
  return declared;
}

}  // namespace inetproxy
