/*
 * Scores the recent traffic of senders whose key the directory does not return, and reports those
 * whose pattern trips a threshold. Each message enters through consider, which settles the
 * sender's class, appends to its window, scores that window and applies two rate limits before
 * emit_verdict stores or logs the result. The sender map, its recency list and the verdict
 * counters share one mutex, which is released before each co_await, so state is looked up again
 * afterwards.
 */
#include "wendril/runtime/probe_observer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "common/log.hpp"
#include "daskor/engine/transport_services.hpp"
#include "ids.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

constexpr std::string_view kVerdictTarget = "wendril::detector::verdict";
constexpr std::string_view kDetectorKind = "unconsented_external_probe";

// The index is a position in the feature vector (slot 4 + index), so renumbering changes what
// stored evidence means. Types without a slot of their own share 11.
std::size_t bucket_of(model::MessageType type) {
  switch (type) {
    case model::MessageType::AccordEventsBatch: return 0;
    case model::MessageType::FederationKeyDirectoryQuery: return 1;
    case model::MessageType::AttestationGossip: return 2;
    case model::MessageType::PublicKeyRegistration: return 3;
    case model::MessageType::ContentFetch: return 4;
    case model::MessageType::ContentBody: return 5;
    case model::MessageType::ContentMiss: return 6;
    case model::MessageType::InlineText: return 7;
    case model::MessageType::FederationAnnouncement: return 8;
    case model::MessageType::DeliveryAttestation: return 9;
    case model::MessageType::DeliveryRefusalAttestation: return 10;
    default: return 11;
  }
}

// Seconds back from `now`, in whole seconds (a window longer than a
// nanosecond count holds still works).
common::UtcTime seconds_before(const common::UtcTime& now, std::uint64_t seconds) {
  common::UtcTime t = now;
  const auto s = static_cast<std::int64_t>(seconds);
  t.seconds = now.seconds < std::numeric_limits<std::int64_t>::min() + s ? std::numeric_limits<std::int64_t>::min()
                                                                         : now.seconds - s;
  return t;
}

}  // namespace

// Shannon entropy in nats over the message types: three of one type and one of another give about
// 0.56, a single type gives 0.
double message_type_entropy(const std::deque<ProbeEntry>& window) {
  if (window.empty()) return 0.0;
  std::map<model::MessageType, std::size_t> counts;
  for (const auto& e : window) ++counts[e.message_type];
  const double n = static_cast<double>(window.size());
  double h = 0.0;
  for (const auto& [type, c] : counts) {
    const double p = static_cast<double>(c) / n;
    h -= p * std::log(p);
  }
  return h == 0.0 ? 0.0 : h;  // no negative zero for a single type
}

// Adds to the slots without clearing them, so the caller passes a zeroed array.
void message_type_histogram(const std::deque<ProbeEntry>& window, std::array<double, 12>& slots) {
  for (const auto& e : window) slots[bucket_of(e.message_type)] += 1.0;
}

// Kolmogorov-Smirnov style p-value for the gaps being exponential, as random independent arrivals
// would be. Evenly spaced traffic scores low: twenty equal gaps give d = 0.582 and a result near
// 0.0000026. Fewer than two entries leave no gap to judge and return 1.0, which counts as
// unremarkable.
double interval_scores(const std::deque<ProbeEntry>& window) {
  if (window.size() < 2) return 1.0;
  std::vector<double> gaps;
  gaps.reserve(window.size() - 1);
  for (std::size_t i = 1; i < window.size(); ++i) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window[i].at - window[i - 1].at).count();
    // The times come from the wall clock, which can step back; such a gap counts as zero.
    gaps.push_back(ms < 0 ? 0.0 : static_cast<double>(ms) / 1000.0);
  }
  const double n = static_cast<double>(gaps.size());
  double sum = 0.0;
  for (double g : gaps) sum += g;
  const double mean = sum / n;
  // All gaps are zero, so there is no mean to divide by; a burst within one millisecond gets the
  // lowest score.
  if (!(mean > 0.0)) return 0.0;
  std::sort(gaps.begin(), gaps.end());
  double d = 0.0;
  for (std::size_t k = 1; k <= gaps.size(); ++k) {
    const double expected = 1.0 - std::exp(-gaps[k - 1] / mean);
    d = std::max(d, std::abs(static_cast<double>(k) / n - expected));
  }
  return std::min(1.0, 2.0 * std::exp(-2.0 * n * d * d));
}

// At least one sender is tracked: with a limit of zero, touch would read the front of an empty
// recency list.
ProbePatternObserver::ProbePatternObserver(std::shared_ptr<VerifyDirectory> directory, ProbePatternConfig params,
                                           std::string signing_key_id,
                                           std::shared_ptr<const daskor::engine::DetectionEventService> sink,
                                           std::size_t max_senders)
    : signing_key_id_(std::move(signing_key_id)),
      params_(std::move(params)),
      directory_(std::move(directory)),
      sink_(std::move(sink)),
      max_senders_(std::max<std::size_t>(max_senders, 1)) {}

