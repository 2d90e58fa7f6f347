#include "wendril/runtime/inbound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "crypto/siphash.hpp"
#include "daskor/content/contribution_probe.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/transport_services.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "peer_scope.hpp"
#include "queue_row.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/deliveries.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/outbound.hpp"
#include "wendril/runtime/probe_observer.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

// ---- refusals -------------------------------------------------------------------

std::string dispatch_refusal::Verify::message() const { return error.message(); }
std::string dispatch_refusal::SentAtOutOfWindow::message() const {
  return fmt::format("sent_at {}s from the receiver's clock, beyond {}s", skew_seconds, limit_seconds);
}
std::string dispatch_refusal::ReplayWindowFull::message() const {
  return fmt::format("replay window full: {} live entries; retry later", capacity);
}
std::string dispatch_refusal::NoConsumer::message() const {
  return "no handler or subscriber takes InlineText yet; retry later";
}
std::string dispatch_refusal::ConsumerFull::message() const { return "an inline-text subscriber is full; retry later"; }
std::string dispatch_refusal::DeliveryBusy::message() const { return fmt::format("{}; retry later", detail); }
std::string DispatchRefusal::message() const { return common::case_message(*this); }

std::optional<bool> refused_for_good(std::string_view reason) {
  namespace dr = dispatch_refusal;
  namespace ve = model::verify_error;
  static constexpr std::array<std::string_view, 11> kForGood = {
      ve::BodyTooLarge::kind,           ve::SchemaInvalid::kind,      ve::UnsupportedSchemaVersion::kind,
      ve::Misrouted::kind,              ve::ReplayDetected::kind,     ve::UnknownKey::kind,
      ve::SignatureMismatch::kind,      ve::PqcPendingStrictReject::kind, ve::CanonicalizationFailed::kind,
      ve::ContentIntegrity::kind,       dr::SentAtOutOfWindow::kind};
  static constexpr std::array<std::string_view, 6> kForNow = {
      ve::VerifyUnavailable::kind, dr::ReplayWindowFull::kind, dr::NoConsumer::kind, dr::ConsumerFull::kind,
      dr::DeliveryBusy::kind,      DispatchVerdict::kNotJudged};
  if (std::find(kForGood.begin(), kForGood.end(), reason) != kForGood.end()) return true;
  if (std::find(kForNow.begin(), kForNow.end(), reason) != kForNow.end()) return false;
  return std::nullopt;
}

// ---- replay window --------------------------------------------------------------

namespace {
// `t` moved by whole seconds, held at the ends of the representable years
// (no duration arithmetic that a far instant or a long window could overflow).
common::UtcTime shifted(const common::UtcTime& t, std::int64_t seconds) {
  constexpr std::int64_t kLast = 8'210'298'412'799;    // the end of year 262143
  constexpr std::int64_t kFirst = -8'334'632'851'200;  // the start of year -262144
  common::UtcTime out = t;
  out.seconds = seconds >= 0 ? (t.seconds > kLast - seconds ? kLast : t.seconds + seconds)
                             : (t.seconds < kFirst - seconds ? kFirst : t.seconds + seconds);
  return out;
}

std::int64_t skew_limit(std::uint64_t seconds) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 8'000'000'000'000ULL));
}

// Room for one more element, the storage doubling up to `limit` elements
// and no further, so a full window holds no slack.
template <class V>
void reserve_one_more(V& v, std::size_t limit) {
  if (v.size() < v.capacity()) return;
  v.reserve(std::min(limit, std::max<std::size_t>(64, v.capacity() * 2)));
}
}  // namespace

ReplayWindow::ReplayWindow(std::size_t capacity)
    : capacity_(std::min<std::size_t>(std::max<std::size_t>(capacity, 1), kNone - 1)) {
  // Drawn once per window: a peer that cannot know them cannot choose two
  // pairs of one digest.
  crypto::os_rng_fill_ungated(std::span(reinterpret_cast<std::uint8_t*>(keys_), sizeof keys_));
}

ReplayWindow::Digest ReplayWindow::digest(std::string_view key, const model::Nonce& nonce) const {
  // The key's length first, so no key and nonce run into another pair's.
  std::array<std::uint8_t, 8> length{};
  const std::uint64_t n = key.size();
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  auto sum = [&](std::uint64_t k0, std::uint64_t k1) {
    crypto::SipHasher h(crypto::SipHasher::Rounds{2, 4}, crypto::SipHashKey{k0, k1});
    h.update(length).update(key).update(nonce);
    return h.finish();
  };
  return Digest{sum(keys_[0], keys_[1]), sum(keys_[2], keys_[3]) & ~kAcknowledgedBit};
}

std::size_t ReplayWindow::slot_of(const Digest& d) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = d.lo & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = index_[slot];
    if (at == kNone) return slot;
    const Entry& e = entries_[at];
    if (e.lo == d.lo && (e.hi & ~kAcknowledgedBit) == d.hi) return slot;
  }
}

// Linear probing's deletion: the entries after the hole that could sit in
// it move back, so every lookup still finds its entry without tombstones.
void ReplayWindow::erase_slot(std::size_t hole) {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; index_[next] != kNone; next = (next + 1) & mask) {
    const std::size_t home = entries_[index_[next]].lo & mask;
    // Whether `home` lies cyclically in (hole, next]: then the entry stays.
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = kNone;
}

void ReplayWindow::grow_index() {
  std::vector<std::uint32_t> old = std::move(index_);
  index_.assign(std::max<std::size_t>(old.size() * 2, 64), kNone);
  const std::size_t mask = index_.size() - 1;
  for (std::uint32_t at : old) {
    if (at == kNone) continue;
    std::size_t slot = entries_[at].lo & mask;
    while (index_[slot] != kNone) slot = (slot + 1) & mask;
    index_[slot] = at;
  }
}

void ReplayWindow::expire(const common::UtcTime& now) {
  const std::int64_t now_ms = now.unix_millis();
  auto later = [this](std::uint32_t a, std::uint32_t b) { return entries_[a].expires_ms > entries_[b].expires_ms; };
  while (!heap_.empty() && entries_[heap_.front()].expires_ms < now_ms) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    const std::uint32_t at = heap_.back();
    heap_.pop_back();
    Entry& e = entries_[at];
    erase_slot(slot_of(Digest{e.lo, e.hi & ~kAcknowledgedBit}));
    e.lo = free_;
    free_ = at;
    --size_;
  }
}

bool ReplayWindow::seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now) {
  return acknowledged(key, nonce, now).has_value();
}

std::optional<bool> ReplayWindow::acknowledged(std::string_view key, const model::Nonce& nonce,
                                               const common::UtcTime& now) {
  expire(now);
  if (size_ == 0) return std::nullopt;
  const std::uint32_t at = index_[slot_of(digest(key, nonce))];
  if (at == kNone) return std::nullopt;
  return (entries_[at].hi & kAcknowledgedBit) != 0;
}

void ReplayWindow::mark_acknowledged(std::string_view key, const model::Nonce& nonce) {
  if (size_ == 0) return;
  const std::uint32_t at = index_[slot_of(digest(key, nonce))];
  if (at != kNone) entries_[at].hi |= kAcknowledgedBit;
}

ReplayWindow::Answer ReplayWindow::record(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now,
                                          const common::UtcTime& expires_at) {
  expire(now);
  const Digest d = digest(key, nonce);
  if (size_ > 0 && index_[slot_of(d)] != kNone) return Answer::replay;
  // Every pair held is still live: forgetting one would let its envelope
  // through again.
  if (size_ >= capacity_) return Answer::full;
  // At most three quarters of the index in use.
  if ((size_ + 1) * 4 > index_.size() * 3) grow_index();
  std::uint32_t at = free_;
  if (at != kNone) {
    free_ = static_cast<std::uint32_t>(entries_[at].lo);
  } else {
    reserve_one_more(entries_, capacity_);
    at = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[at] = Entry{d.lo, d.hi, expires_at.unix_millis()};
  index_[slot_of(d)] = at;
  reserve_one_more(heap_, capacity_);
  heap_.push_back(at);
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](std::uint32_t a, std::uint32_t b) { return entries_[a].expires_ms > entries_[b].expires_ms; });
  ++size_;
  return Answer::fresh;
}

