#include "proxy/leaf_cache.h"

#include <utility>

namespace inetproxy {

LeafCache::LeafCache(const platform::CertificateAuthority* authority, std::size_t capacity)
    : authority_(authority), capacity_(capacity > 0 ? capacity : 1) {}

bool LeafCache::Good(const Entry& entry, std::int64_t now) const {
  std::int64_t validFrom = entry.mintedAt - LeafBackdatingSeconds;
  std::int64_t validUntil = validFrom + LeafLifetimeSeconds;
  return now >= validFrom && now < validUntil - LeafRenewalSeconds;
}

std::shared_ptr<const platform::TlsIdentity> LeafCache::Find(std::string_view host,
                                                             std::int64_t nowUnixSeconds,
                                                             std::string* error) {
  std::string key(host);
  {
    platform::MutexLock hold(&lock_);
    auto found = entries_.find(key);
    if (found != entries_.end() && Good(found->second, nowUnixSeconds)) {
      order_.splice(order_.begin(), order_, found->second.place);
      return found->second.identity;
    }
  }
  // Minted without the lock: a lookup of another host need not wait for it.
  std::shared_ptr<const platform::TlsIdentity> identity =
      authority_->MintLeaf(host, nowUnixSeconds, LeafLifetimeSeconds, error);
  if (identity == nullptr) return nullptr;

  platform::MutexLock hold(&lock_);
  ++minted_;
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    found->second.identity = identity;
    found->second.mintedAt = nowUnixSeconds;
    order_.splice(order_.begin(), order_, found->second.place);
    return identity;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  Entry entry;
  entry.identity = identity;
  entry.mintedAt = nowUnixSeconds;
  entry.place = order_.begin();
  entries_.emplace(std::move(key), std::move(entry));
  return identity;
}

std::size_t LeafCache::Size() const {
  platform::MutexLock hold(&lock_);
  return entries_.size();
}

std::uint64_t LeafCache::Minted() const {
  platform::MutexLock hold(&lock_);
  return minted_;
}

}  // namespace inetproxy
