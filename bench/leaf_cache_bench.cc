// What an intercepted CONNECT costs in leaves: minting one (a P-256 key
// and a signature by the root), and finding one the cache keeps, side by
// side, so that the ratio says whether a mint may stay on a worker's loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tls.h"
#include "proxy/leaf_cache.h"

namespace inetproxy {
namespace {

constexpr std::int64_t Now = 1'800'000'000;

const platform::CertificateAuthority& Authority() {
  static std::unique_ptr<platform::CertificateAuthority> authority =
      platform::CertificateAuthority::Generate("bench CA", Now, nullptr);
  return *authority;
}

void MintLeaf(benchmark::State& state) {
  std::string error;
  std::uint64_t host = 0;
  for (auto _ : state) {
    auto leaf = Authority().MintLeaf("host" + std::to_string(++host) + ".test", Now,
                                     LeafLifetimeSeconds, &error);
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(MintLeaf)->Unit(benchmark::kMicrosecond);

void FindCachedLeaf(benchmark::State& state) {
  LeafCache cache(&Authority());
  std::string error;
  for (int i = 0; i < 256; ++i) cache.Find("host" + std::to_string(i) + ".test", Now, &error);
  int i = 0;
  for (auto _ : state) {
    auto leaf = cache.Find("host" + std::to_string(i++ & 255) + ".test", Now, &error);
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(FindCachedLeaf)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inetproxy

BENCHMARK_MAIN();
