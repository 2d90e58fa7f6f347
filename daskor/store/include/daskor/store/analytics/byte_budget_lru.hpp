// A least-recently-used map bounded twice: by its number of entries and by a
// byte budget over the cost the caller states for each entry. Lookups carry
// a time-to-live counted from the insert; an entry found older is removed.
//
//   ByteBudgetLru<Stats> lru(1024, 64 << 20);
//   lru.insert(key, std::make_shared<const Stats>(s), estimated_bytes, steady_clock::now());
//   auto [value, expired] = lru.get(key, 30s, steady_clock::now());
//
// Keys are identified by a 32-byte digest (the key record may carry more,
// which travels with the entry unread); the table hashes digests with SipHash
// under a key drawn at random for each instance, so a caller that chooses
// digests cannot aim them at one bucket.
//
// After an insert the map holds at most max_entries entries and at most
// max_bytes of cost, unless it is empty: an entry whose cost alone exceeds
// the budget evicts every other entry and then itself.
//
// Ownership: values are shared; a value handed out stays valid after its
// entry leaves. Thread-safety: none; the owner serialises every call.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

namespace daskor::store {

using LruDigest = std::array<std::uint8_t, 32>;

// The digest of a key: the key itself when it is one, else its `digest`.
inline const LruDigest& lru_digest(const LruDigest& key) noexcept { return key; }
template <class Key>
const LruDigest& lru_digest(const Key& key) noexcept {
  return key.digest;
}

// SipHash of a digest under a key drawn at random when the hasher is made.
class LruDigestHash {
 public:
  LruDigestHash();
  std::size_t operator()(const LruDigest& digest) const noexcept;

 private:
  std::array<unsigned char, 16> secret_{};
};

template <class Value, class Key = LruDigest>
class ByteBudgetLru {
 public:
  using Clock = std::chrono::steady_clock;

  ByteBudgetLru(std::uint64_t max_entries, std::uint64_t max_bytes)
      : slots_(0, LruDigestHash()), max_entries_(max_entries), max_bytes_(max_bytes) {}

  // Stores or replaces the key's entry, then evicts least recently used
  // entries until both limits hold; the number evicted (the new entry
  // included when it went too; a replaced entry is not counted).
  std::uint64_t insert(const Key& key, std::shared_ptr<const Value> value, std::uint64_t cost,
                       Clock::time_point inserted_at) {
    const std::uint64_t stamp = ++tick_;
    remove(key);
    slots_.emplace(lru_digest(key), Slot{key, std::move(value), cost, inserted_at, stamp});
    total_bytes_ = cost > std::numeric_limits<std::uint64_t>::max() - total_bytes_
                       ? std::numeric_limits<std::uint64_t>::max()
                       : total_bytes_ + cost;
    std::uint64_t evicted = 0;
    while (!slots_.empty() && (slots_.size() > max_entries_ || total_bytes_ > max_bytes_)) {
      auto oldest = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      erase(oldest);
      ++evicted;
    }
    return evicted;
  }

  // The value, and whether the lookup found the entry expired (age at least
  // `ttl`) and removed it. A hit makes the entry the most recently used; its
  // time-to-live still counts from its insert.
  std::pair<std::shared_ptr<const Value>, bool> get(const Key& key, Clock::duration ttl, Clock::time_point now) {
    auto it = slots_.find(lru_digest(key));
    if (it == slots_.end()) return {nullptr, false};
    const auto age = now > it->second.inserted_at ? now - it->second.inserted_at : Clock::duration::zero();
    if (age >= ttl) {
      erase(it);
      return {nullptr, true};
    }
    it->second.last_used = ++tick_;
    return {it->second.value, false};
  }

  void remove(const Key& key) {
    if (auto it = slots_.find(lru_digest(key)); it != slots_.end()) erase(it);
  }

  std::size_t size() const noexcept { return slots_.size(); }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  // The key record stored with the digest's entry.
  const Key* stored_key(const Key& key) const {
    auto it = slots_.find(lru_digest(key));
    return it == slots_.end() ? nullptr : &it->second.key;
  }

 private:
  struct Slot {
    Key key;
    std::shared_ptr<const Value> value;
    std::uint64_t cost = 0;
    Clock::time_point inserted_at;
    std::uint64_t last_used = 0;
  };

  using Table = std::unordered_map<LruDigest, Slot, LruDigestHash>;

  void erase(typename Table::iterator it) {
    total_bytes_ = it->second.cost > total_bytes_ ? 0 : total_bytes_ - it->second.cost;
    slots_.erase(it);
  }

  Table slots_;
  std::uint64_t max_entries_;
  std::uint64_t max_bytes_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t tick_ = 0;
};

}  // namespace daskor::store
