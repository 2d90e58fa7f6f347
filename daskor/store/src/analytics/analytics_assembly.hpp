// What the scoring analytics do with their rows once read:
// the z-scores and order of a divergence, the rates and order of the
// override rates, the drift figure of a scoring aggregate, and the cached
// scoring-list routine.
//
// Pure functions over values; the cache does its own locking.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daskor/read/analytics_records.hpp"
#include "daskor/read/scoring.hpp"
#include "daskor/store/analytics/analytics_cache.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "daskor/store/analytics/trace_stats_rows.hpp"

namespace daskor::store::analytics {

// The agents' z-scores against the mean and sample deviation of their means,
// largest |z| first, ties by agent_id_hash bytes.
std::vector<read::DivergenceRow> divergence_rows(std::vector<DivergenceSample> samples, read::DeviationMetric metric);

// Each agent's rate against the domain's (all agents' overrides over all
// their traces), highest rate first, ties by agent_id_hash bytes.
std::vector<read::OverrideRateRow> override_rate_rows(std::vector<OverrideRateSample> samples);

// The significance of the first csdma_plausibility row, if any.
std::optional<double> drift_z_score(std::span<const read::TemporalDriftRow> drift);

// One aggregate per listed agent, in list order, through the scoring cache.
// `watermark()` gives the scoring ingest watermark (AnalyticsResult<int64>);
// `score(agent)` computes one agent's aggregate (cache_hit false). Each
// distinct agent is computed once; a repeated mention takes its copy. A hit
// is marked cache_hit on every element; a failure stores nothing.
template <class Watermark, class Score>
AnalyticsResult<std::vector<read::ScoringFactorAggregate>> cached_scoring_list(
    ScoringCache& cache, const AdmittedScope& scope, std::span<const std::string> agent_id_hashes,
    const read::TimeWindow& window, const std::optional<read::TimeWindow>& baseline, Watermark watermark, Score score) {
  if (agent_id_hashes.empty()) return std::vector<read::ScoringFactorAggregate>{};
  auto mark = watermark();
  if (!mark) return common::make_unexpected(std::move(mark).error());
  const CacheKey key = scoring_cache_key(agent_id_hashes, window, baseline, scope, *mark, cache.window_bucket());
  if (auto hit = cache.get(key)) {
    auto answer = read::restore_input_order(*hit, agent_id_hashes);
    for (auto& a : answer) a.cache_hit = true;
    return answer;
  }
  std::vector<read::ScoringFactorAggregate> computed;
  computed.reserve(agent_id_hashes.size());
  // Where each agent's first aggregate sits, so that a long list costs in
  // proportion to its length (the views refer into the caller's list).
  std::unordered_map<std::string_view, std::size_t> first_of;
  first_of.reserve(agent_id_hashes.size());
  for (const auto& agent : agent_id_hashes) {
    if (auto same = first_of.find(agent); same != first_of.end()) {
      computed.push_back(computed[same->second]);
      continue;
    }
    auto a = score(agent);
    if (!a) return common::make_unexpected(std::move(a).error());
    first_of.emplace(agent, computed.size());
    computed.push_back(std::move(*a));
  }
  cache.insert(key, computed, read::scoring_list_weight(computed));
  return computed;
}

}  // namespace daskor::store::analytics