bool ReplayWindow::has_room(const common::UtcTime& now) {
  expire(now);
  return size_ < capacity_;
}

std::size_t ReplayWindow::memory_bytes() const noexcept {
  return entries_.capacity() * sizeof(Entry) + index_.capacity() * sizeof(std::uint32_t) +
         heap_.capacity() * sizeof(std::uint32_t);
}

InboundVerifier::InboundVerifier(std::shared_ptr<VerifyDirectory> directory, verification::HybridPolicy policy,
                                 std::string local_key_id, std::uint64_t max_envelope_bytes,
                                 std::uint64_t max_skew_seconds, std::size_t replay_capacity)
    : directory_(std::move(directory)),
      policy_(std::move(policy)),
      local_key_id_(std::move(local_key_id)),
      max_envelope_bytes_(max_envelope_bytes),
      max_skew_seconds_(max_skew_seconds),
      window_(replay_capacity) {}

bool InboundVerifier::seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now) const {
  std::lock_guard lock(mutex_);
  return window_.seen(key, nonce, now);
}

std::optional<bool> InboundVerifier::acknowledged(std::string_view key, const model::Nonce& nonce,
                                                  const common::UtcTime& now) const {
  std::lock_guard lock(mutex_);
  return window_.acknowledged(key, nonce, now);
}

void InboundVerifier::mark_acknowledged(std::string_view key, const model::Nonce& nonce) const {
  std::lock_guard lock(mutex_);
  window_.mark_acknowledged(key, nonce);
}

ReplayWindow::Answer InboundVerifier::record(std::string_view key, const model::Nonce& nonce,
                                             const common::UtcTime& now, const common::UtcTime& sent_at) const {
  // Live while an envelope with this sent_at still passes the age check.
  const common::UtcTime expires_at = shifted(sent_at, skew_limit(max_skew_seconds_));
  std::lock_guard lock(mutex_);
  return window_.record(key, nonce, now, expires_at);
}

bool InboundVerifier::has_room(const common::UtcTime& now) const {
  std::lock_guard lock(mutex_);
  return window_.has_room(now);
}

std::size_t InboundVerifier::replay_entries() const {
  std::lock_guard lock(mutex_);
  return window_.size();
}

// ---- arrival order --------------------------------------------------------------

std::shared_ptr<ArrivalTurn> ArrivalOrder::take(const std::string& sender) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = senders_[sender].next++;
  }
  return std::make_shared<ArrivalTurn>(shared_from_this(), sender, ticket);
}

std::size_t ArrivalOrder::senders() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

void ArrivalOrder::pass(const std::string& sender, std::uint64_t ticket) {
  std::vector<std::shared_ptr<common::Wakeup>> reached;
  {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(sender);
    if (it == senders_.end()) return;
    Sender& s = it->second;
    if (ticket != s.served) {
      s.passed_ahead.insert(ticket);
      return;
    }
    ++s.served;
    while (!s.passed_ahead.empty() && *s.passed_ahead.begin() == s.served) {
      s.passed_ahead.erase(s.passed_ahead.begin());
      ++s.served;
    }
    // The turn now first in line (and any that passed early while waiting).
    while (!s.waiting.empty() && s.waiting.begin()->first <= s.served) {
      reached.push_back(std::move(s.waiting.begin()->second));
      s.waiting.erase(s.waiting.begin());
    }
    // Every turn given has passed: nothing of the sender is left to order.
    if (s.served == s.next) senders_.erase(it);
  }
  for (const auto& woken : reached) woken->wake();
}

common::Task<void> ArrivalOrder::reached(std::string sender, std::uint64_t ticket) {
  auto woken = std::make_shared<common::Wakeup>();
  {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(sender);
    if (it == senders_.end() || it->second.served >= ticket) co_return;
    it->second.waiting.emplace(ticket, woken);
  }
  // Woken once `served` reaches this ticket, which cannot pass it: the turn is still held.
  co_await woken->wait();
}

ArrivalTurn::ArrivalTurn(std::shared_ptr<ArrivalOrder> order, std::string sender, std::uint64_t ticket)
    : order_(std::move(order)), sender_(std::move(sender)), ticket_(ticket) {}

ArrivalTurn::~ArrivalTurn() { pass(); }

common::Task<void> ArrivalTurn::reached() const {
  if (passed_) co_return;
  co_await order_->reached(sender_, ticket_);
}

void ArrivalTurn::pass() {
  if (passed_) return;
  passed_ = true;
  order_->pass(sender_, ticket_);
}

// ---- dispatch -------------------------------------------------------------------

namespace {

constexpr std::string_view kDispatchTarget = "wendril::wendril";
// The span every dispatch runs in; its stages record what they learn into it.
constexpr std::string_view kDispatchSpan = "wendril.dispatch_inbound";
// Every envelope dispatch queues answers with this policy.
constexpr std::int32_t kEmitMaxAttempts = 20;
constexpr std::int64_t kEmitTtlSeconds = 86400;
// An acknowledgement that arrives before its row is reported sent (the peer
// answered faster than the dispatcher recorded the send) waits for that
// report; at most this many wait at once, the rest are matched once.
constexpr std::size_t kMaxDeferredAcks = 256;
std::atomic<std::size_t> deferred_acks{0};
// The acknowledgements on their way on tasks of their own (kMaxAcknowledgementSends at most).
std::atomic<std::size_t> acknowledgement_sends{0};

// A place among a bounded number of tasks in the background, given back when
// the task ends or is dropped unstarted (its frame holds the place).
class BackgroundPlace {
 public:
  // None when `limit` places are taken.
  static std::shared_ptr<BackgroundPlace> take(std::atomic<std::size_t>& taken, std::size_t limit) {
    if (taken.fetch_add(1) < limit) return std::shared_ptr<BackgroundPlace>(new BackgroundPlace(taken));
    taken.fetch_sub(1);
    return nullptr;
  }
  BackgroundPlace(const BackgroundPlace&) = delete;
  BackgroundPlace& operator=(const BackgroundPlace&) = delete;
  ~BackgroundPlace() { taken_.fetch_sub(1); }

