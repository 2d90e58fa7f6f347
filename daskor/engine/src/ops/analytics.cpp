/*
 * Answers analytics queries by passing each one to the analytics store of the cell's backend.
 * Every function takes the same two steps: it turns the caller into an admission, then moves that
 * and the query's own arguments into the store call. Results and errors come back as the store
 * gives them, with no reshaping here. The cell and the arguments are taken by value, which keeps
 * them in the coroutine frame while the query is awaited.
 */
#include "daskor/engine/ops/analytics.hpp"

#include <utility>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/analytics/analytics_store.hpp"
#include "engine_backend.hpp"
#include "reader_scope.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<AnalyticsResult<std::int64_t>> count_overrides(std::shared_ptr<EngineCell> cell, AnalyticsCaller caller,
                                                            read::TraceFilter filter) {
  // From here on the admission alone tells the store who is asking; caller has been moved from and
  // must not be read again.
  auto admission = analytics_admission(std::move(caller));
  // Awaiting here, rather than returning the store's task, keeps this frame's reference to the
  // cell until the answer arrives.
  co_return co_await cell->backend().analytics().count_overrides(std::move(admission), std::move(filter));
}

// Uses the same filter type as count_overrides, so one filter can drive both counts; each call
// consumes its own copy.
common::Task<AnalyticsResult<std::int64_t>> count_identity_changes(std::shared_ptr<EngineCell> cell,
                                                                   AnalyticsCaller caller, read::TraceFilter filter) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().count_identity_changes(std::move(admission), std::move(filter));
}

common::Task<AnalyticsResult<read::AuditChainAggregate>> aggregate_audit_chain(std::shared_ptr<EngineCell> cell,
                                                                               AnalyticsCaller caller,
                                                                               read::TraceFilter filter) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().aggregate_audit_chain(std::move(admission), std::move(filter));
}

// Covers one agent per call. An empty vector is still a successful answer, so callers must test
// the result before they look at its length.
common::Task<AnalyticsResult<std::vector<read::HashChainGap>>> hash_chain_gaps(std::shared_ptr<EngineCell> cell,
                                                                               AnalyticsCaller caller,
                                                                               std::string agent_id_hash,
                                                                               read::TimeWindow window) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().hash_chain_gaps(std::move(admission), std::move(agent_id_hash),
                                                                 window);
}

// Both windows have the same type, so the compiler cannot catch a swap: the baseline comes first
// and the comparison second, here and in the store call.
common::Task<AnalyticsResult<std::vector<read::TemporalDriftRow>>> temporal_drift(std::shared_ptr<EngineCell> cell,
                                                                                  AnalyticsCaller caller,
                                                                                  std::string agent_id_hash,
                                                                                  read::TimeWindow baseline,
                                                                                  read::TimeWindow comparison) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().temporal_drift(std::move(admission), std::move(agent_id_hash),
                                                                baseline, comparison);
}

// Looks across agents, so it takes a deployment domain where the two functions above take one
// agent's hash. Both are plain strings, and a hash passed here by mistake would still compile.
common::Task<AnalyticsResult<std::vector<read::DivergenceRow>>> cross_agent_divergence(std::shared_ptr<EngineCell> cell,
                                                                                       AnalyticsCaller caller,
                                                                                       std::string deployment_domain,
                                                                                       read::TimeWindow window,
                                                                                       read::DeviationMetric metric) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().cross_agent_divergence(std::move(admission),
                                                                        std::move(deployment_domain), window, metric);
}

// Takes the same domain and window as cross_agent_divergence, but the caller has no metric to
// choose. Nothing is sorted here, so any order in the rows is the store's.
common::Task<AnalyticsResult<std::vector<read::OverrideRateRow>>> conscience_override_rates(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, std::string deployment_domain, read::TimeWindow window) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().conscience_override_rates(std::move(admission),
                                                                           std::move(deployment_domain), window);
}

// Accepts several agents against one window. A missing baseline is passed on as missing, not
// replaced with a default window, and an empty agent list likewise reaches the store as it is.
common::Task<AnalyticsResult<std::vector<read::ScoringFactorAggregate>>> aggregate_scoring_factors(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, std::vector<std::string> agent_id_hashes,
    read::TimeWindow window, std::optional<read::TimeWindow> baseline) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().aggregate_scoring_factors(
      std::move(admission), std::move(agent_id_hashes), window, std::move(baseline));
}

common::Task<AnalyticsResult<read::RepositoryStatistics>> get_repository_statistics(std::shared_ptr<EngineCell> cell,
                                                                                    AnalyticsCaller caller,
                                                                                    read::RepositoryFilter filter) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().get_repository_statistics(std::move(admission), std::move(filter));
}

common::Task<AnalyticsResult<read::CorpusShape>> corpus_shape(std::shared_ptr<EngineCell> cell, AnalyticsCaller caller,
                                                              read::CorpusShapeFilter filter) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().corpus_shape(std::move(admission), std::move(filter));
}

// Filters on LLM calls rather than traces, so the filter used for the counts above does not fit
// here.
common::Task<AnalyticsResult<read::LlmCostAggregate>> aggregate_llm_costs(std::shared_ptr<EngineCell> cell,
                                                                          AnalyticsCaller caller,
                                                                          read::LlmCallFilter filter) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().aggregate_llm_costs(std::move(admission), std::move(filter));
}

// The time window is the only narrowing a caller can ask for; anything else that limits the
// figures has to come from the admission.
common::Task<AnalyticsResult<read::ScrubAggregate>> aggregate_scrub_stats(std::shared_ptr<EngineCell> cell,
                                                                          AnalyticsCaller caller,
                                                                          read::TimeWindow window) {
  auto admission = analytics_admission(std::move(caller));
  co_return co_await cell->backend().analytics().aggregate_scrub_stats(std::move(admission), window);
}

}  // namespace daskor::engine::ops