// Finds or creates a sender and makes it the most recently used; the caller holds mutex_. At the
// limit, the least recently used sender goes, along with its window, baseline and last verdict
// time.
ProbePatternObserver::Sender& ProbePatternObserver::touch(const std::string& key_id) {
  auto it = senders_.find(key_id);
  if (it != senders_.end()) {
    // Splicing relinks the node without invalidating the iterator stored in the sender.
    recency_.splice(recency_.end(), recency_, it->second.recency);
    return it->second;
  }
  if (senders_.size() >= max_senders_) {
    // The key is read from the list node, so the map entry goes before the node is popped.
    senders_.erase(recency_.front());
    recency_.pop_front();
  }
  recency_.push_back(key_id);
  Sender fresh;
  fresh.recency = std::prev(recency_.end());
  return senders_.emplace(key_id, std::move(fresh)).first->second;
}

common::UtcTime ProbePatternObserver::cutoff_of(const common::UtcTime& now) const {
  return seconds_before(now, params_.window_secs);
}

// Stops at the first entry that is recent enough, relying on append order; an entry exactly at the
// cutoff stays.
void ProbePatternObserver::prune(Sender& s, const common::UtcTime& cutoff) {
  while (!s.window.empty() && s.window.front().at < cutoff) s.window.pop_front();
}

// Looked up afresh every time: a key the directory learns (or drops) later,
// or a lookup that failed once, must not fix the sender's class for good.
common::Task<SenderClass> ProbePatternObserver::sender_class(std::string key_id) {
  auto key = co_await directory_->lookup_public_key(key_id);
  // A failed lookup counts as External, just like a key that is not found.
  const SenderClass cls = key && key->has_value() ? SenderClass::Known : SenderClass::External;
  note_class(key_id, cls);
  co_return cls;
}

void ProbePatternObserver::note_class(const std::string& key_id, SenderClass cls) {
  std::lock_guard lock(mutex_);
  if (cls == SenderClass::External) {
    touch(key_id).cls = cls;
  } else if (auto it = senders_.find(key_id); it != senders_.end()) {
    // A known sender keeps no window: what it sent while unknown goes.
    recency_.erase(it->second.recency);
    // Erased last, because the list iterator used above lives in this entry.
    senders_.erase(it);
  }
}

void ProbePatternObserver::observe(const std::string& key_id, const std::string& transport_id,
                                   model::MessageType type) {
  const auto now = common::utc_now();
  std::lock_guard lock(mutex_);
  Sender& s = touch(key_id);
  prune(s, cutoff_of(now));
  // Pruning by age came first; if the window is still full, the oldest entry makes room for the
  // new one.
  if (s.window.size() >= kProbeWindowMaxEntries) s.window.pop_front();
  s.window.push_back(ProbeEntry{transport_id, now, type});
}

// Not a pure query: it prunes the window and, once there are enough messages, folds the count into
// the sender's baseline, so an extra call shifts later scores.
std::optional<ProbeVerdict> ProbePatternObserver::evaluate(const std::string& key_id) {
  const auto now = common::utc_now();
  std::lock_guard lock(mutex_);
  auto it = senders_.find(key_id);
  if (it == senders_.end()) return std::nullopt;
  Sender& s = it->second;
  prune(s, cutoff_of(now));
  // The empty check matters when min_messages is 0, since front and back are read below.
  if (s.window.size() < params_.min_messages || s.window.empty()) return std::nullopt;
  ProbeVerdict v;
  v.subject_key_id = key_id;
  v.message_count = static_cast<std::uint32_t>(std::min<std::size_t>(s.window.size(), 4294967295u));
  v.window_start = s.window.front().at;
  v.window_end = s.window.back().at;
  v.shape_entropy = message_type_entropy(s.window);
  v.ks_pvalue = interval_scores(s.window);
  const double window_seconds = params_.window_secs == 0 ? 1.0 : static_cast<double>(params_.window_secs);
  const double rate = static_cast<double>(v.message_count) / window_seconds;
  std::array<double, 12> histogram{};
  message_type_histogram(s.window, histogram);
  // The z-score of this window's count against the sender's own moving baseline.
  const double x = static_cast<double>(v.message_count);
  // The first scored window is measured against mean 0 and variance 1, so ten messages give a
  // z-score of 10.
  if (!s.has_baseline) {
    s.mean = 0.0;
    s.variance = 1.0;
    s.has_baseline = true;
  }
  v.rate_zscore = s.variance > 0 ? (x - s.mean) / std::sqrt(s.variance) : 0.0;
  // Updated only after scoring, so a count is not compared with itself. From that first ten, the
  // mean becomes 2 and the variance 0.2 * 64 + 0.8 = 13.6; eleven messages next score 9 / 3.69,
  // about 2.4. The floor keeps the variance above zero for steady senders.
  s.mean = 0.2 * x + 0.8 * s.mean;
  s.variance = std::max(0.2 * (x - s.mean) * (x - s.mean) + 0.8 * s.variance, 1e-9);
  v.features_16[0] = rate;
  v.features_16[1] = v.shape_entropy;
  v.features_16[2] = v.rate_zscore;
  v.features_16[3] = v.ks_pvalue;
  // Four scalars and twelve buckets fill the sixteen slots.
  std::copy(histogram.begin(), histogram.end(), v.features_16.begin() + 4);
  // One tripped threshold is enough; a window of a single type has entropy 0 and falls below any
  // positive floor.
  if (v.shape_entropy < params_.entropy_floor || v.rate_zscore > params_.zscore_ceiling ||
      v.ks_pvalue < params_.ks_alpha)
    return v;
  return std::nullopt;
}

