// Feeds arbitrary bytes, cut into pieces chosen by the input, through the
// body tracker as a chunked body, as a fixed-length body and as the body that
// a head at the front of the bytes announces, and checks each against a plain
// reference that decodes the whole input at once: the same end, the same
// first offending byte, or both still waiting for more. Runs the head
// parsers and the field lookup on the same bytes, the lookup against a plain
// reference too. Any disagreement aborts.
//
// Input: one control byte (low 4 bits: how many cut sizes follow), two bytes
// of fixed length (little-endian), the cut sizes (one byte each, used in
// turn), then the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/http_framing.h"

namespace {

using namespace inetproxy;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

constexpr std::size_t None = std::string_view::npos;

// What a whole-input decoder finds: the body ends before `at`, the byte at
// `at` breaks it, or every byte belongs to it and more is needed.
struct Outcome {
  BodyOutcome kind = BodyOutcome::Continues;
  std::size_t at = 0;
};

Outcome EndsAt(std::size_t at) {
  return Outcome{BodyOutcome::Ended, at};
}
Outcome BreaksAt(std::size_t at) {
  return Outcome{BodyOutcome::Invalid, at};
}
Outcome NeedsMore(std::string_view s) {
  return Outcome{BodyOutcome::Continues, s.size()};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint64_t HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
}

// The first byte of the chunk-size line at [start, lineEnd) that no valid
// line can have there, or None; lineEnd is the first CR or LF (or the end).
// A CR is judged here too: it may end a line of digits or an extension only.
std::size_t FirstBadSizeByte(std::string_view s, std::size_t start, std::size_t lineEnd,
                             std::uint64_t* size) {
  std::size_t i = start;
  std::size_t firstSignificant = None;
  *size = 0;
  for (; i < lineEnd && IsHex(s[i]); ++i) {
    if (firstSignificant == None && s[i] != '0') {
      firstSignificant = i;
    }
    // Past int64: more than 16 significant digits, or 16 led by 8 or more.
    if (firstSignificant != None) {
      std::size_t significant = i - firstSignificant + 1;
      if (significant > 16 || (significant == 16 && HexDigit(s[firstSignificant]) >= 8)) {
        return i;
      }
    }
    *size = *size * 16 + HexDigit(s[i]);
  }
  if (i == start) {
    return i < s.size() ? i : None;
  }
  std::size_t j = i;
  while (j < lineEnd && (s[j] == ' ' || s[j] == '\t')) {
    ++j;
  }
  if (j < lineEnd) {
    return s[j] == ';' ? None : j;
  }
  // Spaces may only lead to an extension.
  return j > i && j < s.size() ? j : None;
}

Outcome ReferenceTrailers(std::string_view s, std::size_t pos) {
  for (;;) {
    std::size_t eol = s.find_first_of("\r\n", pos);
    std::size_t lineEnd = eol == None ? s.size() : eol;
    if (lineEnd - pos > static_cast<std::size_t>(TrailerLineLimit)) {
      return BreaksAt(pos + TrailerLineLimit);
    }
    if (eol == None) {
      return NeedsMore(s);
    }
    if (s[eol] == '\n') {
      return BreaksAt(eol);
    }
    if (eol + 1 >= s.size()) {
      return NeedsMore(s);
    }
    if (s[eol + 1] != '\n') {
      return BreaksAt(eol + 1);
    }
    if (eol == pos) {
      return EndsAt(eol + 2);
    }
    pos = eol + 2;
  }
}

Outcome ReferenceChunked(std::string_view s) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = s.find_first_of("\r\n", pos);
    std::size_t lineEnd = eol == None ? s.size() : eol;
    std::uint64_t size = 0;
    std::size_t bad = FirstBadSizeByte(s, pos, lineEnd, &size);
    if (lineEnd - pos > static_cast<std::size_t>(ChunkLineLimit)) {
      bad = bad == None ? pos + ChunkLineLimit : std::min(bad, pos + ChunkLineLimit);
    }
    if (bad != None) {
      return BreaksAt(bad);
    }
    if (eol == None) {
      return NeedsMore(s);
    }
    if (s[eol] == '\n') {
      return BreaksAt(eol);
    }
    if (eol + 1 >= s.size()) {
      return NeedsMore(s);
    }
    if (s[eol + 1] != '\n') {
      return BreaksAt(eol + 1);
    }
    pos = eol + 2;
    if (size == 0) {
      break;
    }
    if (s.size() - pos <= size) {
      return NeedsMore(s);
    }
    pos += size;
    if (s[pos] != '\r') {
      return BreaksAt(pos);
    }
    if (pos + 1 >= s.size()) {
      return NeedsMore(s);
    }
    if (s[pos + 1] != '\n') {
      return BreaksAt(pos + 1);
    }
    pos += 2;
  }
  // The whole trailer section is bounded apart from its lines.
  std::size_t limit = pos + TrailerSectionLimit;
  Outcome trailers = ReferenceTrailers(s, pos);
  bool past = trailers.kind == BodyOutcome::Ended     ? trailers.at > limit
              : trailers.kind == BodyOutcome::Invalid ? trailers.at > limit
                                                      : s.size() > limit;
  return past ? BreaksAt(limit) : trailers;
}