 private:
  explicit BackgroundPlace(std::atomic<std::size_t>& taken) : taken_(taken) {}
  std::atomic<std::size_t>& taken_;
};

using End = DispatchOutcome::End;

std::string_view bytes_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

model::VerifyError classify_verify_failure(const verification::HybridVerifyError& error,
                                           const std::string& signing_key_id) {
  namespace ve = model::verify_error;
  using E = verification::HybridVerifyError;
  if (error.is<E::PendingRejected>() || error.is<E::SoftFreshnessExpired>()) return ve::PqcPendingStrictReject{};
  if (const auto* crypto = error.get_if<E::Crypto>()) {
    if (crypto->detail == daskor::rules::kUnknownKeyText) return ve::UnknownKey{signing_key_id};
    if (crypto->detail.starts_with("federation directory lookup: ")) return ve::VerifyUnavailable{error.message()};
  }
  return ve::SignatureMismatch{error.message()};
}

// Log field forms: a transport id as the debug form of its wrapper
// (TransportId("http")), a hash as the list of its byte values.
std::string transport_debug(std::string_view transport_id) {
  return fmt::format("TransportId({})", common::debug_quoted(transport_id));
}
std::string byte_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

std::string dispatch_hash_prefix(const model::Digest32& h) {
  return common::hex_encode(std::span<const std::uint8_t>(h.data(), 8));
}

DispatchOutcome refuse_envelope(const Wendril& w, const std::string& transport_id, DispatchRefusal refusal) {
  w.metrics().record_verify_failure(refusal.reason());
  common::log::record_in(kDispatchSpan, "verify_outcome", refusal.reason());
  if (refusal.retryable()) {
    // Expected under load: the sender is told, or learns from the missing
    // acknowledgement, and tries again.
    VLOG_WARN(kDispatchTarget,
              {{"event", "wendril.dispatch_inbound.deferred"},
               {"transport_id", transport_id},
               {"verify_error_class", refusal.reason()},
               {"error", refusal.message()}},
              "envelope deferred; its sender retries");
  } else {
    VLOG_ERROR(kDispatchTarget,
               {{"event", "wendril.dispatch_inbound.verify_rejected"},
                {"transport_id", transport_id},
                {"verify_error_class", refusal.reason()},
                {"error", refusal.message()}},
               "verify rejected");
  }
  return DispatchOutcome{End::refused, std::move(refusal), false};
}

// The transport's view of one dispatch: the first verdict given stays; a
// dispatch that ends without one (it failed) lets the verdict go unset, and
// its sender may try again.
struct VerdictGuard {
  std::shared_ptr<DispatchVerdict> verdict;
  explicit VerdictGuard(std::shared_ptr<DispatchVerdict> v) : verdict(std::move(v)) {}
  VerdictGuard(const VerdictGuard&) = delete;
  VerdictGuard& operator=(const VerdictGuard&) = delete;
  void taken() const {
    if (verdict) verdict->set(DispatchVerdict::Kind::taken);
  }
  void refused(const DispatchRefusal& refusal) const {
    if (verdict)
      verdict->set(refusal.retryable() ? DispatchVerdict::Kind::retry_later : DispatchVerdict::Kind::refused,
                   std::string(refusal.reason()), refusal.message());
  }
};

DispatchOutcome dispatch_end(End end) { return DispatchOutcome{end, std::nullopt, false}; }

// The sender's scope as its peer metadata records it; none when nothing
// readable is recorded.
common::Task<std::optional<daskor::trace::CohortScope>> recorded_scope(const Wendril& w, const std::string& sender) {
  using R = std::optional<daskor::trace::CohortScope>;
  const auto* directory = w.directory_service();
  if (!directory) co_return R{};
  auto row = co_await directory->peer_metadata_for(sender);
  if (!row) {
    VLOG_WARN(kDispatchTarget,
              {{"event", "wendril.cohort_scope.daskor_lookup_failed"},
               {"sender_key_id", sender},
               {"error", row.error().message()}},
              "consumer-side peer_metadata_for failed; treating sender as Public");
    co_return R{};
  }
  co_return recorded_scope_of(*row).scope;
}

// False when the envelope is dropped.
common::Task<bool> admit_cohort_scope(const Wendril& w, const model::WendrilEnvelope& env) {
  namespace cs = daskor::trace::cohort_scope;
  if (!env.cohort_scope || std::holds_alternative<cs::Public>(*env.cohort_scope)) co_return true;
  auto recorded = co_await recorded_scope(w, env.signing_key_id);
  if (recorded && *recorded == *env.cohort_scope) co_return true;
  const std::string claimed = model::cohort_scope_debug(*env.cohort_scope);
  const std::string directory =
      recorded ? fmt::format("Some({})", model::cohort_scope_debug(*recorded)) : std::string("None");
  switch (w.config().cohort_enforcement) {
    case CohortEnforcement::off: co_return true;
    case CohortEnforcement::warn_only:
      VLOG_WARN(kDispatchTarget,
                {{"event", "wendril.cohort_scope.violation.warn_only"},
                 {"enforcement", "warn_only"},
                 {"sender_key_id", env.signing_key_id},
                 {"claimed_scope", claimed},
                 {"directory_scope", directory}},
                "consumer-side cohort_scope violation bypassed (WarnOnly mode); Wendril#48-A");
      co_return true;
    case CohortEnforcement::strict: break;
  }
  common::log::record_in(kDispatchSpan, "verify_outcome", "cohort_scope_violation");
  VLOG_WARN(kDispatchTarget,
            {{"event", "wendril.cohort_scope.violation"},
             {"sender_key_id", env.signing_key_id},
             {"claimed_scope", claimed},
             {"directory_scope", directory}},
            "consumer-side cohort_scope violation REJECTED (Wendril#48-A)");
  w.event_bus()->publish_resource(NetworkEvent::resource_pressure(
      "cohort_scope_violation", "count", EventSeverity::warning, 1.0, "cohort_scope violation (Wendril#48-A)"));
  co_return false;
}

// False when the sender's trust is below the threshold.
common::Task<bool> admit_trust(const Wendril& w, const std::string& sender) {
  const WendrilConfig& c = w.config();
  if (!c.trust_short_circuit_enabled || !w.trust_scoring()) co_return true;
  const daskor::engine::TrustJudgement judged =
      co_await w.trust_scoring()->judge(sender, c.trust_threshold, c.trust_recursion_depth);
  if (judged.scorer_failure)
    VLOG_WARN(kDispatchTarget,
              {{"event", "wendril.trust_short_circuit.scoring_error"},
               {"sender_key_id", sender},
               {"error", judged.scorer_failure->message()}},
              "trust_score resolver failed; treating as 0.0 (drop if threshold > 0)");
  if (judged.admitted) co_return true;
  common::log::record_in(kDispatchSpan, "verify_outcome", "trust_short_circuit");
  w.report_trust_short_circuit(sender, judged.score, c.trust_threshold);
  co_return false;
}

// Takedowns, key grants and the CDN-edge hook only log and publish.
void contribution_hooks(const Wendril& w, const model::WendrilEnvelope& env) {
  const daskor::content::ContributionDispatchProbe v = daskor::content::read_contribution_probe(env.body);
  if (v.subject_kind == "key_grant") {
    VLOG_INFO(kDispatchTarget,
              {{"event", "wendril.dispatch.key_grant"},
               {"sender_key_id", env.signing_key_id},
               {"recipient_key_id", v.recipient_key_id.value_or("")},
               {"destination_key_id", env.destination_key_id}},
              "key_grant addressed-delivery (point-to-point; not gossiped)");
    common::log::record_in(kDispatchSpan, "multimedia_dispatch", "key_grant");
  } else if (v.subject_kind == "takedown_notice") {
    static constexpr std::array<std::string_view, 3> kFastPath = {"tvec", "gifct_cip", "ncmec"};
    const auto basis = std::find(kFastPath.begin(), kFastPath.end(), v.legal_basis.value_or(""));
    if (basis == kFastPath.end()) {
      VLOG_DEBUG(kDispatchTarget,
                 {{"event", "wendril.dispatch.takedown_standard"},
                  {"sender_key_id", env.signing_key_id},
                  {"legal_basis", v.legal_basis.value_or("")}},
                 "takedown_notice standard-dispatch (non-fast-path legal_basis)");
    } else {
      VLOG_INFO(kDispatchTarget,
                {{"event", "wendril.dispatch.takedown_fast_path"},
                 {"sender_key_id", env.signing_key_id},
                 {"legal_basis", *basis},
                 {"content_sha256_hex", v.content_sha256_hex.value_or("")}},
                "takedown_notice fast-path triggered (Wendril#52)");
      common::log::record_in(kDispatchSpan, "multimedia_dispatch", "takedown_fast_path");
      w.event_bus()->publish_resource(NetworkEvent::resource_pressure(
          "takedown_fast_path", "count", EventSeverity::warning, 1.0, std::string(*basis)));
    }
  }
  const WendrilConfig& c = w.config();
  if (c.agent_mode == AgentMode::server && c.l1_cdn_edge_enabled && v.blob_body_kind == "external") {
    if (v.external_uri && v.content_sha256_hex && c.l1_cdn_edge_external_uri_base)
      VLOG_INFO(kDispatchTarget,
                {{"event", "wendril.l1_cdn_edge.prefetch_hook_fired"},
                 {"external_uri", *v.external_uri},
                 {"external_sha256_hex", *v.content_sha256_hex},
                 {"operator_base", *c.l1_cdn_edge_external_uri_base}},
                "L1-as-CDN-edge prefetch hook fired (stub at v0.20.1)");
    else
      VLOG_DEBUG(kDispatchTarget, {{"event", "wendril.l1_cdn_edge.prefetch_skipped_missing_fields"}},
                 "L1-CDN-edge enabled but external_uri/sha/base missing on this Contribution");
  }
}

// Signs `body` as an envelope of `type` for `destination` and puts it into
// the durable queue (no acknowledgement asked). `what` names the member in
// the failure texts.
common::Task<common::Result<void, WendrilError>> emit_queued(const Wendril& w, model::MessageType type,
                                                             tl::expected<common::json::Value, model::AttestError> body,
                                                             const std::string& destination, std::string_view what) {
  using R = common::Result<void, WendrilError>;
  if (!body) co_return R(tl::unexpected(WendrilError(model::wendril_error::Config{body.error().message()})));
  const model::EnvelopeSigner& signer = w.envelope_signer();
  auto envelope = model::build_envelope(type, signer.key_id(), destination, *body, std::nullopt);
  if (!envelope)
    co_return R(
        tl::unexpected(WendrilError(model::wendril_error::Config{fmt::format("body raw: {}", envelope.error())})));
  if (auto signed_ok = model::sign_envelope(signer, *envelope); !signed_ok)
    co_return R(tl::unexpected(std::move(signed_ok.error())));
  daskor::outbound::OutboundEnqueue row = detail::queue_row(
      signer.key_id(), destination, type, model::write_envelope(*envelope), model::body_sha256(*envelope));
  row.requires_ack = false;
  row.max_attempts = kEmitMaxAttempts;
  row.ttl_seconds = kEmitTtlSeconds;
  auto queued = co_await w.queue()->enqueue_outbound(std::move(row));
  if (!queued)
    co_return R(tl::unexpected(WendrilError(
        model::wendril_error::Storage{fmt::format("enqueue_outbound ({}): {}", what, queued.error().message())})));
  co_return R{};
}

// A signed record, or why it could not be made.
template <class Record>
tl::expected<common::json::Value, model::AttestError> record_body(
    const tl::expected<Record, model::AttestError>& record) {
  return record.map([](const Record& r) { return model::to_value(r); });
}

common::Task<void> emit_attestation(const Wendril& w, const model::WendrilEnvelope& env,
                                    const std::string& transport_id) {
  auto done = co_await emit_queued(
      w, model::MessageType::DeliveryAttestation,
      record_body(model::attest_delivery(w.envelope_signer(), env.body, model::medium_of_transport(transport_id),
                                         common::utc_now())),
      env.signing_key_id, "attestation");
  if (!done)
    VLOG_WARN(kDispatchTarget,
              {{"message_type", model::wire_name(env.message_type)}, {"error", done.error().message()}},
              "DeliveryAttestation emission failed");
}

common::Task<void> emit_refusal(const Wendril& w, const model::WendrilEnvelope& env, const std::string& transport_id,
                                const model::RefusalReason& reason) {
  auto done = co_await emit_queued(
      w, model::MessageType::DeliveryRefusalAttestation,
      record_body(model::attest_refusal(w.envelope_signer(), env.body, model::medium_of_transport(transport_id), reason,
                                        common::utc_now())),
      env.signing_key_id, "refusal");
  if (!done)
    VLOG_WARN(kDispatchTarget, {{"error", done.error().message()}},
              "DeliveryRefusalAttestation emission failed (Wendril#19)");
}

// The accord-carrier gate; none to pass. A body that claims the carrier
// priority but does not read strictly is refused as unsigned: a gate that
// let it through would hand an unchecked carrier to the handler.
common::Task<std::optional<model::RefusalReason>> accord_refusal(const Wendril& w, const model::WendrilEnvelope& env) {
  using R = std::optional<model::RefusalReason>;
  auto announcement = model::read_federation_announcement(env.body);
  if (!announcement) {
    auto loose = common::json::parse(env.body);
    const bool claims_carrier = loose && loose->is_object() && [&] {
      const common::json::Value* p = loose->as_object().find("priority");
      return p && p->is_string() && p->as_string() == model::wire_name(model::FederationPriority::accord_carrier);
    }();
    if (!claims_carrier) {
      VLOG_DEBUG(kDispatchTarget, {{"error", announcement.error().message()}},
                 "FederationAnnouncement body parse failed at AccordCarrier gate; downstream paths handle");
      co_return R{};
    }
    co_return R(model::RefusalReason{model::RefusalReason::Kind::insufficient_accord_signatures, 0,
                                     model::kRequiredAccordSignatures});
  }
  if (!model::needs_accord_gate(*announcement)) co_return R{};
  auto listed = co_await w.directory()->list_accord_holders();
  std::optional<std::vector<model::AccordHolder>> holders;
  if (!listed) {
    VLOG_WARN(kDispatchTarget, {{"error", listed.error().message()}},
              "list_accord_holders failed; treating as NoAccordHoldersConfigured");
  } else {
    holders.emplace();
    for (const auto& h : *listed) holders->push_back(model::AccordHolder{h.key_id, h.ed25519_public_key});
  }
  co_return model::accord_gate(*announcement, holders);
}

// Matches an acknowledgement that came while its row's send was still being
// reported: once the dispatcher has reported it, the row waits (or never
// will), and one more match settles it.
common::Task<void> match_after_send(Wendril w, std::vector<std::uint8_t> hash, std::string signer,
                                    std::vector<std::uint8_t> raw,
                                    [[maybe_unused]] std::shared_ptr<BackgroundPlace> place) {
  // The send and its report are bounded by the dispatcher's lease.
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(w.config().dispatcher_claim_duration_seconds + 1);
  (void)co_await w.sends_in_flight()->until_none(hash, limit);
  auto row = co_await w.queue()->acknowledge_outbound(hash, signer, std::move(raw));
  if (!row) {
    VLOG_ERROR(kDispatchTarget, {{"error", row.error().message()}}, "acknowledge_outbound failed");
  } else if (!*row) {
    VLOG_DEBUG(kDispatchTarget, {{"in_reply_to", byte_list(hash)}},
               "in_reply_to set but no matching outbound row; dropping");
  }
}

// True when the peer took the acknowledgement.
common::Task<bool> send_acknowledgement(const Wendril& w, const std::string& signer_key_id, std::string bytes,
                                        const model::Digest32& ack_hash) {
  auto sent =
      co_await w.send_signed(signer_key_id, model::MessageType::DeliveryAttestation, std::move(bytes), ack_hash);
  if (!sent) {
    VLOG_WARN(kDispatchTarget, {{"peer_key_id", signer_key_id}, {"error", sent.error().message()}},
              "acknowledgement send failed");
    co_return false;
  }
  co_return true;
}

common::Task<void> send_acknowledgement_later(Wendril w, std::string signer_key_id, std::string bytes,
                                              model::Digest32 ack_hash,
                                              [[maybe_unused]] std::shared_ptr<BackgroundPlace> place) {
  (void)co_await send_acknowledgement(w, signer_key_id, std::move(bytes), ack_hash);
}

// Answers a delivered envelope to its signer: once, directly, a
// DeliveryAttestation whose in_reply_to is the delivered body's hash. True
// once it is signed and on its way (see DispatchOutcome::acknowledged).
common::Task<bool> acknowledge(const Wendril& w, const std::string& signer_key_id, const model::Digest32& body_hash,
                               const std::string& transport_id) {
  const model::EnvelopeSigner& signer = w.envelope_signer();
  auto record = model::attest_delivery(signer, body_hash, model::medium_of_transport(transport_id), common::utc_now());
  if (!record) {
    VLOG_WARN(kDispatchTarget, {{"error", record.error().message()}}, "acknowledgement not sent");
    co_return false;
  }
  auto ack = model::build_envelope(model::MessageType::DeliveryAttestation, signer.key_id(), signer_key_id,
                                   model::to_value(*record), body_hash);
  if (!ack) {
    VLOG_WARN(kDispatchTarget, {{"error", ack.error().message()}}, "acknowledgement not sent");
    co_return false;
  }
  if (auto signed_ok = model::sign_envelope(signer, *ack); !signed_ok) {
    VLOG_WARN(kDispatchTarget, {{"error", signed_ok.error().message()}}, "acknowledgement not sent");
    co_return false;
  }
  const model::Digest32 ack_hash = model::body_sha256(*ack);
  std::string bytes = model::write_envelope(*ack);
  // The post waits for the peer's answer, which the dispatch that
  // delivered the envelope has no use for.
  if (auto place = BackgroundPlace::take(acknowledgement_sends, kMaxAcknowledgementSends)) {
    if (w.runtime()->spawn(send_acknowledgement_later(w, signer_key_id, std::move(bytes), ack_hash, std::move(place)),
                           common::SpawnOptions{"wendril.acknowledge"}))
      co_return true;
    // Refused only while the runtime stops: nothing goes out any more.
    VLOG_WARN(kDispatchTarget, {{"peer_key_id", signer_key_id}}, "acknowledgement not sent: the runtime is stopping");
    co_return false;
  }
  co_return co_await send_acknowledgement(w, signer_key_id, std::move(bytes), ack_hash);
}

// ---- durable texts ---------------------------------------------------------------

// An InlineText that answers nothing. Every one is durable here, since its
// sender may be waiting for its acknowledgement (nothing in the envelope
// tells): its attempts are tied together by the message id its body names,
// or, naming none, by the nonce of its signed bytes, which a sender that
// sends them again repeats.
struct DurableText {
  DeliveryKey key;
  std::string text;
  bool by_nonce = false;
  // Until when its sender may still send those same bytes (their sent_at
  // plus the skew, after which the age check refuses them); none for a
  // message id, whose sender may send it again for its whole lifetime.
  std::optional<common::UtcTime> resendable_until;
};

// The ledger's key of a text that names no message id: "nonce:" and the
// nonce in hex, a form no message id (a UUID's text) takes.
constexpr std::string_view kNonceKeyPrefix = "nonce:";
std::string nonce_message_key(const model::Nonce& nonce) {
  return std::string(kNonceKeyPrefix) + common::hex_encode(std::span<const std::uint8_t>(nonce));
}

std::optional<DurableText> durable_text_of(const model::WendrilEnvelope& env, std::uint64_t max_skew_seconds) {
  if (env.message_type != model::MessageType::InlineText || env.in_reply_to) return std::nullopt;
  auto body = model::read_inline_text(env.body);
  if (!body) return std::nullopt;
  if (body->message_id)
    return DurableText{{env.signing_key_id, common::to_string(*body->message_id)}, std::move(body->text)};
  return DurableText{{env.signing_key_id, nonce_message_key(env.nonce)}, std::move(body->text), true,
                     shifted(env.sent_at, skew_limit(max_skew_seconds))};
}

// A byte-identical copy of an envelope (its signer and nonce seen before)
// counts as a replay, however it is answered.
void count_replay(const Wendril& w) {
  w.metrics().record_verify_failure(model::verify_error::ReplayDetected::kind);
  common::log::record_in(kDispatchSpan, "verify_outcome", model::verify_error::ReplayDetected::kind);
}

// Records the handled text in the ledger, then acknowledges it; a text that
// could not be recorded is not acknowledged, so its sender's next attempt
// hands it on again.
common::Task<void> settle_handled(Wendril w, DeliveryKey key, model::Digest32 body_hash, std::string transport_id,
                                  std::optional<common::UtcTime> resendable_until,
                                  std::shared_ptr<Handover> handover) {
  const auto& ledger = w.queue();
  const common::UtcTime now = common::utc_now();
  // Kept while its sender may still send it again: the durable lifetime, and
  // the skew by which its last attempt may still pass.
  const common::UtcTime expires_at =
      resendable_until.value_or(shifted(now, kDurableTextTtlSeconds + skew_limit(w.config().replay_window_seconds)));
  daskor::outbound::HandledMessage row{key.first, key.second,
                                       std::vector<std::uint8_t>(body_hash.begin(), body_hash.end()), now, expires_at};
  const auto most = static_cast<std::int64_t>(
      std::min<std::uint64_t>(w.config().handled_ledger_capacity, std::numeric_limits<std::int64_t>::max()));
  auto stored = co_await ledger->record_handled(std::move(row), most);
  if (!stored) {
    VLOG_ERROR(kDispatchTarget,
               {{"sender_key_id", key.first}, {"message_id", key.second}, {"error", stored.error().message()}},
               "handled durable text not recorded; left unacknowledged, its sender's retry hands it on again");
    w.deliveries().end(key);
    handover->recorded(false);
    co_return;
  }
  handover->recorded(true);
  (void)co_await acknowledge(w, key.first, body_hash, transport_id);
  w.deliveries().end(key);
}

// What a hand-over does once every consumer answered. Holds the object only
// weakly: a text a subscriber keeps must not keep the transport alive.
Handover::Settled on_settled(const Wendril& w, const DurableText& durable, model::Digest32 body_hash,
                             std::string transport_id) {
  return [weak = w.weak_state(), key = durable.key, body_hash, transport_id = std::move(transport_id),
          until = durable.resendable_until](bool handled, const std::shared_ptr<Handover>& handover) {
    auto state = weak.lock();
    if (!state) {
      handover->recorded(false);
      return;
    }
    const Wendril alive(std::move(state));
    if (handled && alive.runtime()->spawn(settle_handled(alive, key, body_hash, transport_id, until, handover),
                                          common::SpawnOptions{"wendril.durable_settle"}))
      return;
    alive.deliveries().end(key);
    handover->recorded(false);
  };
}

// The InlineText handler as one consumer of a durable text, on a task of its
// own: dispatch hands over and goes on.
common::Task<void> run_durable_handler(ErasedHandler handler, model::WendrilEnvelope env, InboundContext context,
                                       Wendril w, std::shared_ptr<DeliveryReceipt> receipt) {
  HandlerResult handled = tl::unexpected(model::HandlerError(model::handler_error::Storage{"not run"}));
  try {
    handled = co_await handler(std::move(env), std::move(context), w);
  } catch (...) {
    receipt->failed();
    throw;
  }
  if (handled) {
    receipt->handled();
    co_return;
  }
  VLOG_ERROR(kDispatchTarget, {{"message_type", "InlineText"}, {"error", handled.error().message()}}, "handler error");
  receipt->failed();
}

// One durable text's place with its consumers, held from before its pair is
// recorded until it is handed over; given back when dispatch ends first.
class DurableReservation {
 public:
  static tl::expected<std::unique_ptr<DurableReservation>, DispatchRefusal> take(const Wendril& w,
                                                                                 const DurableText& durable,
                                                                                 const model::Digest32& body_hash) {
    namespace dr = dispatch_refusal;
    auto handler = w.handlers().handler_for(model::MessageType::InlineText);
    auto slots = w.inline_text_subscribers().reserve_durable();
    if (!slots) return tl::unexpected(DispatchRefusal(dr::ConsumerFull{}));
    if (slots->size() == 0 && !handler) return tl::unexpected(DispatchRefusal(dr::NoConsumer{}));
    if (!w.deliveries().begin(durable.key, body_hash))
      return tl::unexpected(DispatchRefusal(dr::DeliveryBusy{"too many durable texts in progress"}));
    return std::unique_ptr<DurableReservation>(
        new DurableReservation(w, durable, std::move(*slots), std::move(handler)));
  }
  DurableReservation(const DurableReservation&) = delete;
  DurableReservation& operator=(const DurableReservation&) = delete;
  ~DurableReservation() {
    if (!handed_) w_.deliveries().end(durable_.key);
  }

