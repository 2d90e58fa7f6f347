/*
 * Keeps a bounded list of recent delivery attempts for each pair of key id and medium, and beside
 * it the runtime's named counters. Recording prunes as it writes, while the snapshots only read
 * and apply the window again, so a pair that falls silent leaves the results without being erased.
 * refresh_reachability() joins the two halves by copying the tracker's ratios into the metrics,
 * whose snapshot shows them as of the last such call. Each counter family has its own lock, so a
 * metrics snapshot is not one single instant across families.
 */
#include "wendril/runtime/reachability.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>

namespace wendril::runtime {

double ReachabilitySummary::ratio() const noexcept {
  // Without attempts the ratio is 0.0 and nothing is divided; 3 successes in 4 attempts give 0.75.
  if (attempts == 0) return 0.0;
  const double r = static_cast<double>(successes) / static_cast<double>(attempts);
  return r > 1.0 ? 1.0 : r;
}

std::size_t ReachabilityTracker::KeyHash::operator()(const Key& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.first);
  // The two halves are mixed unevenly, since a plain xor would give (a, b) and (b, a) the same
  // hash, and 0 to any pair of equal texts.
  return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

common::Result<std::shared_ptr<ReachabilityTracker>, model::WendrilError> ReachabilityTracker::create(
    std::uint64_t window_seconds, std::size_t max_keys) {
  using Refused = tl::unexpected<model::WendrilError>;
  // Checked here because the constructor checks nothing and cutoff_of() casts the window to a
  // signed count as it stands.
  if (window_seconds > kMaxWindowSeconds)
    return Refused(model::wendril_error::Config{
        fmt::format("reachability_window_seconds {} exceeds {}", window_seconds, kMaxWindowSeconds)});
  // With a limit of zero, record() would take the front of an empty recency list at its first key.
  if (max_keys == 0) return Refused(model::wendril_error::Config{"reachability_max_keys must be at least 1"});
  return std::make_shared<ReachabilityTracker>(window_seconds, max_keys);
}

ReachabilityTracker::ReachabilityTracker(std::uint64_t window_seconds, std::size_t max_keys)
    : window_seconds_(window_seconds), max_keys_(max_keys) {}

common::UtcTime ReachabilityTracker::cutoff_of(const common::UtcTime& now) const {
  // Whole seconds, so a window longer than a nanosecond count holds still works.
  const auto window = static_cast<std::int64_t>(window_seconds_);
  common::UtcTime cutoff = now;
  // Held at the smallest second instead of overflowing. The window is added to the minimum for the
  // test, because subtracting it from now is the step that could overflow. With a window of 3600,
  // second 10000 gives a cutoff of 6400.
  cutoff.seconds = now.seconds < std::numeric_limits<std::int64_t>::min() + window
                       ? std::numeric_limits<std::int64_t>::min()
                       : now.seconds - window;
  return cutoff;
}

void ReachabilityTracker::record(const std::string& key_id, const std::string& medium, ReachabilityOutcome outcome,
                                 const common::UtcTime& at) {
  // The cutoff follows the attempt's own time, not the present, so the caller's clock decides what
  // is pruned.
  const common::UtcTime cutoff = cutoff_of(at);
  std::unique_lock lock(mutex_);
  Key key{key_id, medium};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) {
      // The key recorded least recently makes room.
      entries_.erase(recency_.front());
      // Popped only after the erase, which finds its entry through the key stored in this list
      // node.
      recency_.pop_front();
    }
    // The list takes a copy before the key is moved into the map. The entry keeps an iterator to
    // its list node, so a later record can move the node without a search.
    recency_.push_back(key);
    it = entries_.emplace(std::move(key), Entry{{}, std::prev(recency_.end())}).first;
  } else {
    // Splicing relinks the node without copying it, so the iterator held in the entry stays valid.
    recency_.splice(recency_.end(), recency_, it->second.recency);
  }
  // Only the front is tested for age, so an old attempt recorded out of order can stay behind a
  // newer one until summarise() filters it. Trimming to one below the limit leaves room for the
  // attempt added last.
  auto& attempts = it->second.attempts;
  while (!attempts.empty() && attempts.front().at < cutoff) attempts.pop_front();
  while (attempts.size() > kMaxAttemptsPerKey - 1) attempts.pop_front();
  attempts.push_back(Attempt{std::move(outcome.failure_reason), at});
}