Outcome ReferenceFixed(std::string_view s, std::uint64_t length) {
  return length <= s.size() ? EndsAt(length) : NeedsMore(s);
}

// Feeds s to a tracker in pieces of the given sizes, in turn (the rest at
// once when there are none or only empty ones), and checks each step.
Outcome Track(BodyKind kind, std::int64_t length, std::string_view s,
              const std::vector<int>& pieces) {
  BodyTracker tracker = StartBody(kind, length);
  std::size_t taken = 0;
  std::size_t from = 0;
  int emptyInARow = 0;
  for (std::size_t i = 0; from < s.size() || i == 0; ++i) {
    int piece = static_cast<int>(s.size() - from);
    if (!pieces.empty() && emptyInARow < static_cast<int>(pieces.size())) {
      piece = std::min(piece, pieces[i % pieces.size()]);
    }
    emptyInARow = piece == 0 ? emptyInARow + 1 : 0;
    BodyOutcome before = tracker.outcome;
    BodyStep step = TrackBody(&tracker, s.data() + from, piece);
    Check(step.outcome == tracker.outcome);
    Check(step.consumed >= 0 && step.consumed <= piece);
    if (before != BodyOutcome::Continues) {
      Check(step.consumed == 0 && step.outcome == before);
    } else if (step.outcome == BodyOutcome::Continues) {
      Check(step.consumed == piece);
    }
    if (before == BodyOutcome::Continues) {
      taken += static_cast<std::size_t>(step.consumed);
    }
    from += static_cast<std::size_t>(piece);
  }
  return Outcome{tracker.outcome, taken};
}

void CheckAgree(const Outcome& tracked, const Outcome& reference) {
  Check(tracked.kind == reference.kind);
  Check(tracked.at == reference.at);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view TrimSpaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// Every value of the field: the lines after the first, split at CRLF.
std::vector<std::string_view> ReferenceFieldValues(std::string_view block, std::string_view name) {
  std::vector<std::string_view> values;
  std::size_t lineStart = block.find("\r\n");
  while (lineStart != None) {
    lineStart += 2;
    std::size_t lineEnd = block.find("\r\n", lineStart);
    std::string_view line = block.substr(lineStart, lineEnd == None ? None : lineEnd - lineStart);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        EqualIgnoringCase(line.substr(0, name.size()), name)) {
      values.push_back(TrimSpaces(line.substr(name.size() + 1)));
    }
    lineStart = lineEnd;
  }
  return values;
}

void CheckFields(std::string_view block) {
  int n = static_cast<int>(block.size());
  for (const char* name : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "a"}) {
    std::vector<std::string_view> expected = ReferenceFieldValues(block, name);
    FieldSearch search;
    TextSpan value;
    std::size_t count = 0;
    while (NextFieldValue(block.data(), n, name, &search, &value)) {
      Check(count < expected.size());
      Check(value.start >= 0 && value.length >= 0 && value.start + value.length <= n);
      Check(block.substr(static_cast<std::size_t>(value.start),
                         static_cast<std::size_t>(value.length)) == expected[count]);
      ++count;
    }
    Check(count == expected.size());
    ListSearch list;
    TextSpan member;
    while (NextListMember(block.data(), n, name, &list, &member)) {
      Check(member.start >= 0 && member.length > 0 && member.start + member.length <= n);
    }
  }
}

bool Within(TextSpan span, int n) {
  return span.start >= 0 && span.length >= 0 && span.start + span.length <= n;
}

