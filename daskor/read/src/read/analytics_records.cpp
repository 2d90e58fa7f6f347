/*
 * Estimates how heavy a list of scoring aggregates is and rebuilds such a list in the order a
 * caller asked for.
 */
#include "daskor/read/analytics_records.hpp"

#include <string_view>
#include <unordered_map>

namespace daskor::read {

std::uint64_t scoring_list_weight(std::span<const ScoringFactorAggregate> list) noexcept {
  std::uint64_t weight = 24;
  for (const auto& a : list)
    weight += 200 + a.agent_id_hash.size() + 144 * a.recovery_events.size() + 40 * a.coherence_decay_series.size();
  return weight;
}

std::vector<ScoringFactorAggregate> restore_input_order(std::span<const ScoringFactorAggregate> cached,
                                                        std::span<const std::string> requested) {
  // Holds views and pointers into `cached`, so `cached` must stay unchanged here. Unknown ids are
  // skipped and repeated ones repeat: requested {b, x, b} over cached {a, b} gives {b, b}.
  std::unordered_map<std::string_view, const ScoringFactorAggregate*> by_agent;
  for (const auto& a : cached) by_agent[a.agent_id_hash] = &a;
  std::vector<ScoringFactorAggregate> out;
  out.reserve(requested.size());
  for (const auto& id : requested)
    if (auto it = by_agent.find(id); it != by_agent.end()) out.push_back(*it->second);
  return out;
}

}  // namespace daskor::read
