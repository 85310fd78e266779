// The leaf certificates the proxy presents to the clients whose CONNECTs it
// intercepts: one per CONNECT host, minted by the proxy's certificate
// authority on first use and kept in a bounded cache, the least recently
// used leaf giving way when it is full.
//
// A leaf is valid from an hour before it is minted (a client whose clock is
// a little behind still takes it) for LeafLifetimeSeconds; a cached leaf
// within LeafRenewalSeconds of its end, or not yet valid by the clock (the
// calendar went back), is minted anew. The host is the cache's key as the
// caller gives it: a name in lower case, or an address literal without
// brackets (what goes into the leaf's subject alternative name).
//
// Owns: the cached identities (shared with the sessions that present them)
// and its lock.
// Threads: Find from any worker at once. The lock guards the map and the
// order of use only; a mint runs outside it, so one slow mint holds up no
// other worker's lookup. Two workers that miss the same host at once both
// mint; the second leaf stored wins, and both are valid. The lock comes
// after no other and before none.
// Failures: Find returns nullptr with the authority's reason in *error
// (never key material); nothing is cached then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/tls.h"

namespace inetproxy {

// A week: short enough that a leaf copied off a client is of little use for
// long, long enough that a busy proxy mints each host's leaf rarely.
inline constexpr std::int64_t LeafLifetimeSeconds = 7 * 24 * 60 * 60;
// A leaf within a day of its end is replaced before a client sees it run out.
inline constexpr std::int64_t LeafRenewalSeconds = 24 * 60 * 60;
// How far before its minting a leaf is valid (the authority's backdating).
inline constexpr std::int64_t LeafBackdatingSeconds = 60 * 60;
// The hosts whose leaves are kept: a browser session touches a few hundred
// sites; a leaf and its key take about a kilobyte.
inline constexpr std::size_t LeafCacheCapacity = 1024;

class LeafCache {
 public:
  // `authority` outlives the cache.
  explicit LeafCache(const platform::CertificateAuthority* authority,
                     std::size_t capacity = LeafCacheCapacity);
  LeafCache(const LeafCache&) = delete;
  LeafCache& operator=(const LeafCache&) = delete;

  // The leaf for `host` at the calendar time `nowUnixSeconds`: the cached
  // one while it is good, else a new one, cached.
  std::shared_ptr<const platform::TlsIdentity> Find(std::string_view host,
                                                    std::int64_t nowUnixSeconds, std::string* error)
      EXCLUDES(lock_);

  // Hosts cached, and leaves minted since the cache was made (tests and
  // the metrics).
  std::size_t Size() const EXCLUDES(lock_);
  std::uint64_t Minted() const EXCLUDES(lock_);

 private:
  struct Entry {
    std::shared_ptr<const platform::TlsIdentity> identity;
    std::int64_t mintedAt = 0;
    // Where the host stands in `order_`.
    std::list<std::string>::iterator place;
  };
  bool Good(const Entry& entry, std::int64_t now) const;

  const platform::CertificateAuthority* const authority_;
  const std::size_t capacity_;
  mutable platform::Mutex lock_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(lock_);
  // The hosts, the most recently used first.
  std::list<std::string> order_ GUARDED_BY(lock_);
  std::uint64_t minted_ GUARDED_BY(lock_) = 0;
};

}  // namespace inetproxy
