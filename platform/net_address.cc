// The IP address values of platform/net.h, their strict readers and their
// RFC 5952 text, and the place of a test's resolver: plain code on top of the
// backends' own calls, so both backends share this file.
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/net.h"

namespace inetproxy::platform {
namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address; the IPv4 address follows in bytes 12 to
// 15.
constexpr std::array<std::uint8_t, 12> MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Takes either letter case and answers -1 for any other character, which ReadGroups turns into a
// refusal of the whole text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decimal part of a dotted address: one to three digits, at most 255.
bool ReadOctet(std::string_view part, std::uint8_t* value) {
  if (part.empty() || part.size() > 3) return false;
  unsigned number = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    // At most three digits reach this sum, so it cannot pass 999 and the range check can wait
    // until after the loop. Leading zeros count as decimal: "010" is 10.
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 255) return false;
  *value = static_cast<std::uint8_t>(number);
  return true;
}

// Reads the groups of one side of a "::" (or of an address without one)
// into `groups`: 16-bit groups separated by ':', the last of which may be a
// dotted IPv4 address (two groups) when `ipv4TailAllowed`. False on any
// other text. An empty side has no groups.
bool ReadGroups(std::string_view text, bool ipv4TailAllowed, std::vector<std::uint16_t>* groups) {
  if (text.empty()) return true;
  for (;;) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    // Only the last group, with no colon after it, may be dotted. Anywhere else the '.' is no hex
    // digit, or the group is too long, and the text is refused below.
    if (colon == std::string_view::npos && ipv4TailAllowed &&
        group.find('.') != std::string_view::npos) {
      IpAddress tail;
      if (!ParseIpv4(group, &tail)) return false;
      groups->push_back(static_cast<std::uint16_t>(tail.bytes[0] << 8 | tail.bytes[1]));
      groups->push_back(static_cast<std::uint16_t>(tail.bytes[2] << 8 | tail.bytes[3]));
      return true;
    }
    // Four hex digits at most keep the value within 16 bits. The empty case also refuses a
    // trailing colon: after "1:" the remaining text is empty and comes back here as an empty
    // group.
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int digit = HexValue(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups->push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

IpAddress IpAddress::Ipv4(std::uint32_t hostOrder) {
  // The twelve bytes after the address stay zero. The defaulted comparison looks at all sixteen,
  // so two equal IPv4 addresses must not differ there.
  IpAddress address;
  address.family = IpFamily::V4;
  address.bytes[0] = static_cast<std::uint8_t>(hostOrder >> 24);
  address.bytes[1] = static_cast<std::uint8_t>(hostOrder >> 16);
  address.bytes[2] = static_cast<std::uint8_t>(hostOrder >> 8);
  address.bytes[3] = static_cast<std::uint8_t>(hostOrder);
  return address;
}

IpAddress IpAddress::Ipv6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress address;
  address.family = IpFamily::V6;
  address.bytes = bytes;
  return address;
}

std::uint32_t IpAddress::Ipv4HostOrder() const {
  if (family != IpFamily::V4) return 0;
  // Each byte is widened before its shift; as a plain int, a first byte of 128 or more shifted by
  // 24 would run into the sign bit.
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

bool IpAddress::IsIpv4Mapped() const {
  if (family != IpFamily::V6) return false;
  for (std::size_t i = 0; i < MappedPrefix.size(); ++i) {
    if (bytes[i] != MappedPrefix[i]) return false;
  }
  return true;
}

IpAddress IpAddress::Unmapped() const {
  if (!IsIpv4Mapped()) return *this;
  IpAddress address;
  address.family = IpFamily::V4;
  for (int i = 0; i < 4; ++i) address.bytes[i] = bytes[12 + i];
  return address;
}

bool IpAddress::IsUnspecified() const {
  if (family == IpFamily::None) return false;
  // Only the bytes the family uses are compared.
  std::size_t length = family == IpFamily::V4 ? 4 : 16;
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool IpAddress::IsLoopback() const {
  IpAddress plain = Unmapped();
  if (plain.family == IpFamily::V4) return plain.bytes[0] == 127;
  if (plain.family != IpFamily::V6) return false;
  for (int i = 0; i < 15; ++i) {
    if (plain.bytes[i] != 0) return false;
  }
  return plain.bytes[15] == 1;
}

bool ParseIpv4(std::string_view text, IpAddress* address) {
  // Filled apart from the caller's address, which stays untouched when a later part fails.
  IpAddress result;
  result.family = IpFamily::V4;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all the remaining text, so a fifth part or trailing characters end up in
    // ReadOctet and fail there.
    std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !ReadOctet(text.substr(0, dot), &result.bytes[part])) {
      return false;
    }
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  *address = result;
  return true;
}

bool ParseIpv6(std::string_view text, IpAddress* address) {
  // The longest literal is 45 characters (six groups and a dotted tail).
  if (text.size() < 2 || text.size() > 45) return false;
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  std::size_t gap = text.find("::");
  bool compressed = gap != std::string_view::npos;
  if (compressed) {
    // Searching from gap + 1 finds an overlapping pair as well as a separate one, so both ":::"
    // and "1::2::3" are refused.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    std::string_view before = text.substr(0, gap);
    std::string_view after = text.substr(gap + 2);
    // ":::" and a single colon at either end are no groups.
    if ((!after.empty() && after.front() == ':') || (!before.empty() && before.back() == ':')) {
      return false;
    }
    if (!ReadGroups(before, false, &head) || !ReadGroups(after, true, &tail)) return false;
    // "::" stands for at least one group of zeros.
    if (head.size() + tail.size() > 7) return false;
  } else {
    // Without "::" nothing fills a gap, so all eight groups must be written out, a dotted tail
    // counting as two.
    if (!ReadGroups(text, true, &head) || head.size() != 8) return false;
  }
  std::array<std::uint8_t, 16> bytes = {};
  std::size_t index = 0;
  for (std::uint16_t group : head) {
    bytes[index++] = static_cast<std::uint8_t>(group >> 8);
    bytes[index++] = static_cast<std::uint8_t>(group);
  }
  // The tail is aligned to the end and the zeros between stay as the gap. For "fe80::1:2" the head
  // fills bytes 0 and 1, and the two tail groups start at 16 - 4 = 12. Without "::" the tail is
  // empty and nothing is written.
  index = 16 - 2 * tail.size();
  for (std::uint16_t group : tail) {
    bytes[index++] = static_cast<std::uint8_t>(group >> 8);
    bytes[index++] = static_cast<std::uint8_t>(group);
  }
  *address = IpAddress::Ipv6(bytes);
  return true;
}

bool ParseIpLiteral(std::string_view text, IpAddress* address) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return ParseIpv6(text.substr(1, text.size() - 2), address);
  }
  return ParseIpv4(text, address) || ParseIpv6(text, address);
}

