/*
 * Derives cache keys by hashing a request into SHA-256 digests. The repository and scoring
 * functions digest their filter and the caller's scope separately, and cache_key joins both with
 * the operation's tag and the time buckets. Since the hash sees one flat run of bytes, the tags,
 * counts and order of the calls are part of the key: changing any of them makes earlier keys
 * unreachable.
 */
#include "daskor/store/analytics/analytics_cache.hpp"

#include <algorithm>
#include <limits>

#include "common/floor_div.hpp"
#include "crypto/sha.hpp"

namespace daskor::store {

namespace {

// The byte string a digest is taken over: tags end in 0x00, integers are
// 8 bytes little-endian, texts carry their length before their bytes.
class DigestInput {
 public:
  DigestInput& tag(std::string_view text) {
    hasher_.update(text);
    const std::uint8_t zero = 0;
    hasher_.update(std::span<const std::uint8_t>(&zero, 1));
    return *this;
  }
  // Shifting fixes the byte order whatever the host's: 258 is hashed as 02 01 followed by six zero
  // bytes.
  DigestInput& u64(std::uint64_t v) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    hasher_.update(bytes);
    return *this;
  }
  DigestInput& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  DigestInput& byte(std::uint8_t v) {
    hasher_.update(std::span<const std::uint8_t>(&v, 1));
    return *this;
  }
  // The length keeps neighbouring texts apart: "ab", "c" and "a", "bc" would otherwise hash the
  // same bytes.
  DigestInput& counted(std::string_view text) {
    u64(text.size());
    hasher_.update(text);
    return *this;
  }
  // Sorts views, leaving the caller's list as it was. {b, a} and {a, b} give the same bytes, but
  // duplicates are kept, so {a, a, b} differs from both.
  DigestInput& sorted_list(std::span<const std::string> items) {
    std::vector<std::string_view> sorted(items.begin(), items.end());
    std::stable_sort(sorted.begin(), sorted.end());
    u64(sorted.size());
    for (auto s : sorted) counted(s);
    return *this;
  }
  // In the order given: a different order is a different request.
  DigestInput& ordered_list(std::span<const std::string> items) {
    u64(items.size());
    for (const auto& s : items) counted(s);
    return *this;
  }
  // Needs no length, as a digest is 32 bytes every time.
  DigestInput& digest(const Digest32& d) {
    hasher_.update(d);
    return *this;
  }
  Digest32 finish() { return hasher_.finish(); }

 private:
  crypto::Sha256 hasher_;
};

}  // namespace

Digest32 caller_scope_digest(const AdmittedScope& scope) {
  DigestInput in;
  in.tag("CallerScope:v4.0").byte(scope.authenticated ? 1 : 0);
  // Callers who are not authenticated share one digest, whatever the other fields hold. For the
  // rest the key_id is included, so two identities get separate entries even with equal
  // memberships.
  if (scope.authenticated) in.counted(scope.key_id).sorted_list(scope.families).sorted_list(scope.communities);
  return in.finish();
}

CacheKey cache_key(std::string_view operation_tag, const Digest32& filter_digest, const Digest32& scope_digest,
                   std::int64_t since_ms, std::int64_t until_ms, std::chrono::nanoseconds bucket) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bucket).count();
  // A bucket under one millisecond truncates to 0 and would make the divisions below divide by
  // zero; 1 is the least width.
  const std::int64_t bucket_ms = std::max<std::int64_t>(ms, 1);
  DigestInput in;
  in.tag("CacheKey:v4.0").counted(operation_tag).digest(filter_digest).digest(scope_digest);
  // The bounds are hashed as bucket numbers, smaller first: with a 60,000 ms bucket, 125,000
  // becomes 2. The width follows them, because the same number means another time under another
  // width.
  in.i64(common::floor_div(std::min(since_ms, until_ms), bucket_ms));
  in.i64(common::floor_div(std::max(since_ms, until_ms), bucket_ms));
  in.i64(bucket_ms);
  return in.finish();
}

Digest32 repository_filter_digest(const read::RepositoryFilter& filter) {
  const auto [since_ms, until_ms] = filter.window.to_millis();
  DigestInput in;
  in.tag("RepositoryFilter:v4.0").i64(since_ms).i64(until_ms);
  in.ordered_list(filter.agent_id_hashes);
  in.tag("|d").ordered_list(filter.deployment_domains);
  in.tag("|s").ordered_list(filter.cohort_scope_in);
  // Hashes each class by its name, so renumbering the enum leaves the digest alone.
  in.tag("|tc").u64(filter.task_classes.size());
  for (const read::TaskClass c : filter.task_classes) in.counted(common::json::enum_name(c));
  in.tag("|fr").byte(filter.fragility_only ? 1 : 0);
  return in.finish();
}

CacheKey repository_statistics_cache_key(const read::RepositoryFilter& filter, const AdmittedScope& scope,
                                         std::chrono::nanoseconds bucket) {
  const auto [since_ms, until_ms] = filter.window.to_millis();
  return cache_key("get_repository_statistics:v4.0", repository_filter_digest(filter), caller_scope_digest(scope),
                   since_ms, until_ms, bucket);
}

CacheKey scoring_cache_key(std::span<const std::string> agent_id_hashes, const read::TimeWindow& window,
                           const std::optional<read::TimeWindow>& baseline, const AdmittedScope& scope,
                           std::int64_t watermark_ms, std::chrono::nanoseconds bucket) {
  const auto [since_ms, until_ms] = window.to_millis();
  DigestInput filter;
  // Sorted, because cached_scoring_list puts a hit back into the order of the caller's list; the
  // same agents in another order can share an entry.
  filter.tag("ScoringFactorsFilter:v1.0").sorted_list(agent_id_hashes);
  filter.tag("|w").i64(since_ms).i64(until_ms);
  filter.tag("|b");
  // The leading byte tells an absent baseline from a present one, even one whose bounds are both
  // 0.
  if (baseline) {
    const auto [b_since, b_until] = baseline->to_millis();
    filter.byte(1).i64(b_since).i64(b_until);
  } else {
    filter.byte(0);
  }
  // A changed watermark gives a new key, so results computed under the earlier one are no longer
  // found.
  filter.tag("|iw").i64(watermark_ms);
  return cache_key("aggregate_scoring_factors_batch:v1.0", filter.finish(), caller_scope_digest(scope), since_ms,
                   until_ms, bucket);
}

}  // namespace daskor::store
