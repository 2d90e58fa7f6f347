// The engine's trace statistics and scoring analytics, one function per
// operation, as the Python binding, the transport and the C ABI call them.
// Each admits the caller as the trace reads do and runs its statements on
// the store's connection; the scoring factors and the repository statistics
// go through the store's caches.
//
//   auto rates = co_await ops::conscience_override_rates(cell, caller, "medical", window);
//
// `caller` is the caller's occurrence key id; none is the unauthenticated
// caller. Failures are AnalyticsError values (AdmissionFailed for a caller
// the directory could not resolve, else a read failure).
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/read/analytics_filters.hpp"
#include "daskor/read/analytics_records.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/scoring.hpp"
#include "daskor/read/statistics_records.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/service_errors.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using daskor::AnalyticsError;
using daskor::AnalyticsResult;
using AnalyticsCaller = std::optional<std::string>;

// Traces of the selection in which a CONSCIENCE_RESULT overrode the action.
VISTREL_EXPORT common::Task<AnalyticsResult<std::int64_t>> count_overrides(std::shared_ptr<EngineCell> cell,
                                                                           AnalyticsCaller caller,
                                                                           read::TraceFilter filter);
// Distinct agent names of the selection less one, never below 0.
VISTREL_EXPORT common::Task<AnalyticsResult<std::int64_t>> count_identity_changes(std::shared_ptr<EngineCell> cell,
                                                                                  AnalyticsCaller caller,
                                                                                  read::TraceFilter filter);
VISTREL_EXPORT common::Task<AnalyticsResult<read::AuditChainAggregate>> aggregate_audit_chain(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, read::TraceFilter filter);
VISTREL_EXPORT common::Task<AnalyticsResult<std::vector<read::HashChainGap>>> hash_chain_gaps(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, std::string agent_id_hash, read::TimeWindow window);
VISTREL_EXPORT common::Task<AnalyticsResult<std::vector<read::TemporalDriftRow>>> temporal_drift(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, std::string agent_id_hash, read::TimeWindow baseline,
    read::TimeWindow comparison);
VISTREL_EXPORT common::Task<AnalyticsResult<std::vector<read::DivergenceRow>>> cross_agent_divergence(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, std::string deployment_domain, read::TimeWindow window,
    read::DeviationMetric metric);
VISTREL_EXPORT common::Task<AnalyticsResult<std::vector<read::OverrideRateRow>>> conscience_override_rates(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, std::string deployment_domain, read::TimeWindow window);
// One aggregate per listed agent, in list order.
VISTREL_EXPORT common::Task<AnalyticsResult<std::vector<read::ScoringFactorAggregate>>> aggregate_scoring_factors(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, std::vector<std::string> agent_id_hashes,
    read::TimeWindow window, std::optional<read::TimeWindow> baseline);
VISTREL_EXPORT common::Task<AnalyticsResult<read::RepositoryStatistics>> get_repository_statistics(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, read::RepositoryFilter filter);
VISTREL_EXPORT common::Task<AnalyticsResult<read::CorpusShape>> corpus_shape(std::shared_ptr<EngineCell> cell,
                                                                             AnalyticsCaller caller,
                                                                             read::CorpusShapeFilter filter);
VISTREL_EXPORT common::Task<AnalyticsResult<read::LlmCostAggregate>> aggregate_llm_costs(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, read::LlmCallFilter filter);
VISTREL_EXPORT common::Task<AnalyticsResult<read::ScrubAggregate>> aggregate_scrub_stats(
    std::shared_ptr<EngineCell> cell, AnalyticsCaller caller, read::TimeWindow window);

}  // namespace daskor::engine::ops
