#include "tests/support/signed_response.h"

#include <openssl/evp.h>

namespace inetproxy::testing {
namespace {

std::size_t SeparatorAt(const std::string& response) {
  std::size_t at = response.find("\r\n\r\n");
  return at != std::string::npos ? at : response.find("\r\r");
}

}  // namespace

std::string ReferenceMd5(const void* bytes, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(bytes, length, digest, &digestLength, EVP_md5(), nullptr);
  static constexpr char Hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digestLength; ++i) {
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
