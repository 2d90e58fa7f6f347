#pragma once
// Two in-memory stores that the send paths, the dispatcher and inbound
// dispatch feed and hosts read:
//   - ReachabilityTracker: per (peer key id, medium) a rolling window of
//     recent delivery attempts, summarised on demand;
//   - WendrilMetrics: labelled counters of envelopes, failures, bytes and
//     enqueues, read as a snapshot.
// Neither is written to disk.
//
// Bounded: the tracker keeps at most 10,000 attempts per key and at most
// `max_keys` keys (default 10,000); a record for a new key beyond that drops
// the key recorded least recently. Every metric family is keyed by values
// the node itself chooses (message types, transport ids, failure classes),
// except refusal codes and verification codes, which a family counts under
// at most kMetricFamilyMaxKeys labels, and the reachability ratio, which
// follows the tracker's keys.
//
// Thread-safety: every member from any thread; each lock is held for one
// update or one copy.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <atomic>
#include <deque>
#include <mutex>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {

struct ReachabilityOutcome {
  std::optional<std::string> failure_reason;  // none: success
  static ReachabilityOutcome success() { return {}; }
  static ReachabilityOutcome failure(std::string reason) { return {std::move(reason)}; }
  bool ok() const noexcept { return !failure_reason; }
};

struct ReachabilitySummary {
  std::string key_id;
  std::optional<std::string> last_error;
  std::string medium;
  std::uint64_t window_seconds = 0;
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  std::optional<common::UtcTime> last_ok_at;
  std::optional<common::UtcTime> last_attempt_at;

  // successes / attempts, at most 1.0; 0.0 without attempts.
  double ratio() const noexcept;
};

inline constexpr std::size_t kMaxAttemptsPerKey = 10000;
inline constexpr std::size_t kDefaultReachabilityMaxKeys = 10000;
// The largest window whose millisecond count fits a signed 64-bit number.
inline constexpr std::uint64_t kMaxWindowSeconds = 9223372036854775ULL;

class ReachabilityTracker {
 public:
  // Refuses a window above kMaxWindowSeconds and max_keys 0 (config errors).
  static common::Result<std::shared_ptr<ReachabilityTracker>, model::WendrilError> create(
      std::uint64_t window_seconds, std::size_t max_keys = kDefaultReachabilityMaxKeys);

  void record(const std::string& key_id, const std::string& medium, ReachabilityOutcome outcome,
              const common::UtcTime& at);
  void record_now(const std::string& key_id, const std::string& medium, ReachabilityOutcome outcome);
  // One summary per key with an attempt inside the window.
  std::vector<ReachabilitySummary> snapshot() const;
  // medium -> summary for the key id's keys with an attempt inside the window.
  std::map<std::string, ReachabilitySummary> peer_snapshot(const std::string& key_id) const;

  std::uint64_t window_seconds() const noexcept { return window_seconds_; }
  std::size_t max_keys() const noexcept { return max_keys_; }
  std::size_t key_count() const;

  ReachabilityTracker(std::uint64_t window_seconds, std::size_t max_keys);

 private:
  struct Attempt {
    std::optional<std::string> failure_reason;
    common::UtcTime at;
  };
  using Key = std::pair<std::string, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    std::deque<Attempt> attempts;
    std::list<Key>::iterator recency;  // position in recency_
  };
  ReachabilitySummary summarise(const Key& key, const Entry& entry, const common::UtcTime& cutoff) const;
  common::UtcTime cutoff_of(const common::UtcTime& now) const;

  const std::uint64_t window_seconds_;
  const std::size_t max_keys_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> recency_;  // least recently recorded first
};

// The most labels one metric family keeps; later new labels count under
// kMetricOverflowKey.
inline constexpr std::size_t kMetricFamilyMaxKeys = 1024;
inline constexpr std::string_view kMetricOverflowKey = "other";

// The class of a send: labels the send spans and durable_queue_depth.
enum class DeliveryClass : std::uint8_t { ephemeral, durable, mandatory, federation };
std::string_view delivery_class_name(DeliveryClass c) noexcept;

struct WendrilMetricsSnapshot {
  std::map<std::string, std::uint64_t> envelopes_sent_total;      // by message type wire name
  std::map<std::string, std::uint64_t> envelopes_received_total;  // by message type wire name
  std::map<std::string, std::uint64_t> send_failures_total;       // "transport:reason"
  std::map<std::string, std::uint64_t> verify_failures_total;     // by verification code
  std::map<std::string, std::uint64_t> durable_queue_depth;       // by delivery class
  std::map<std::string, std::uint64_t> transport_bytes_in_total;  // by transport id
  std::map<std::string, std::uint64_t> transport_bytes_out_total;
  std::map<std::string, double> peer_reachability_ratio;  // "key_id:medium"
  std::uint64_t dropped_low_trust_total = 0;
  // Delivery or refusal attestations of ephemeral texts that came after
  // their sender's wait gave up (the call had raised already).
  std::uint64_t late_attestations_total = 0;
  // By peer key id: acknowledgements that could not leave, its transport
  // having no address (URL) for the peer.
  std::map<std::string, std::uint64_t> unaddressed_acknowledgements_total;
};

class WendrilMetrics {
 public:
  void record_envelope_sent(std::string_view message_type);
  void record_envelope_received(std::string_view message_type);
  void record_send_failure(std::string_view transport_id, std::string_view reason);
  void record_verify_failure(std::string_view code);
  void record_durable_enqueue(DeliveryClass c);
  std::uint64_t durable_queue_depth(DeliveryClass c) const;
  void add_transport_bytes_in(std::string_view transport_id, std::uint64_t n);
  void add_transport_bytes_out(std::string_view transport_id, std::uint64_t n);
  // Replaces the ratios with the tracker's current ones, so keys the tracker
  // dropped do not stay here for ever.
  void refresh_reachability(const ReachabilityTracker& tracker);
  void record_dropped_low_trust();
  void record_late_attestation();
  // Counts an acknowledgement to `peer_key_id` that could not leave for want
  // of the peer's address; true the first time for that peer. The family's
  // bound holds: past kMetricFamilyMaxKeys peers the rest count together
  // under kMetricOverflowKey, whose first count alone answers true.
  bool record_unaddressed_acknowledgement(std::string_view peer_key_id);
  WendrilMetricsSnapshot snapshot() const;

 private:
  struct Family {
    mutable std::shared_mutex mutex;
    std::map<std::string, std::uint64_t, std::less<>> values;
    // True when the count made a label of its own (or the overflow's) anew.
    bool add(std::string_view key, std::uint64_t n);
    std::map<std::string, std::uint64_t> copy() const;
  };
  Family sent_, received_, send_failures_, verify_failures_, durable_depth_, bytes_in_, bytes_out_, unaddressed_;
  mutable std::shared_mutex ratio_mutex_;
  std::map<std::string, double> ratios_;
  std::atomic<std::uint64_t> dropped_low_trust_{0};
  std::atomic<std::uint64_t> late_attestations_{0};
};

}  // namespace wendril::runtime
