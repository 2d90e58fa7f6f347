/*
 * Decides whether a filing may proceed, by three checks in turn: repeated filings by one requester
 * against one target, the requester's budget, and the event's count of active filings. An admitted
 * filing spends one budget time, takes a place on its event and is noted against its pair.
 * record_outcome later frees the place and, for a successful outcome, gives budget back. Times
 * come from the caller as now_ms.
 */
#include "verification/filing_guard.hpp"

#include <algorithm>
#include <limits>

namespace verification {

namespace {

// Stops at 0 because the unsigned subtraction would wrap early on: now 500 with window 1000 gives
// 0, now 5000 gives 4000. Callers drop times below the cutoff, so an entry at exactly 4000 still
// counts.
constexpr std::uint64_t window_cutoff(std::uint64_t now_ms, std::uint64_t window_ms) noexcept {
  return now_ms < window_ms ? 0 : now_ms - window_ms;
}

}  // namespace

// The names must stand in the order of the variant's alternatives, since index() picks among them.
std::string_view rejection_name(const DosGuardRejection& rejection) noexcept {
  static constexpr std::string_view names[] = {"EventRateLimited", "ActorBudgetExhausted", "HarassmentClusterDetected"};
  return names[rejection.index()];
}

std::string admit_filing_result_json(const AdmitFilingResult& result) { return common::json::to_text(result); }

tl::expected<void, DosGuardRejection> ReconsiderDosGuard::admit_filing(std::string_view event_id,
                                                                       std::string_view requester_id,
                                                                       std::string_view target_id,
                                                                       std::uint64_t now_ms) {
  sweep_if_due(now_ms);

  // 1. Harassment: the other distinct events against the target inside the
  // window. The event being filed is left out, so filing again on an event
  // already counted never makes a cluster.
  PairKey pair{std::string(requester_id), std::string(target_id)};
  const std::uint64_t harassment_cutoff = window_cutoff(now_ms, kHarassmentWindowMs);
  double score = 0;
  // The key joins requester and target, so filings by other requesters against the same target add
  // nothing to the score. A rejection here comes before any budget or event place is taken.
  if (auto it = pair_events_.find(pair); it != pair_events_.end()) {
    score = static_cast<double>(std::count_if(it->second.begin(), it->second.end(), [&](const auto& e) {
      return e.second >= harassment_cutoff && e.first != event_id;
    }));
  }
  if (score >= kHarassmentThreshold)
    return tl::unexpected<DosGuardRejection>(
        HarassmentClusterDetected{pair.first, pair.second, score, kHarassmentThreshold});

  // 2. Actor budget: forget times outside the window, then commit one.
  auto actor = actor_times_.find(requester_id);
  if (actor == actor_times_.end()) actor = actor_times_.emplace(std::string(requester_id), 0).first;
  std::vector<std::uint64_t>& times = actor->second;
  const std::uint64_t budget_cutoff = window_cutoff(now_ms, kActorWindowMs);
  std::erase_if(times, [&](std::uint64_t t) { return t < budget_cutoff; });
  const auto used =
      static_cast<std::uint32_t>(std::min<std::size_t>(times.size(), std::numeric_limits<std::uint32_t>::max()));
  if (used >= kActorBudget)
    return tl::unexpected<DosGuardRejection>(
        ActorBudgetExhausted{std::string(requester_id), used, kActorBudget, kActorWindowMs});
  times.push_back(now_ms);

  // 3. Event cap.
  auto event = event_active_.find(event_id);
  if (event == event_active_.end()) event = event_active_.emplace(std::string(event_id), 0).first;
  if (event->second >= kEventLimit) {
    const std::uint64_t active = event->second;
    // Step 2 has just appended now_ms, so dropping the last time undoes exactly that charge, and a
    // filing refused here costs the requester nothing.
    refund_budget(requester_id);
    return tl::unexpected<DosGuardRejection>(EventRateLimited{std::string(event_id), active, kEventLimit});
  }
  ++event->second;

  // 4. Record the filing against the pair.
  TextMap<std::uint64_t>& events = pair_events_[std::move(pair)];
  std::erase_if(events, [&](const auto& e) { return e.second < harassment_cutoff; });
  // An event filed again keeps a single entry with its time renewed, so the map's entries count
  // distinct events.
  if (auto it = events.find(event_id); it != events.end())
    it->second = now_ms;
  else
    events.emplace(std::string(event_id), now_ms);
  return {};
}

void ReconsiderDosGuard::record_outcome(std::string_view event_id, std::string_view requester_id,
                                        FilingOutcome outcome) {
  if (auto event = event_active_.find(event_id); event != event_active_.end()) {
    // The last active filing removes the entry instead of leaving a zero, and an unknown event is
    // ignored, so the unsigned count cannot wrap below zero.
    if (event->second <= 1)
      event_active_.erase(event);
    else
      --event->second;
  }
  if (outcome == FilingOutcome::Successful) refund_budget(requester_id);
}

void ReconsiderDosGuard::refund_budget(std::string_view requester_id) {
  auto actor = actor_times_.find(requester_id);
  if (actor == actor_times_.end()) return;
  if (!actor->second.empty()) actor->second.pop_back();
  if (actor->second.empty()) actor_times_.erase(actor);
}

// Runs when the actor and pair maps together have doubled since the last
// sweep, so each call pays a constant share of it.
void ReconsiderDosGuard::sweep_if_due(std::uint64_t now_ms) {
  if (actor_times_.size() + pair_events_.size() < sweep_threshold_) return;
  const std::uint64_t budget_cutoff = window_cutoff(now_ms, kActorWindowMs);
  // Only entries with every time outside the window go, and admit_filing would disregard those
  // times anyway, so sweeping changes no decision.
  std::erase_if(actor_times_, [&](const auto& a) {
    return std::all_of(a.second.begin(), a.second.end(), [&](std::uint64_t t) { return t < budget_cutoff; });
  });
  const std::uint64_t harassment_cutoff = window_cutoff(now_ms, kHarassmentWindowMs);
  std::erase_if(pair_events_, [&](const auto& p) {
    return std::all_of(p.second.begin(), p.second.end(), [&](const auto& e) { return e.second < harassment_cutoff; });
  });
  // If 3000 entries survive, the next sweep waits for 6000, unless kMinSweepThreshold is higher.
  sweep_threshold_ = std::max(kMinSweepThreshold, 2 * (actor_times_.size() + pair_events_.size()));
}

}  // namespace verification