  // To every consumer at once; the acknowledgement follows their answers.
  void hand_over(const model::WendrilEnvelope& env, const std::string& transport_id, const model::Digest32& body_hash,
                 InboundContext context) {
    handed_ = true;
    auto handover = std::make_shared<Handover>(slots_.size() + (handler_ ? 1 : 0),
                                               on_settled(w_, durable_, body_hash, transport_id));
    if (handler_) {
      auto receipt = handover->receipt();
      if (!w_.runtime()->spawn(run_durable_handler(*handler_, env, std::move(context), w_, receipt),
                               common::SpawnOptions{"wendril.durable_handler"}))
        receipt->failed();
    }
    slots_.deliver(env.signing_key_id, durable_.text, *handover);
  }

 private:
  DurableReservation(const Wendril& w, const DurableText& durable, DurableSlots slots,
                     std::optional<ErasedHandler> handler)
      : w_(w), durable_(durable), slots_(std::move(slots)), handler_(std::move(handler)) {}
  Wendril w_;
  DurableText durable_;
  DurableSlots slots_;
  std::optional<ErasedHandler> handler_;
  bool handed_ = false;
};

DispatchOutcome refuse_judged(const VerdictGuard& guard, const Wendril& w, const std::string& transport_id,
                              DispatchRefusal refusal) {
  guard.refused(refusal);
  return refuse_envelope(w, transport_id, std::move(refusal));
}

// The body the ledger holds as handled under the message's key, none when it
// holds nothing, or its failure's text when it cannot be read.
using HandledBody = std::optional<std::vector<std::uint8_t>>;
common::Task<tl::expected<HandledBody, std::string>> recorded_as_handled(const Wendril& w, const DeliveryKey& key) {
  const auto& ledger = w.queue();
  auto found = co_await ledger->find_handled(key.first, key.second);
  if (!found) co_return tl::unexpected(found.error().message());
  if (!*found) co_return HandledBody();
  co_return HandledBody(std::move((*found)->body_sha256));
}

// A message id (or a nonce) its sender used for another body: no attempt of
// this one is acknowledged or handed on as if it were that message.
DispatchRefusal reused_key(const DurableText& durable) {
  const std::string what = durable.by_nonce ? "nonce " + durable.key.second.substr(kNonceKeyPrefix.size())
                                            : "message_id " + durable.key.second;
  return dispatch_refusal::Verify{
      model::verify_error::SchemaInvalid{fmt::format("{} already names another body", what)}};
}

// The answer to another attempt of a message recorded as handled: taken and
// acknowledged again. None when the ledger does not hold it; a ledger that
// cannot be read refuses the attempt for now.
common::Task<std::optional<DispatchOutcome>> answer_if_handled(const Wendril& w, const DurableText& durable,
                                                               const std::string& transport_id,
                                                               const model::Digest32& body_hash,
                                                               const VerdictGuard& guard) {
  auto handled = co_await recorded_as_handled(w, durable.key);
  if (!handled)
    co_return refuse_judged(guard, w, transport_id,
                            dispatch_refusal::DeliveryBusy{fmt::format("handled messages unreadable: {}", handled.error())});
  if (!*handled) co_return std::nullopt;
  if (!std::equal(body_hash.begin(), body_hash.end(), (*handled)->begin(), (*handled)->end()))
    co_return refuse_judged(guard, w, transport_id, reused_key(durable));
  guard.taken();
  DispatchOutcome again = dispatch_end(End::already_handled);
  again.acknowledged = co_await acknowledge(w, durable.key.first, body_hash, transport_id);
  co_return again;
}

// The same, first for an attempt whose message its consumers still hold:
// taken, and nothing more done (its acknowledgement follows their answers).
common::Task<std::optional<DispatchOutcome>> answer_another_attempt(const Wendril& w, const DurableText& durable,
                                                                    const std::string& transport_id,
                                                                    const model::Digest32& body_hash,
                                                                    const VerdictGuard& guard) {
  if (auto held = w.deliveries().body_of(durable.key)) {
    if (*held != body_hash) co_return refuse_judged(guard, w, transport_id, reused_key(durable));
    guard.taken();
    co_return dispatch_end(End::in_progress);
  }
  co_return co_await answer_if_handled(w, durable, transport_id, body_hash, guard);
}

// Where a text stands with its consumers when dispatch first looks, before
// its signature is checked: another attempt of its message in their hands
// (held), a place with each of them for this one (reservation), or why there
// is none now (not_yet).
struct DurablePlace {
  bool held = false;
  std::unique_ptr<DurableReservation> reservation;
  std::optional<DispatchRefusal> not_yet;

