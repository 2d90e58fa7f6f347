// Admission of reconsideration filings: a per-event cap on open filings, a
// per-actor budget over a rolling window and a per-(requester, target)
// harassment score. The caller passes the time of every call; the guard
// reads no clock, holds no lock (serialise calls) and keeps its state in
// memory only.
//
//   ReconsiderDosGuard guard;
//   auto r = guard.admit_filing("e1", "alice", "bob", now_ms);
//   std::string json = admit_filing_result_json(AdmitFilingResult::of(r));
//   ...
//   guard.record_outcome("e1", "alice", FilingOutcome::Successful);
//
// The guard owns its tables and copies the ids it keeps; the views passed in
// are read during the call only. The binding layer keeps each guard behind a
// lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#include "common/export.hpp"

#include <tl/expected.hpp>

#include "common/record.hpp"

namespace verification {

enum class FilingOutcome { Successful, Rejected };

struct EventRateLimited {
  std::string event_id;
  std::uint64_t active = 0;  // filings open against the event
  std::uint64_t limit = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = EventRateLimited;
    static const auto r = record<R>("EventRateLimited", field("event_id", &R::event_id), field("active", &R::active),
                                    field("limit", &R::limit));
    return r;
  }
  friend bool operator==(const EventRateLimited&, const EventRateLimited&) = default;
};

struct ActorBudgetExhausted {
  std::string requester_id;
  std::uint32_t used = 0;  // filings inside the window
  std::uint32_t budget = 0;
  std::uint64_t window_ms = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = ActorBudgetExhausted;
    static const auto r =
        record<R>("ActorBudgetExhausted", field("requester_id", &R::requester_id), field("used", &R::used),
                  field("budget", &R::budget), field("window_ms", &R::window_ms));
    return r;
  }
  friend bool operator==(const ActorBudgetExhausted&, const ActorBudgetExhausted&) = default;
};

struct HarassmentClusterDetected {
  std::string requester_id;
  std::string target_id;
  double cluster_score = 0;  // distinct events against the target inside the window
  double threshold = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = HarassmentClusterDetected;
    static const auto r = record<R>("HarassmentClusterDetected", field("requester_id", &R::requester_id),
                                    field("target_id", &R::target_id), field("cluster_score", &R::cluster_score),
                                    field("threshold", &R::threshold));
    return r;
  }
  friend bool operator==(const HarassmentClusterDetected&, const HarassmentClusterDetected&) = default;
};

using DosGuardRejection = std::variant<EventRateLimited, ActorBudgetExhausted, HarassmentClusterDetected>;

// The variant name: "EventRateLimited", "ActorBudgetExhausted", "HarassmentClusterDetected".
std::string_view rejection_name(const DosGuardRejection& rejection) noexcept;

// Written as {"<variant name>":{<fields in order>}}; a non-finite float as null.
struct DosGuardRejectionCodec {
  template <class W>
  static void write(W& w, const DosGuardRejection& rejection) {
    w.begin_object();
    w.key(rejection_name(rejection));
    std::visit([&](const auto& r) { common::json::write(w, r); }, rejection);
    w.end_object();
  }
};

struct AdmitFilingResult {
  bool admitted = false;
  std::optional<DosGuardRejection> rejection;  // left out entirely when none

  static AdmitFilingResult of(const tl::expected<void, DosGuardRejection>& admission) {
    if (admission) return {true, std::nullopt};
    return {false, admission.error()};
  }
  static const auto& json_record() {
    using namespace common::json;
    using R = AdmitFilingResult;
    static const auto r =
        record<R>("AdmitFilingResult", field("admitted", &R::admitted),
                  field<OptionalOf<DosGuardRejectionCodec, DosGuardRejection>>("rejection", &R::rejection));
    return r;
  }
  friend bool operator==(const AdmitFilingResult&, const AdmitFilingResult&) = default;
};

// {"admitted":true} or {"admitted":false,"rejection":{...}}, compact.
VISTREL_EXPORT std::string admit_filing_result_json(const AdmitFilingResult& result);

class ReconsiderDosGuard {
 public:
  static constexpr std::uint64_t kEventLimit = 10;
  static constexpr std::uint32_t kActorBudget = 30;
  static constexpr std::uint64_t kActorWindowMs = 604'800'000;  // 7 days
  static constexpr double kHarassmentThreshold = 2.0;
  static constexpr std::uint64_t kHarassmentWindowMs = 604'800'000;

  ReconsiderDosGuard() = default;

  // In order, the first refusal ends the call and leaves the guard as it
  // was (apart from the requester's times that left the window): the
  // harassment score (the pair's other events inside the window; refused at
  // 2.0, so a third distinct event is refused while filing again on a
  // counted one is not), then the actor budget (committed), then the event cap
  // (committed; refunds the budget on refusal); an admitted filing is then
  // recorded against the (requester, target) pair.
  //
  // Actors and pairs whose every time has left the window are dropped in
  // amortised sweeps, so a flood of distinct ids cannot grow the guard
  // beyond what is live inside the window. Such entries count for nothing in
  // any later call made at the same time or later, so no answer changes
  // while the caller's clock does not run backwards.
  VISTREL_EXPORT tl::expected<void, DosGuardRejection> admit_filing(std::string_view event_id, std::string_view requester_id,
                                                     std::string_view target_id, std::uint64_t now_ms);

  // Releases one open filing on the event; Successful also refunds the
  // requester's most recent budget time. Unknown ids are ignored.
  VISTREL_EXPORT void record_outcome(std::string_view event_id, std::string_view requester_id, FilingOutcome outcome);

  // Entries held, for accounting.
  std::size_t tracked_events() const noexcept { return event_active_.size(); }
  std::size_t tracked_actors() const noexcept { return actor_times_.size(); }
  std::size_t tracked_pairs() const noexcept { return pair_events_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  using PairKey = std::pair<std::string, std::string>;  // (requester, target)
  struct PairHash {
    std::size_t operator()(const PairKey& k) const noexcept {
      const std::size_t h = TextHash{}(k.first);
      return h ^ (TextHash{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };

  void refund_budget(std::string_view requester_id);
  void sweep_if_due(std::uint64_t now_ms);

  TextMap<std::uint64_t> event_active_;
  TextMap<std::vector<std::uint64_t>> actor_times_;
  std::unordered_map<PairKey, TextMap<std::uint64_t>, PairHash> pair_events_;
  std::size_t sweep_threshold_ = kMinSweepThreshold;
  static constexpr std::size_t kMinSweepThreshold = 1024;
};

}  // namespace verification

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<verification::EventRateLimited>;
extern template struct common::json::RecordCodec<verification::ActorBudgetExhausted>;
extern template struct common::json::RecordCodec<verification::HarassmentClusterDetected>;
