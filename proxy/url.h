// The one reader of http and https URLs and authorities (RFC 9112 section
// 3.2, RFC 3986): request targets on both ports, Host values, and the -P and -R
// option values. What it accepts names exactly one host and port, in a form
// that every later reader (the resolver, the server, an upstream proxy)
// reads the same way; everything else is refused, never repaired.
//
// A host is one of three kinds:
// - a registered name: letters, digits, '-' and '.' only (a name that
//   begins with a digit is a name, such as "3com.test");
// - an IPv4 literal: exactly four dotted decimal parts of one to three
//   digits, each at most 255; nothing else is read as an address;
// - an IPv6 literal in brackets: the whole IPv6address grammar of RFC 3986,
//   "::" and an IPv4 tail included; zone identifiers and IPvFuture refused.
// A port is 1 to 65535 in one to five decimal digits; an empty port (a ':'
// with nothing after it) is the scheme's default: 80 for http (and for a
// Host value or an option), 443 for https.
//
// The reader keeps no state and allocates nothing: what it finds is given as
// positions within the bytes it read. UrlKeyText and AuthorityText build the
// normalised texts.
// Owns: nothing; built texts belong to the caller.
// Threads: any thread.
// Failures: every input, however malformed, gives a verdict; the reader never
// reads outside the n bytes given. The text builders return none when no
// memory can be had.
#pragma once

#include <cstdint>

#include "base/owned_text.h"
#include "proxy/http_framing.h"

namespace inetproxy {

inline constexpr std::uint16_t DefaultHttpPort = 80;
inline constexpr std::uint16_t DefaultHttpsPort = 443;

// The scheme of an absolute target; an origin-form target's is http.
enum class UrlScheme : std::uint8_t {
  Http,
  Https,  // fetched over TLS
};

enum class HostKind : std::uint8_t {
  Name,  // to be looked up
  Ipv4,  // a dotted-quad literal, never looked up
  Ipv6,  // a bracketed literal, never looked up
};

enum class UrlVerdict : std::uint8_t {
  Valid,
  Malformed,    // 400: no URL this reader accepts
  UserInfo,     // 400: "user@" or "user:password@" before the host
  OtherScheme,  // 400: a scheme other than http or https
};

// Where a URL's host and port stand within the bytes read.
struct UrlAuthority {
  HostKind kind = HostKind::Name;
  // The host as it should be looked up or connected to: a name or an IPv4
  // literal as written, an IPv6 literal without its brackets.
  TextSpan host;
  // The host as written, brackets included.
  TextSpan written;
  std::uint16_t port = DefaultHttpPort;
  // The port its scheme implies, which AuthorityText leaves out.
  std::uint16_t defaultPort = DefaultHttpPort;
  // The IPv4 literal's value, host byte order; 0 for the other kinds.
  std::uint32_t ipv4 = 0;
};

enum class TargetForm : std::uint8_t {
  Origin,    // "/path?query": the host comes from the Host line
  Absolute,  // "http://authority/path?query" or "https://..."
  Asterisk,  // "*", for OPTIONS only
};

struct RequestTarget {
  UrlVerdict verdict = UrlVerdict::Malformed;
  TargetForm form = TargetForm::Origin;
  UrlScheme scheme = UrlScheme::Http;  // Https only for an absolute https target
  UrlAuthority authority;              // Absolute form only
  // The path and query: the whole target in origin form; in absolute form
  // what follows the authority (empty when nothing does); empty for "*".
  TextSpan path;
};

// Reads a request target of n bytes (the bytes between the request line's
// blanks). `options` says whether the method is OPTIONS, the only one for
// which "*" is a target. A path or query may hold any visible ASCII byte and
// any byte above 0x7F, but no '#' (a fragment is never sent) and no control
// byte.
RequestTarget ReadRequestTarget(const char* text, int n, bool options);

// Reads "host", "host:" or "host:port" (a Host value, or an option with
// `portRequired`, where the port must be given); without a port, the port is
// `defaultPort`. Valid, UserInfo (an '@' anywhere) or Malformed.
UrlVerdict ReadAuthority(const char* text, int n, bool portRequired, UrlAuthority* authority,
                         std::uint16_t defaultPort = DefaultHttpPort);

// The authority as it names the resource: the host as written in lower
// case, brackets kept, then ":port" unless the port is its scheme's default
// (authority.defaultPort). Built
// from the bytes the authority was read from.
OwnedText AuthorityText(const char* text, const UrlAuthority& authority);

// The host as it is to be looked up or connected to: a name as written, an
// IPv4 literal in its plain decimal form (so that no later reader takes
// "010" for octal), an IPv6 literal without brackets.
OwnedText ConnectHostText(const char* text, const UrlAuthority& authority);

// The absolute URL a recording is filed under: "http://" or "https://" as
// `scheme` says, AuthorityText, then the path and query as sent. An empty path (an absolute target
// without one, or "*") is "/" (RFC 9112 section 3.2.1), except for OPTIONS,
// where it names the whole server as "*" does (section 3.2.4) and adds
// nothing. `authorityBytes` are the bytes the authority was read from;
// `pathBytes` those of the target.
OwnedText UrlKeyText(const char* authorityBytes, const UrlAuthority& authority,
                     const char* pathBytes, TextSpan path, bool options, UrlScheme scheme);

// True for a strict dotted-quad IPv4 address of exactly n bytes, with its
// value in host byte order.
bool ReadIpv4Literal(const char* text, int n, std::uint32_t* address);

// True for the RFC 3986 IPv6address grammar on exactly n bytes (no brackets).
bool IsIpv6Literal(const char* text, int n);

}  // namespace inetproxy
