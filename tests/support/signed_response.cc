/*
 * Computes the bytes a test expects from the proxy. Signed cuts the response at its separator, has
 * SignatureFor hash the header block together with the key, and joins the parts around the new
 * line; the key enters the digest but not the text.
 */
#include "tests/support/signed_response.h"

#include "platform/testing/reference_md5.h"

namespace inetproxy::testing {
namespace {

// Gives the index of the separator's first byte. "\r\n\r\n" wins even when a "\r\r" stands
// earlier.
std::size_t SeparatorAt(const std::string& response) {
  std::size_t at = response.find("\r\n\r\n");
  return at != std::string::npos ? at : response.find("\r\r");
}

}  // namespace

std::string ReferenceMd5(const void* bytes, std::size_t length) {
  unsigned char digest[ReferenceMd5Size];
  if (!ReferenceMd5Digest(bytes, length, digest)) return std::string();
  static constexpr char Hex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < ReferenceMd5Size; ++i) {
    // High half first, so the byte 0xa5 becomes "a5".
    text += Hex[digest[i] >> 4];
    text += Hex[digest[i] & 0x0f];
  }
  return text;
}

std::string SignatureFor(const std::string& headerBlock, const std::string& key) {
  std::string digested = headerBlock + "\r\nX-Sign: " + key;
  return ReferenceMd5(digested.data(), digested.size());
}

std::string Signed(const std::string& response, const std::string& key) {
  std::size_t at = SeparatorAt(response);
  if (at == std::string::npos) return response;
  std::string block = response.substr(0, at);
  // The tail still begins with the separator, which also ends the signature line: "A\r\n\r\nB"
  // becomes "A\r\nX-Sign: <digits>\r\n\r\nB".
  return block + "\r\nX-Sign: " + SignatureFor(block, key) + response.substr(at);
}

std::string ErrorPage(const std::string& status, const std::string& target,
                      const std::string& message, const std::string& detail) {
  return "HTTP/1.0 " + status +
         "\r\n\r\n<HTML><HEAD><TITLE>ERROR: The requested URL could not be "
         "retrieved</TITLE></HEAD><BODY><H2>The requested URL could not be retrieved</H2><HR>"
         "<P>While trying to retrieve the URL: " +
         target + "<P>The following error was encountered: <BLOCKQUOTE>" + message + "<I>" +
         detail + "</I></BLOCKQUOTE><P><hr noshade size=1></BODY></HTML>";
}

std::string HeaderBlockOf(const std::string& response) {
  std::size_t at = SeparatorAt(response);
  return at == std::string::npos ? response : response.substr(0, at);
}

}  // namespace inetproxy::testing
