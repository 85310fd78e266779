// What a client of the proxy should receive, computed independently of the
// proxy's own code: the "X-Sign" value from the system's MD5
// (platform/testing/reference_md5.h), a response with its signature line
// inserted, and the proxy's error page.
//
// Owns: nothing. Threads: any. Failures: none; a response without a header
// separator comes back unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace inetproxy::testing {

// 32 lowercase hex digits of MD5(bytes), from the system's cryptography;
// empty when it failed.
std::string ReferenceMd5(const void* bytes, std::size_t length);

// 32 lowercase hex digits of MD5(headerBlock + "\r\nX-Sign: " + key).
std::string SignatureFor(const std::string& headerBlock, const std::string& key);

// The response as a client receives it: "\r\nX-Sign: <digits>" inserted in
// front of the first "\r\n\r\n" (or, without one, the first "\r\r").
std::string Signed(const std::string& response, const std::string& key);

// The error page as it leaves the proxy before signing, with its status
// ("502 Bad Gateway"), for texts that are given already HTML-escaped.
std::string ErrorPage(const std::string& status, const std::string& target,
                      const std::string& message, const std::string& detail);

// The part of a response before its header separator, or the whole response
// when it has none.
std::string HeaderBlockOf(const std::string& response);

}  // namespace inetproxy::testing
