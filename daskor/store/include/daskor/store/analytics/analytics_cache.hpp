// The result cache of the costly statistics reads (repository statistics and
// the scoring-factor aggregates) and the keys they address it by.
//
//   ScoringCache& cache = caches->scoring;   // the store's AnalyticsCaches
//   CacheKey key = scoring_cache_key(agents, window, baseline, scope, watermark, cache.window_bucket());
//   if (auto hit = cache.get(key)) { ...copy *hit... }
//   cache.insert(key, list, scoring_list_weight(list));
//
// A key is the SHA-256 digest over the operation's tag, a digest of the
// request (list members hashed with their lengths, so two different requests
// never share a key), a digest of the caller's scope and the window's bucket
// numbers. The cache is bounded in entries (1024) and in estimated weight
// (64 MiB), evicts the least recently used entry first, and forgets an entry
// 30 seconds after it was stored (monotonic clock).
//
// Thread-safe: one mutex per cache, held only for a lookup or a store; values
// are shared immutable, and readers copy before changing anything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daskor/read/analytics_filters.hpp"
#include "daskor/read/analytics_records.hpp"
#include "daskor/read/statistics_records.hpp"
#include "daskor/read/time_window.hpp"
#include "daskor/store/analytics/analytics_scope.hpp"
#include "daskor/store/analytics/byte_budget_lru.hpp"

namespace daskor::store {

using CacheKey = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;

template <class Value>
class BoundedCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::uint64_t kMaxEntries = 1024;
  static constexpr std::uint64_t kMaxWeightBytes = 64ull * 1024 * 1024;
  static constexpr std::chrono::seconds kTtl{30};
  static constexpr std::chrono::seconds kWindowBucket{3600};

  explicit BoundedCache(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  std::chrono::nanoseconds window_bucket() const noexcept { return kWindowBucket; }

  // The value stored under `key` when it is younger than the TTL; the entry
  // becomes the most recently used. An expired entry is removed.
  std::shared_ptr<const Value> get(const CacheKey& key) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    return lru_.get(key, kTtl, now).first;
  }

  // Stores `value` under `key` (replacing an entry of that key), then evicts
  // the least recently used entries until both limits hold again; a value
  // heavier than the whole budget therefore leaves the cache empty.
  std::shared_ptr<const Value> insert(const CacheKey& key, Value value, std::uint64_t weight) {
    auto shared = std::make_shared<const Value>(std::move(value));
    const auto now = now_();
    std::lock_guard lock(mutex_);
    lru_.insert(key, shared, weight, now);
    return shared;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lru_.size();
  }

 private:
  Clock now_;
  mutable std::mutex mutex_;
  ByteBudgetLru<Value, CacheKey> lru_{kMaxEntries, kMaxWeightBytes};
};

using ScoringCache = BoundedCache<std::vector<read::ScoringFactorAggregate>>;
using RepositoryCache = BoundedCache<read::RepositoryStatistics>;

// The digest of a caller's scope: its variant, and for an authenticated
// caller its key and its sorted family and community ids.
Digest32 caller_scope_digest(const AdmittedScope& scope);

// The final key: operation tag, request digest, scope digest and the window's
// lower and upper bucket numbers of `bucket`.
CacheKey cache_key(std::string_view operation_tag, const Digest32& filter_digest, const Digest32& scope_digest,
                   std::int64_t since_ms, std::int64_t until_ms, std::chrono::nanoseconds bucket);

// The digest of a repository filter: its window and every list in the order
// given, each member with its length, so two different filters never share
// a digest (nor lists that differ only in order).
Digest32 repository_filter_digest(const read::RepositoryFilter& filter);

// The key of a repository-statistics request.
CacheKey repository_statistics_cache_key(const read::RepositoryFilter& filter, const AdmittedScope& scope,
                                         std::chrono::nanoseconds bucket);

// The key of a scoring request; the agent list is taken sorted, so every
// order of the same agents shares a key.
CacheKey scoring_cache_key(std::span<const std::string> agent_id_hashes, const read::TimeWindow& window,
                           const std::optional<read::TimeWindow>& baseline, const AdmittedScope& scope,
                           std::int64_t watermark_ms, std::chrono::nanoseconds bucket);

}  // namespace daskor::store