void ReachabilityTracker::record_now(const std::string& key_id, const std::string& medium,
                                     ReachabilityOutcome outcome) {
  record(key_id, medium, std::move(outcome), common::utc_now());
}

// The caller holds the lock, as the entry lives in the map. Times are compared because attempts
// lie in the order they were recorded: a success at second 50 recorded after one at 60 leaves
// last_ok_at at 60. last_error belongs to the newest failure in the window, even when a success
// came after it.
ReachabilitySummary ReachabilityTracker::summarise(const Key& key, const Entry& entry,
                                                   const common::UtcTime& cutoff) const {
  ReachabilitySummary s;
  s.key_id = key.first;
  s.medium = key.second;
  s.window_seconds = window_seconds_;
  std::optional<common::UtcTime> failure_at;
  for (const Attempt& a : entry.attempts) {
    if (a.at < cutoff) continue;
    if (s.attempts != std::numeric_limits<std::uint64_t>::max()) ++s.attempts;
    if (!a.failure_reason) {
      if (s.successes != std::numeric_limits<std::uint64_t>::max()) ++s.successes;
      if (!s.last_ok_at || *s.last_ok_at < a.at) s.last_ok_at = a.at;
    } else if (!failure_at || *failure_at < a.at) {
      failure_at = a.at;
      s.last_error = a.failure_reason;
    }
    if (!s.last_attempt_at || *s.last_attempt_at < a.at) s.last_attempt_at = a.at;
  }
  return s;
}

