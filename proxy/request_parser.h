// The little HTTP the proxy reads: the request line, an absolute target's
// host, port and path, one header's value, the exact keep-alive line, and
// the rewrite of an absolute request line into origin form.
//
// Every comparison is exact and case-sensitive, byte for byte. The parsers
// take bytes and their count, never a socket, and keep no state.
// Owns: nothing; returned texts belong to the caller.
// Threads: any thread; RewriteAbsoluteRequest only on the connection's thread.
// Failures: as documented per operation; an allocation failure gives none or
// 0 and leaves every queue as it was.
#pragma once

#include <cstdint>

#include "base/owned_text.h"
#include "proxy/connection.h"

namespace inetproxy {

// A port number read from the front of n bytes the way atoi reads a number
// (leading white space, one sign, the decimal digits up to the first other
// byte or the end, 0 without digits), modulo 65536: "-1" is 65535, "65536"
// is 0. Every port the proxy reads, from its options, a target or a Host
// header, is read here.
std::uint16_t ReadPort(const char* bytes, int n);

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

// 1 when the target contains "://".
int IsAbsoluteUrl(const char* target);

// Splits an absolute URL into host, port (ReadPort from the first ':' of the
// authority, 80 when there is none) and path ("/" when there is none). 0 when there is no "://"
// or no memory.
int SplitUrl(const char* url, OwnedText* host, std::uint16_t* port, OwnedText* path);

// The host of an absolute URL (none without "://") and its port (80 unless
// given).
OwnedText HostFromUrl(const char* url, std::uint16_t* port);

// The text after the first occurrence of `name` up to the next CR, unchanged;
// none when the name or the CR is missing.
OwnedText HeaderValue(const char* bytes, int n, const char* name);

// 1 when the bytes contain the exact line "Connection: Keep-Alive\r\n".
int HasKeepAliveHeader(const char* bytes, int n);

// Rewrites the request line at the front of the connection's server queue
// into origin form for the target, adding "Host: " right after it when its
// header block has no Host field (in any letter case). 0 when the target cannot be split or no
// memory can be had (the queue is then unchanged); 1 otherwise, also when the queue's first line
// cannot be split (left unchanged).
int RewriteAbsoluteRequest(Connection* connection, const char* target);

}  // namespace inetproxy