common::Task<void> ProbePatternObserver::emit_verdict(ProbeVerdict v) {
  if (!sink_) {
    VLOG_WARN(kVerdictTarget,
              {{"detector_kind", kDetectorKind},
               {"subject_key_id", v.subject_key_id},
               {"observed_at", common::format_rfc3339(v.window_end)},
               {"message_count", v.message_count},
               {"shape_entropy", v.shape_entropy},
               {"rate_zscore", v.rate_zscore},
               {"ks_pvalue", v.ks_pvalue}},
              "ProbePatternObserver detection verdict; no derived-schema handle wired — verdict logged "
              "only");
    co_return;
  }
  daskor::derived::WendrilDetectionEvent event;
  event.detection_id = detail::random_uuid_text();
  event.tenant_id = tenant_id_;
  event.detector_kind = std::string(kDetectorKind);
  event.subject_key_id = v.subject_key_id;
  event.observed_at = v.window_end;
  common::json::Object evidence;
  common::json::Array features;
  for (double f : v.features_16) features.push_back(common::json::Value(f));
  evidence.insert_or_assign("features_16", common::json::Value(std::move(features)));
  evidence.insert_or_assign("ks_pvalue", common::json::Value(v.ks_pvalue));
  evidence.insert_or_assign("message_count", common::json::Value(static_cast<std::uint64_t>(v.message_count)));
  evidence.insert_or_assign("rate_zscore", common::json::Value(v.rate_zscore));
  evidence.insert_or_assign("shape_entropy", common::json::Value(v.shape_entropy));
  evidence.insert_or_assign("window_end", common::json::Value(common::format_rfc3339(v.window_end)));
  evidence.insert_or_assign("window_start", common::json::Value(common::format_rfc3339(v.window_start)));
  event.evidence = common::json::Value(std::move(evidence));
  event.severity = "warn";
  event.signing_key_id = signing_key_id_;
  // The event is moved away here, so the failure log reads from v. There is no retry, and the
  // verdict has already used up its place in the limits.
  auto put = co_await sink_->put_wendril_detection_event(std::move(event));
  if (!put)
    VLOG_WARN(kVerdictTarget, {{"error", put.error().message()}, {"subject_key_id", v.subject_key_id}},
              "put_wendril_detection_event failed; verdict dropped");
}

// A class supplied by the caller skips the directory lookup but still updates the tracked state.
// Strings are taken by value so that they outlive a suspension.
common::Task<void> ProbePatternObserver::consider(std::string key_id, std::string transport_id, model::MessageType type,
                                                  std::optional<SenderClass> known) {
  if (known)
    note_class(key_id, *known);
  else
    known = co_await sender_class(key_id);
  if (*known != SenderClass::External) co_return;
  observe(key_id, transport_id, type);
  auto verdict = evaluate(key_id);
  if (!verdict) co_return;
  {
    const auto now = common::utc_now();
    std::lock_guard lock(mutex_);
    // Looked up again because the mutex was free since evaluate, and another call may have removed
    // the sender.
    auto it = senders_.find(key_id);
    // One verdict per sender per window: with a 60 second window, a verdict at second 100 still
    // blocks one at 160.
    const bool recent = it != senders_.end() && it->second.last_verdict && !(*it->second.last_verdict < cutoff_of(now));
    // The cap is shared by all senders and counts clock minutes, not a sliding span: it resets
    // between seconds 119 and 120.
    if (now.seconds / 60 != minute_) {
      minute_ = now.seconds / 60;
      verdicts_in_minute_ = 0;
    }
    // A suppressed verdict leaves last_verdict alone, so it does not prolong the sender's quiet
    // period.
    if (recent || verdicts_in_minute_ >= kProbeMaxVerdictsPerMinute) {
      ++suppressed_;
      co_return;
    }
    ++verdicts_in_minute_;
    if (it != senders_.end()) it->second.last_verdict = now;
  }
  co_await emit_verdict(std::move(*verdict));
}

std::uint64_t ProbePatternObserver::suppressed_verdicts() const {
  std::lock_guard lock(mutex_);
  return suppressed_;
}

// Includes senders whose entries have all aged out, since windows are pruned only when that sender
// is observed or evaluated.
std::size_t ProbePatternObserver::tracked_senders() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