std::string FormatIpAddress(const IpAddress& address) {
  char text[48];
  if (address.family == IpFamily::V4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address.bytes[0], address.bytes[1],
                  address.bytes[2], address.bytes[3]);
    return text;
  }
  if (address.family != IpFamily::V6) return std::string();
  if (address.IsIpv4Mapped()) {
    return "::ffff:" + FormatIpAddress(address.Unmapped());
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = unsigned{address.bytes[2 * i]} << 8 | address.bytes[2 * i + 1];
  }
  // The longest run of zero groups, the first of equal ones; a single zero
  // group is never shortened.
  int bestStart = -1;
  // Starting at 1 makes a run need two groups to win, and the strict comparison below keeps the
  // first of equals. 2001:db8:0:0:1:0:0:1 has two runs of two; the one at group 2 wins, giving
  // 2001:db8::1:0:0:1.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for its last group.
      i += bestLength - 1;
      continue;
    }
    // After "::" the separator is already there, so none is added.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(text, sizeof text, "%x", groups[i]);
    out += text;
  }
  return out;
}

std::string FormatSocketAddress(const SocketAddress& address) {
  std::string text = FormatIpAddress(address.address);
  // The brackets keep the address's colons apart from the one before the port.
  if (address.address.family == IpFamily::V6) text = "[" + text + "]";
  return text + ":" + std::to_string(address.port);
}

namespace {

std::atomic<LookupFunction> lookupFunction{nullptr};

}  // namespace

void SetLookupFunctionForTests(LookupFunction lookup) {
  lookupFunction.store(lookup);
}

LookupFunction LookupFunctionForTests() {
  return lookupFunction.load();
}

}  // namespace inetproxy::platform