std::vector<ReachabilitySummary> ReachabilityTracker::snapshot() const {
  const common::UtcTime cutoff = cutoff_of(common::utc_now());
  std::shared_lock lock(mutex_);
  std::vector<ReachabilitySummary> out;
  for (const auto& [key, entry] : entries_) {
    auto s = summarise(key, entry, cutoff);
    // A pair whose attempts have all aged out is left out here but is still held, and key_count()
    // still counts it.
    if (s.attempts > 0) out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, ReachabilitySummary> ReachabilityTracker::peer_snapshot(const std::string& key_id) const {
  const common::UtcTime cutoff = cutoff_of(common::utc_now());
  std::shared_lock lock(mutex_);
  std::map<std::string, ReachabilitySummary> out;
  // Goes through all pairs, since the hash covers key id and medium together and cannot find a key
  // id alone.
  for (const auto& [key, entry] : entries_) {
    if (key.first != key_id) continue;
    auto s = summarise(key, entry, cutoff);
    if (s.attempts > 0) out.emplace(key.second, std::move(s));
  }
  return out;
}

std::size_t ReachabilityTracker::key_count() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::string_view delivery_class_name(DeliveryClass c) noexcept {
  switch (c) {
    case DeliveryClass::ephemeral: return "ephemeral";
    case DeliveryClass::durable: return "durable";
    case DeliveryClass::mandatory: return "mandatory";
    case DeliveryClass::federation: return "federation";
  }
  return "ephemeral";
}

// Returns true only when this call made the entry, which lets a caller act once for each label.
bool WendrilMetrics::Family::add(std::string_view key, std::uint64_t n) {
  std::unique_lock lock(mutex);
  bool made = false;
  auto it = values.find(key);
  if (it == values.end()) {
    // Some labels carry what a peer answered (a refusal code); past the
    // bound they are counted together.
    if (values.size() >= kMetricFamilyMaxKeys) key = kMetricOverflowKey;
    // Searched again because the key may now be the shared overflow one, which may exist already.
    // A family therefore holds at most one entry more than its bound.
    it = values.find(key);
    if (it == values.end()) {
      it = values.emplace(std::string(key), 0).first;
      made = true;
    }
  }
  // Stays at the maximum instead of wrapping round to a small number.
  it->second = n > std::numeric_limits<std::uint64_t>::max() - it->second ? std::numeric_limits<std::uint64_t>::max()
                                                                          : it->second + n;
  return made;
}

std::map<std::string, std::uint64_t> WendrilMetrics::Family::copy() const {
  std::shared_lock lock(mutex);
  return {values.begin(), values.end()};
}

void WendrilMetrics::record_envelope_sent(std::string_view message_type) { sent_.add(message_type, 1); }
void WendrilMetrics::record_envelope_received(std::string_view message_type) { received_.add(message_type, 1); }
void WendrilMetrics::record_send_failure(std::string_view transport_id, std::string_view reason) {
  send_failures_.add(fmt::format("{}:{}", transport_id, reason), 1);
}
void WendrilMetrics::record_verify_failure(std::string_view code) { verify_failures_.add(code, 1); }
// Adds one for each enqueue and is not lowered here when a row leaves the queue;
// Wendril::metrics_snapshot() puts the queue's live count in its place.
void WendrilMetrics::record_durable_enqueue(DeliveryClass c) { durable_depth_.add(delivery_class_name(c), 1); }
std::uint64_t WendrilMetrics::durable_queue_depth(DeliveryClass c) const {
  std::shared_lock lock(durable_depth_.mutex);
  auto it = durable_depth_.values.find(delivery_class_name(c));
  return it == durable_depth_.values.end() ? 0 : it->second;
}
void WendrilMetrics::add_transport_bytes_in(std::string_view transport_id, std::uint64_t n) {
  bytes_in_.add(transport_id, n);
}
void WendrilMetrics::add_transport_bytes_out(std::string_view transport_id, std::uint64_t n) {
  bytes_out_.add(transport_id, n);
}

void WendrilMetrics::refresh_reachability(const ReachabilityTracker& tracker) {
  std::map<std::string, double> fresh;
  // Read before ratio_mutex_ is taken, so the tracker's lock and this one are not held together.
  // Former ratios then fill only the room left under the tracker's key limit: with a limit of 3,
  // two fresh ratios and two others from before, one of those is carried over.
  for (const auto& s : tracker.snapshot()) fresh[fmt::format("{}:{}", s.key_id, s.medium)] = s.ratio();
  std::unique_lock lock(ratio_mutex_);
  // Keys still tracked keep their last ratio when their window is empty.
  for (auto& [key, ratio] : ratios_)
    if (!fresh.contains(key) && fresh.size() < tracker.max_keys()) fresh.emplace(key, ratio);
  ratios_ = std::move(fresh);
}

// Relaxed order is enough, as the count guards no other data.
void WendrilMetrics::record_dropped_low_trust() { dropped_low_trust_.fetch_add(1, std::memory_order_relaxed); }
void WendrilMetrics::record_late_attestation() { late_attestations_.fetch_add(1, std::memory_order_relaxed); }
bool WendrilMetrics::record_unaddressed_acknowledgement(std::string_view peer_key_id) {
  return unaddressed_.add(peer_key_id, 1);
}

WendrilMetricsSnapshot WendrilMetrics::snapshot() const {
  WendrilMetricsSnapshot s;
  s.envelopes_sent_total = sent_.copy();
  s.envelopes_received_total = received_.copy();
  s.send_failures_total = send_failures_.copy();
  s.verify_failures_total = verify_failures_.copy();
  s.durable_queue_depth = durable_depth_.copy();
  s.transport_bytes_in_total = bytes_in_.copy();
  s.transport_bytes_out_total = bytes_out_.copy();
  {
    std::shared_lock lock(ratio_mutex_);
    s.peer_reachability_ratio = ratios_;
  }
  s.dropped_low_trust_total = dropped_low_trust_.load(std::memory_order_relaxed);
  s.late_attestations_total = late_attestations_.load(std::memory_order_relaxed);
  s.unaddressed_acknowledgements_total = unaddressed_.copy();
  return s;
}

}  // namespace wendril::runtime
