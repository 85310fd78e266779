// The leaves presented to intercepted clients: one per host, kept while
// good, minted anew near their end, the least recently used giving way.
// The authority here only counts and labels its mints; the real one's
// leaves are checked end to end by a client that verifies them.
#include "proxy/leaf_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace inetproxy {
namespace {

struct LabelledLeaf : platform::TlsIdentity {
  LabelledLeaf(std::string host, std::int64_t now) : host(std::move(host)), mintedAt(now) {}
  std::string host;
  std::int64_t mintedAt;
};

class CountingAuthority : public platform::CertificateAuthority {
 public:
  std::string CertificatePem() const override { return {}; }
  std::string KeyPem() const override { return {}; }
  std::shared_ptr<const platform::TlsIdentity> MintLeaf(std::string_view host,
                                                        std::int64_t nowUnixSeconds,
                                                        std::int64_t lifetimeSeconds,
                                                        std::string* error) const override {
    ++mints;
    lastLifetime = lifetimeSeconds;
    if (host == "refused.test") {
      *error = "no leaf for this host";
      return nullptr;
    }
    return std::make_shared<LabelledLeaf>(std::string(host), nowUnixSeconds);
  }
  mutable std::atomic<int> mints{0};
  mutable std::atomic<std::int64_t> lastLifetime{0};
};

const LabelledLeaf& Leaf(const std::shared_ptr<const platform::TlsIdentity>& identity) {
  return static_cast<const LabelledLeaf&>(*identity);
}

constexpr std::int64_t Start = 1'700'000'000;

TEST(LeafCacheTest, KeepsALeafWhileGoodAndMintsAnewNearItsEndOrBeforeItsStart) {
  CountingAuthority authority;
  LeafCache cache(&authority);
  std::string error;
  auto first = cache.Find("example.test", Start, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(authority.lastLifetime, LeafLifetimeSeconds);

  // The leaf runs from an hour before its mint for a week; it is replaced
  // once less than a day of it is left, and when the calendar went back
  // past its start.
  const std::int64_t lastGood =
      Start - LeafBackdatingSeconds + LeafLifetimeSeconds - LeafRenewalSeconds - 1;
  struct Case {
    std::int64_t now;
    bool sameLeaf;
  };
  const std::vector<Case> cases = {
      {Start, true},         {Start - LeafBackdatingSeconds, true},
      {lastGood, true},      {Start - LeafBackdatingSeconds - 1, false},
      {lastGood + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - Start);
    // Each case starts from the first leaf.
    LeafCache fresh(&authority);
    ASSERT_NE(fresh.Find("example.test", Start, &error), nullptr);
    auto found = fresh.Find("example.test", c.now, &error);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Leaf(found).mintedAt == Start, c.sameLeaf);
    EXPECT_EQ(fresh.Size(), 1u);
  }

  // A renewed leaf is the one kept afterwards.
  auto renewed = cache.Find("example.test", lastGood + 1, &error);
  EXPECT_EQ(Leaf(renewed).mintedAt, lastGood + 1);
  EXPECT_EQ(cache.Find("example.test", lastGood + 2, &error), renewed);
  EXPECT_EQ(cache.Minted(), 2u);
}

TEST(LeafCacheTest, TheLeastRecentlyUsedHostGivesWayAndAFailedMintCachesNothing) {
  CountingAuthority authority;
  LeafCache cache(&authority, 3);
  std::string error;
  for (const char* host : {"a.test", "b.test", "c.test"}) {
    ASSERT_NE(cache.Find(host, Start, &error), nullptr);
  }
  // a.test is used again, so b.test is the least recently used.
  ASSERT_NE(cache.Find("a.test", Start, &error), nullptr);
  ASSERT_NE(cache.Find("d.test", Start, &error), nullptr);
  EXPECT_EQ(cache.Size(), 3u);
  int mints = authority.mints;
  for (const char* host : {"a.test", "c.test", "d.test"}) {
    auto found = cache.Find(host, Start + 1, &error);
    EXPECT_EQ(Leaf(found).host, host);
  }
  EXPECT_EQ(authority.mints, mints);
  ASSERT_NE(cache.Find("b.test", Start, &error), nullptr);
  EXPECT_EQ(authority.mints, mints + 1);

  // Names and addresses are keys as given: each its own leaf.
  ASSERT_NE(cache.Find("127.0.0.1", Start, &error), nullptr);
  EXPECT_EQ(Leaf(cache.Find("127.0.0.1", Start, &error)).host, "127.0.0.1");

  EXPECT_EQ(cache.Find("refused.test", Start, &error), nullptr);
  EXPECT_EQ(error, "no leaf for this host");
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Find("refused.test", Start, &error), nullptr);
}

TEST(LeafCacheTest, WorkersShareOneCacheAndEveryHostKeepsOneLeaf) {
  CountingAuthority authority;
  LeafCache cache(&authority, 8);
  constexpr int Workers = 4;
  constexpr int Rounds = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < Workers; ++w) {
    workers.emplace_back([&cache, &wrong, w] {
      std::string error;
      for (int i = 0; i < Rounds; ++i) {
        // Twelve hosts through eight places: hits, misses and evictions.
        std::string host = "host" + std::to_string((i + w) % 12) + ".test";
        auto found = cache.Find(host, Start, &error);
        if (found == nullptr || Leaf(found).host != host) ++wrong;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(cache.Size(), 8u);
  EXPECT_EQ(cache.Minted(), static_cast<std::uint64_t>(authority.mints));
}

}  // namespace
}  // namespace inetproxy