  static DurablePlace of(const Wendril& w, const DurableText& durable, const model::Digest32& body_hash) {
    DurablePlace place;
    if (w.deliveries().body_of(durable.key))
      place.held = true;
    else
      place.reserve(w, durable, body_hash);
    return place;
  }

  void reserve(const Wendril& w, const DurableText& durable, const model::Digest32& body_hash) {
    auto taken = DurableReservation::take(w, durable, body_hash);
    if (taken)
      reservation = std::move(*taken);
    else
      not_yet = std::move(taken.error());
  }

  // Once the signature holds: the answer to an attempt of a message that is
  // in progress or handled already (or whose key names another body); none
  // when this attempt is to be handed over (with the place it now holds, or
  // why it has none).
  common::Task<std::optional<DispatchOutcome>> answer_repeat(const Wendril& w, const DurableText& durable,
                                                             const std::string& transport_id,
                                                             const model::Digest32& body_hash,
                                                             const VerdictGuard& guard) {
    if (!held) co_return co_await answer_if_handled(w, durable, transport_id, body_hash, guard);
    if (auto answered = co_await answer_another_attempt(w, durable, transport_id, body_hash, guard)) co_return answered;
    // Its other attempt was answered meanwhile and not recorded: this one goes on.
    held = false;
    reserve(w, durable, body_hash);
    co_return std::nullopt;
  }
};

}  // namespace

