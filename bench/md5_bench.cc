// MD5 throughput of DigestHex against libcrypto's MD5 on 64 KiB messages,
// and the cost of signing a typical 400-byte response header block, both as
// the digest alone and through AppendResponse.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "proxy/connection.h"
#include "proxy/proxy_context.h"
#include "proxy/response_intake.h"
#include "proxy/signing_key.h"

namespace {

using namespace inetproxy;

constexpr std::size_t MessageSize = 64 * 1024;

std::vector<unsigned char> Message() {
  std::vector<unsigned char> bytes(MessageSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  }
  return bytes;
}

void BM_DigestHex64KiB(benchmark::State& state) {
  std::vector<unsigned char> message = Message();
  for (auto _ : state) {
    char digest[33];
    DigestHexInto(message.data(), message.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MessageSize));
}
BENCHMARK(BM_DigestHex64KiB);

void BM_LibcryptoMd5_64KiB(benchmark::State& state) {
  std::vector<unsigned char> message = Message();
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest, &length, md5, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MessageSize));
}
BENCHMARK(BM_LibcryptoMd5_64KiB);

// A header block of 400 bytes as an origin server sends it, separator and a
// little body behind it.
std::string TypicalHeaderBlock() {
  std::string header =
      "HTTP/1.1 200 OK\r\n"
      "Date: Tue, 11 Jun 2024 10:15:42 GMT\r\n"
      "Server: Apache/2.4.57 (Debian)\r\n"
      "Last-Modified: Mon, 10 Jun 2024 08:01:12 GMT\r\n"
      "ETag: \"2aa6-61a86e4b1f3c0\"\r\n"
      "Accept-Ranges: bytes\r\n"
      "Content-Length: 10918\r\n"
      "Vary: Accept-Encoding\r\n"
      "Cache-Control: max-age=3600\r\n"
      "Connection: close\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "X-Content-Type-Options: nosniff";
  header.resize(400, 'x');
  return header;
}

void BM_SignHeaderBlock400(benchmark::State& state) {
  SetSigningKeyForTesting("bench-key-1");
  std::string header = TypicalHeaderBlock();
  for (auto _ : state) {
    char signature[33];
    SignHeaderBlock(header.data(), static_cast<int>(header.size()), signature);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignHeaderBlock400);

// One whole intake of the response's first piece in Replay mode (nothing is
// recorded): exact-fit storage, separator search, digest and insertion.
void BM_AppendResponseHeader400(benchmark::State& state) {
  SetSigningKeyForTesting("bench-key-1");
  std::string piece = TypicalHeaderBlock() + "\r\n\r\n<html><body>hello</body></html>";
  ProxyContext context;
  for (auto _ : state) {
    Connection connection;
    InitConnection(&connection, Replay, &context);
    int taken = AppendResponse(&connection, piece.data(), static_cast<int>(piece.size()));
    benchmark::DoNotOptimize(taken);
    benchmark::DoNotOptimize(connection.toClient.bytes);
    DestroyConnection(&connection);
  }
}
BENCHMARK(BM_AppendResponseHeader400);

}  // namespace

BENCHMARK_MAIN();