void CheckHeads(std::string_view bytes, const std::vector<int>& pieces) {
  int n = static_cast<int>(bytes.size());
  HeaderBlockEnd end = FindHeaderBlockEnd(bytes.data(), n);
  std::size_t crlf = bytes.find("\r\n\r\n");
  std::size_t crcr = bytes.find("\r\r");
  if (crlf != None) {
    Check(end.length == static_cast<int>(crlf) && end.separatorLength == 4);
  } else if (crcr != None) {
    Check(end.length == static_cast<int>(crcr) && end.separatorLength == 2);
  } else {
    Check(end.length == -1 && end.separatorLength == 0);
  }
  std::string_view block =
      end.length >= 0 ? bytes.substr(0, static_cast<std::size_t>(end.length)) : bytes;
  int h = static_cast<int>(block.size());
  CheckFields(block);

  RequestHead request = ParseRequestHead(block.data(), h);
  Check((request.verdict == RequestVerdict::Refuse400) ==
        (request.refusal != RequestRefusal::None));
  if (block.find('\0') != None) {
    Check(request.refusal == RequestRefusal::NulByte);
  }
  // A plain reference for bare line ends: every CR and LF in CRLF pairs.
  bool bare = false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r' && (i + 1 == block.size() || block[i + 1] != '\n')) bare = true;
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) bare = true;
  }
  if (block.find('\0') == None && bare) {
    Check(request.refusal == RequestRefusal::BareLineEnd);
  }
  if (request.verdict != RequestVerdict::Refuse400) {
    Check(Within(request.method, h) && Within(request.target, h));
    Check(request.method.length > 0 && request.target.length > 0);
  }
  if (request.verdict == RequestVerdict::Framed) {
    Check(request.body != BodyKind::UntilClose);
    Check(request.contentLength >= 0);
    Check(request.body == BodyKind::Fixed || request.contentLength == 0);
    Check(!request.persistent || !request.closeToken);
  }

  for (const char* method : {"GET", "HEAD", "CONNECT"}) {
    ResponseHead response =
        ParseResponseHead(block.data(), h, method, static_cast<int>(std::strlen(method)));
    Check(response.contentLength >= 0);
    Check(response.body == BodyKind::Fixed || response.contentLength == 0);
    Check(!response.reusable || (response.wellFormed && response.persistent &&
                                 !response.framingFault && response.body != BodyKind::UntilClose));
    if (!response.wellFormed) {
      Check(response.body == BodyKind::UntilClose && !response.reusable);
    } else {
      Check(response.statusCode >= 100 && response.statusCode <= 599);
    }
    if (response.leavesHttp) {
      Check(response.body == BodyKind::UntilClose);
    }
    if (response.framingFault && response.body != BodyKind::None) {
      Check(response.body == BodyKind::UntilClose);
    }
    if (end.length < 0 || method[0] != 'G') {
      continue;
    }
    // The body the head announces, behind its separator.
    std::string_view rest =
        bytes.substr(static_cast<std::size_t>(end.length + end.separatorLength));
    Outcome tracked = Track(response.body, response.contentLength, rest, pieces);
    if (response.body == BodyKind::Chunked) {
      CheckAgree(tracked, ReferenceChunked(rest));
    } else if (response.body == BodyKind::Fixed) {
      CheckAgree(tracked, ReferenceFixed(rest, static_cast<std::uint64_t>(response.contentLength)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > (1u << 20)) {
    return 0;
  }
  std::size_t cutCount = data[0] & 15u;
  std::int64_t length = data[1] | (data[2] << 8);
  if (size < 3 + cutCount) {
    return 0;
  }
  std::vector<int> pieces(data + 3, data + 3 + cutCount);
  std::string_view bytes(reinterpret_cast<const char*>(data + 3 + cutCount), size - 3 - cutCount);

  CheckAgree(Track(BodyKind::Chunked, 0, bytes, pieces), ReferenceChunked(bytes));
  CheckAgree(Track(BodyKind::Fixed, length, bytes, pieces),
             ReferenceFixed(bytes, static_cast<std::uint64_t>(length)));
  CheckAgree(Track(BodyKind::UntilClose, 0, bytes, pieces), NeedsMore(bytes));
  CheckAgree(Track(BodyKind::None, 0, bytes, pieces), EndsAt(0));
  CheckHeads(bytes, pieces);
  return 0;
}