common::Task<DispatchOutcome> dispatch_inbound(const Wendril& w, std::string transport_id,
                                               std::vector<std::uint8_t> bytes, common::UtcTime arrival_time,
                                               std::shared_ptr<DispatchVerdict> verdict,
                                               std::shared_ptr<ArrivalTurn> turn) {
  namespace ve = model::verify_error;
  namespace dr = dispatch_refusal;
  const WendrilConfig& c = w.config();
  VSPAN_INFO(span, kDispatchTarget, kDispatchSpan,
             {{"max_content_body_bytes", c.max_content_body_bytes},
              {"cohort_enforcement", cohort_enforcement_log_name(c.cohort_enforcement)},
              {"trust_threshold", c.trust_threshold},
              {"trust_short_circuit_enabled", c.trust_short_circuit_enabled},
              {"trust_recursion_depth", c.trust_recursion_depth},
              {"agent_mode", agent_mode_log_name(c.agent_mode)},
              {"l1_cdn_edge_enabled", c.l1_cdn_edge_enabled},
              {"l1_cdn_edge_external_uri_base", common::debug_quoted_optional(c.l1_cdn_edge_external_uri_base)},
              {"transport_id", transport_id},
              {"envelope_bytes", bytes.size()},
              {"signing_key_id", common::log::empty},
              {"message_type", common::log::empty},
              {"body_sha256_prefix", common::log::empty},
              {"verify_outcome", common::log::empty}});
  const InboundVerifier& verifier = *w.verifier();
  const VerdictGuard guard(std::move(verdict));
  auto refuse = [&](DispatchRefusal refusal) { return refuse_judged(guard, w, transport_id, std::move(refusal)); };

  // 1. Every envelope's bytes count, before any check.
  w.metrics().add_transport_bytes_in(transport_id, bytes.size());
  // 2. Size: no parse of an oversized buffer.
  if (bytes.size() > verifier.max_envelope_bytes())
    co_return refuse(dr::Verify{ve::BodyTooLarge{bytes.size(), verifier.max_envelope_bytes()}});
  // 3. The strict reader: depth, repeated members, trailing bytes.
  auto parsed = model::read_envelope(bytes_text(bytes));
  if (!parsed)
    co_return refuse(dr::Verify{ve::SchemaInvalid{fmt::format("envelope parse: {}", parsed.error().message())}});
  model::WendrilEnvelope env = std::move(*parsed);
  using T = model::MessageType;
  // Only a text reaches the subscribers: the sender's later envelopes need
  // not wait for anything else of this one.
  if (turn && (env.message_type != T::InlineText || env.in_reply_to)) turn->pass();
  // 4. Destination, byte for byte.
  if (env.destination_key_id != verifier.local_key_id())
    co_return refuse(dr::Verify{ve::Misrouted{}});
  // 5. Age: an envelope older (or further ahead) than the skew could be a
  // replay whose pair the window no longer needs to hold.
  const common::UtcTime now = common::utc_now();
  {
    const std::int64_t limit = skew_limit(verifier.max_skew_seconds());
    if (env.sent_at > shifted(now, limit) || env.sent_at < shifted(now, -limit))
      co_return refuse(dr::SentAtOutOfWindow{env.sent_at.seconds - now.seconds, verifier.max_skew_seconds()});
  }
  // A text's attempts are one message: each is tied to the others by its
  // signer and message id (or, naming none, its nonce) once its signature holds.
  const std::optional<DurableText> durable = durable_text_of(env, verifier.max_skew_seconds());
  const model::Digest32 body_hash = model::body_sha256(env);
  // 6. Replay, looked up only: the pair is remembered once the signature holds.
  const std::optional<bool> prior = verifier.acknowledged(env.signing_key_id, env.nonce, now);
  // A copy of an envelope taken before is taken too, and goes no further.
  auto replay = [&] {
    guard.taken();
    return refuse(dr::Verify{ve::ReplayDetected{}});
  };
  if (prior && !*prior && !durable) co_return replay();
  // 7. A text takes its place with every consumer before anything of it is
  // recorded, before the signature work: refused now, it leaves no trace.
  std::optional<DurablePlace> place;
  if (durable) place = DurablePlace::of(w, *durable, body_hash);
  // 8. The signer, known and in force, before anything is built from the
  // body (a stranger's body costs no more than its own bytes); then the
  // canonical bytes and the hybrid signature, checked with the keys that
  // lookup found, so an envelope costs the directory one lookup.
  auto signer = co_await verifier.directory()->find_signer(env.signing_key_id);
  // The probe observer sees senders the directory does not hold in force,
  // classed by that same lookup, before verification refuses them and
  // without any signature work (a directory that hands out no keys leaves
  // the observer to look the signer up itself).
  if (const auto& observer = w.probe_observer(); observer && !prior) {
    std::optional<SenderClass> known;
    if (!signer)
      known = SenderClass::External;
    else if (*signer)
      known = SenderClass::Known;
    co_await observer->consider(env.signing_key_id, transport_id, env.message_type, known);
  }
  if (!signer) co_return refuse(dr::Verify{classify_verify_failure(signer.error(), env.signing_key_id)});
  auto canonical = model::canonical_bytes(env);
  if (!canonical) co_return refuse(dr::Verify{ve::CanonicalizationFailed{canonical.error().to_string()}});
  const std::span<const std::uint8_t> signed_bytes(reinterpret_cast<const std::uint8_t*>(canonical->data()),
                                                   canonical->size());
  verification::HybridVerifyResult verified;
  if (*signer)
    verified = verify_hybrid_with(**signer, signed_bytes, env.signature, env.signature_pqc, verifier.policy(),
                                  std::nullopt);
  else
    verified = co_await verifier.directory()->verify_hybrid_via_directory(
        std::vector<std::uint8_t>(signed_bytes.begin(), signed_bytes.end()), env.signing_key_id, env.signature,
        env.signature_pqc, verifier.policy(), std::nullopt);
  if (!verified)
    co_return refuse(dr::Verify{classify_verify_failure(verified.error(), env.signing_key_id)});
  if (durable) {
    // Another attempt of a message its consumers hold, or one handled before.
    std::optional<DispatchOutcome> answered =
        co_await place->answer_repeat(w, *durable, transport_id, body_hash, guard);
    // A copy of these very bytes (the ledger knows a nonce-keyed text by
    // them alone) is a replay, unless it is refused as something else.
    const bool copy = prior || (answered && answered->end == End::already_handled && durable->by_nonce);
    if (copy && !(answered && answered->refusal)) count_replay(w);
    if (answered) {
      if (!prior) (void)verifier.record(env.signing_key_id, env.nonce, common::utc_now(), env.sent_at);
      co_return std::move(*answered);
    }
    if (place->not_yet) co_return refuse(std::move(*place->not_yet));
    // 9. Now remember the pair; one remembered already (a copy of an
    // attempt that was not handled, or a twin verified meanwhile) goes on
    // with this place.
    if (!prior && verifier.record(env.signing_key_id, env.nonce, common::utc_now(), env.sent_at) ==
                      ReplayWindow::Answer::full)
      co_return refuse(dr::ReplayWindowFull{verifier.replay_entries()});
  } else if (prior) {
    // A genuine repeat of an acknowledged envelope: its acknowledgement was
    // lost on the way, so it goes again; the envelope itself goes no further.
    DispatchOutcome repeat = replay();
    repeat.acknowledged = co_await acknowledge(w, env.signing_key_id, body_hash, transport_id);
    co_return repeat;
  } else {
    // 9. Now remember the pair (a twin verified meanwhile is the replay).
    switch (verifier.record(env.signing_key_id, env.nonce, common::utc_now(), env.sent_at)) {
      case ReplayWindow::Answer::fresh: break;
      case ReplayWindow::Answer::replay: co_return replay();
      case ReplayWindow::Answer::full: co_return refuse(dr::ReplayWindowFull{verifier.replay_entries()});
    }
  }
  guard.taken();
  const std::string_view type_name = model::wire_name(env.message_type);
  if (span.is_open()) {
    span.record("signing_key_id", env.signing_key_id);
    span.record("message_type", type_name);
    span.record("body_sha256_prefix", dispatch_hash_prefix(body_hash));
    span.record("verify_outcome", verified->debug_text());
  }
  VLOG_DEBUG(kDispatchTarget, "envelope verified");
  w.metrics().record_envelope_received(type_name);
  w.verified_feed()->send(VerifiedFeedItem{env.message_type, env.signing_key_id, env.destination_key_id, body_hash,
                                           transport_id, arrival_time});

  // 10. Admission.
  if (!co_await admit_cohort_scope(w, env)) co_return dispatch_end(End::cohort_scope);
  if (!co_await admit_trust(w, env.signing_key_id)) co_return dispatch_end(End::low_trust);

  // 11. ContentBody integrity, then the fetch waiting for it.
  if (env.message_type == T::ContentBody) {
    auto loose = common::json::parse(env.body);
    const bool external = loose && loose->is_object() && [&] {
      const common::json::Value* k = loose->as_object().find("kind");
      return k && k->is_string() && k->as_string() == "external";
    }();
    if (external) {
      if (auto probe = model::read_external_probe(env.body)) {
        auto hash = common::hex_decode(probe->external_sha256_hex);
        if (hash && hash->size() == 32) {
          model::Digest32 key{};
          std::copy(hash->begin(), hash->end(), key.begin());
          FetchedContent answer;
          answer.kind = FetchedContent::Kind::external;
          answer.external_uri = probe->external_uri;
          answer.external_sha256_hex = probe->external_sha256_hex;
          (void)w.complete_fetch(key, env.signing_key_id, std::move(answer));
        }
      }
    } else {
      std::optional<model::VerifyError> failure;
      auto content = model::read_content_body(env.body);
      if (!content) {
        failure = ve::SchemaInvalid{fmt::format("ContentBody body parse: {}", content.error().message())};
      } else if (content->bytes.size() > w.config().max_content_body_bytes) {
        failure = ve::BodyTooLarge{content->bytes.size(), w.config().max_content_body_bytes};
      } else {
        const auto computed = crypto::sha256(content->bytes);
        if (!std::equal(computed.begin(), computed.end(), content->sha256.begin()))
          failure = ve::ContentIntegrity{common::hex_encode(std::span<const std::uint8_t>(content->sha256)),
                                         common::hex_encode(std::span<const std::uint8_t>(computed))};
      }
      if (failure) {
        VLOG_WARN(kDispatchTarget,
                  {{"transport", transport_debug(transport_id)},
                   {"error", failure->message()},
                   {"body_sha256", byte_list(body_hash)}},
                  "ContentBody rejected at dispatch gate (AV-13 / integrity)");
        co_return dispatch_end(End::content_gate);
      }
      FetchedContent answer;
      answer.kind = FetchedContent::Kind::bytes;
      answer.bytes = content->bytes;
      (void)w.complete_fetch(content->sha256, env.signing_key_id, std::move(answer));
    }
  }
  // 12. A miss completes the fetch it answers (only from the peer asked).
  std::optional<model::ContentMiss> miss;
  if (env.message_type == T::ContentMiss) {
    if (auto read = model::read_content_miss(env.body)) {
      FetchedContent answer;
      answer.kind = FetchedContent::Kind::content_miss;
      answer.miss_reason = std::string(model::debug_name(read->reason));
      // Only a miss that answered our own fetch is withdrawn: an unasked
      // miss would let any peer fill the queue.
      if (w.complete_fetch(read->sha256, env.signing_key_id, std::move(answer))) miss = *read;
    }
  }
  // 13. The accord-carrier gate.
  if (env.message_type == T::FederationAnnouncement) {
    if (auto reason = co_await accord_refusal(w, env)) {
      VLOG_WARN(
          kDispatchTarget,
          {{"announcement_id", model::announcement_id_of(body_hash)}, {"reason", model::refusal_reason_debug(*reason)}},
          "AccordCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate (Wendril#19)");
      NetworkEvent event;
      event.at = common::utc_now();
      event.kind = NetworkEventKind::PathLost;
      event.severity = EventSeverity::warning;
      event.message = "AccordCarrier refused at wire-layer gate";
      event.peer_key_id = env.signing_key_id;
      event.transport_id = transport_id;
      event.destination_hash = std::vector<std::uint8_t>(body_hash.begin(), body_hash.end());
      event.hops = 0;
      w.event_bus()->publish_path(std::move(event));
      co_await emit_refusal(w, env, transport_id, *reason);
      co_return dispatch_end(End::accord_refused);
    }
  }
  // 14. An attestation from its own signer confirms that peer's reach.
  if (env.message_type == T::DeliveryAttestation) {
    if (auto att = model::read_delivery_attestation(env.body); att && att->peer_key_id == env.signing_key_id) {
      const std::string medium = att->transport_id == model::TransportMedium::telvane
                                     ? "telvane"
                                     : (att->transport_id == model::TransportMedium::other ? "other" : "http");
      if (w.reachability()) w.reachability()->record_now(att->peer_key_id, medium, ReachabilityOutcome::success());
      NetworkEvent event;
      event.at = common::utc_now();
      event.kind = NetworkEventKind::PathDiscovered;
      event.severity = EventSeverity::info;
      event.message = "delivery attestation confirms reach";
      event.peer_key_id = att->peer_key_id;
      event.transport_id = medium;
      event.destination_hash = std::vector<std::uint8_t>(body_hash.begin(), body_hash.end());
      event.hops = 0;
      w.event_bus()->publish_path(std::move(event));
    }
  }
  // 15. A miss that answered a fetch is answered with Withdraws.
  if (miss) {
    model::Withdraws withdraws;
    withdraws.holder_key_id = env.signing_key_id;
    withdraws.sha256 = miss->sha256;
    withdraws.withdrawal_reason = model::WithdrawalReason::content_miss;
    withdraws.observed_at = common::utc_now();
    auto done = co_await emit_queued(w, T::Withdraws, model::to_value(withdraws), env.signing_key_id, "withdraws");
    if (!done)
      VLOG_WARN(kDispatchTarget,
                {{"holder_key_id", env.signing_key_id},
                 {"reason", model::debug_name(miss->reason)},
                 {"error", done.error().message()}},
                "Withdraws emission failed (Wendril#42, KVX §10.1.2)");
  }
  // 16. Announcements and directives are attested.
  if (env.message_type == T::FederationAnnouncement || env.message_type == T::StewardDirective)
    co_await emit_attestation(w, env, transport_id);
  // 17. An answer to an earlier send settles that send's row and goes no further.
  if (env.in_reply_to) {
    const std::vector<std::uint8_t> hash(env.in_reply_to->begin(), env.in_reply_to->end());
    // Asked before the match: a send still being reported when the match
    // found no waiting row may have been reported, and left the set, by the
    // time the match answers, and its acknowledgement would then be lost.
    const bool sent_but_unreported = w.sends_in_flight()->contains(hash);
    auto row = co_await w.queue()->acknowledge_outbound(hash, env.signing_key_id, bytes);
    if (!row) {
      VLOG_ERROR(kDispatchTarget, {{"error", row.error().message()}}, "acknowledge_outbound failed");
    } else if (!*row) {
      bool deferred = false;
      if (sent_but_unreported || w.sends_in_flight()->contains(hash)) {
        if (auto waiting = BackgroundPlace::take(deferred_acks, kMaxDeferredAcks))
          deferred = w.runtime()->spawn(match_after_send(w, hash, env.signing_key_id, bytes, std::move(waiting)));
      }
      if (!deferred)
        VLOG_DEBUG(kDispatchTarget, {{"in_reply_to", byte_list(hash)}},
                   "in_reply_to set but no matching outbound row; dropping");
    }
    co_return dispatch_end(End::acknowledgement);
  }
  // 18. A text to all its consumers at once; its acknowledgement follows
  // their answers.
  if (place) {
    InboundContext context{env.signing_key_id, *verified, transport_id, body_hash, arrival_time};
    if (turn) co_await turn->reached();
    place->reservation->hand_over(env, transport_id, body_hash, std::move(context));
    if (turn) turn->pass();
    co_return dispatch_end(End::delivered);
  }
  // An InlineText whose body does not read as one reaches its handler alone.
  if (turn) turn->pass();
  if (env.message_type == T::InlineText)
    if (auto text = model::read_inline_text(env.body); !text)
      VLOG_WARN(kDispatchTarget, {{"error", text.error().message()}, {"transport", transport_debug(transport_id)}},
                "InlineText body parse failed at dispatch fan-out");
  bool delivered = false;
  if (env.message_type == T::ContributionSubmit) contribution_hooks(w, env);
  // 19. The handler of its type.
  End end = End::delivered;
  if (auto handler = w.handlers().handler_for(env.message_type)) {
    InboundContext context{env.signing_key_id, *verified, transport_id, body_hash, arrival_time};
    auto handled = co_await (*handler)(env, std::move(context), w);
    if (handled) {
      delivered = true;
    } else {
      VLOG_ERROR(kDispatchTarget, {{"message_type", type_name}, {"error", handled.error().message()}}, "handler error");
      end = End::handler_failed;
    }
  } else {
    if (env.message_type != T::InlineText)
      VLOG_WARN(kDispatchTarget, {{"message_type", type_name}}, "no handler registered; dropping");
    end = End::no_handler;
  }
  DispatchOutcome outcome = dispatch_end(end);
  if (delivered) outcome.acknowledged = co_await acknowledge(w, env.signing_key_id, body_hash, transport_id);
  if (outcome.acknowledged) verifier.mark_acknowledged(env.signing_key_id, env.nonce);
  co_return outcome;
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
