// The little HTTP the proxy reads: the request line, one header's value,
// the exact keep-alive line, the screen of a request head as it arrives, the
// Via lines, and the rewrite of a head before it is forwarded. URLs and
// hosts are read in proxy/url.h.
//
// Every comparison is exact and case-sensitive, byte for byte. The parsers
// take bytes and their count, never a socket, and keep no state.
// Owns: nothing; returned texts belong to the caller.
// Threads: any thread; RewriteRequestHead only on the connection's thread.
// Failures: as documented per operation; an allocation failure gives none or
// 0 and leaves every queue as it was.
#pragma once

#include <cstdint>

#include "base/owned_text.h"
#include "proxy/connection.h"

namespace inetproxy {

// Position of the first occurrence of the needle (zero-terminated) inside
// the n bytes, or -1. Always -1 when n <= 0; an empty needle matches at 0.
int FindBytes(const char* bytes, const char* needle, int n);

// Parses the request line among n bytes. Returns 0 when it is malformed;
// 1 otherwise, with *target none while no CR has arrived yet, else the
// target (possibly empty), and *keepAlive set (HTTP/1.1 or later, or the
// exact line "Connection: Keep-Alive\r\n").
int ParseRequestLine(const char* bytes, int n, OwnedText* target, int* keepAlive);

// The method of the request line at the front of n bytes: the bytes before
// its first blank, unchanged. None when no blank has arrived, or no memory.
OwnedText RequestMethod(const char* bytes, int n);

// The text after the first occurrence of `name` up to the next CR, unchanged;
// none when the name or the CR is missing.
OwnedText HeaderValue(const char* bytes, int n, const char* name);

// 1 when the bytes contain the exact line "Connection: Keep-Alive\r\n".
int HasKeepAliveHeader(const char* bytes, int n);

// Limits on a request head, as production proxies set them: nginx reads a
// request line or a field line of at most 8 KiB (large_client_header_buffers
// 4 8k), 32 KiB in all; Apache takes at most 100 field lines
// (LimitRequestFields). The whole head stays below QueueLimit, so a relay
// never stops reading the client before the head is judged.
inline constexpr int RequestLineLimit = 8 * 1024;  // bytes before its CRLF
inline constexpr int FieldLineLimit = 8 * 1024;    // bytes before its CRLF
inline constexpr int FieldLineCountLimit = 100;
inline constexpr int RequestHeadLimit = 32 * 1024;  // the whole head, its empty line included

enum class HeadScreen : std::uint8_t {
  Incomplete,           // nothing wrong so far, the empty line not yet come
  Complete,             // `length` bytes, up to and with the empty line's CRLF
  BadRequest,           // 400: a bare CR or LF, a NUL, a malformed request line
  UriTooLong,           // 414: a request line over RequestLineLimit
  FieldsTooLarge,       // 431: a field line, their count or the head over its limit
  VersionNotSupported,  // 505: "HTTP/d.d" with a major version other than 1
};
struct HeadCheck {
  HeadScreen verdict = HeadScreen::Incomplete;
  int length = 0;  // Complete only
};

// Judges the head at the front of n bytes as far as it has arrived, so that
// a request that can never be read is answered at once, not when the head
// would have been complete or the client time limit has passed. The request
// line must be "method SP target SP HTTP/d.d CRLF" with one blank each, a
// method of token characters and a target without control bytes; every
// line ends in CRLF. A CR as the last byte is judged when its next one
// comes.
HeadCheck ScreenRequestHead(const char* bytes, int n);

// Whether a Via field of the head (any line, any member) was received by
// `pseudonym` (ASCII case ignored): the request has passed this proxy
// already.
bool ViaNames(const char* block, int n, const char* pseudonym);

// Rebuilds the head of headLength bytes (its empty line included) at the
// front of the connection's server queue: the request target replaced by
// `originTarget` unless it is nullptr; when `host` is given, every Host line
// dropped and "Host: <host>" put right after the request line; when `via` is
// given, "Via: <via>" added as the last field line. The bytes behind the
// head stay as they are. 0 when no memory can be had (the queue is then
// unchanged), else 1.
int RewriteRequestHead(Connection* connection, int headLength, const char* originTarget,
                       const char* host, const char* via);

}  // namespace inetproxy
