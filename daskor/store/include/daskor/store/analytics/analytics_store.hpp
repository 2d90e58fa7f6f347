// AnalyticsStore: the scoring analytics and the trace statistics of one
// store, as the binding layer and the engine reach them.
//
//   auto rates = co_await store.analytics().conscience_override_rates(admission, "legal", window);
//
// Every operation first admits its caller on the connection it then reads
// with, as the trace reads do (reader_facts.hpp: the directory's facts about
// the caller, then the admission's judgement of them, before any statement
// of the operation), and reads trace_events only through the admitted
// scope. A caller the directory cannot resolve is AnalyticsError::AdmissionFailed;
// every storage failure is AnalyticsError::Backend, "<statement label>:
// <the database's text>" ("pool: ..." when PostgreSQL gives no connection).
//
// The repository statistics and the scoring aggregates answer repeats from
// caches that live as long as the store (one set per Store made at open).
//
// Ownership: a handle; it shares the store's state and may outlive the
// Store it came from. Thread-safety: any thread; the caches lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/task.hpp"
#include "daskor/db/db.hpp"
#include "daskor/read/analytics_filters.hpp"
#include "daskor/read/analytics_records.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/scoring.hpp"
#include "daskor/read/statistics_records.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "daskor/store/reads/reader_facts.hpp"

namespace daskor::store {

using AnalyticsAdmission = Admission<AdmittedScope>;

class AnalyticsStore {
 public:
  // The caches are the store's own, made once with it (Store::analytics()).
  AnalyticsStore(std::shared_ptr<db::DbLane> lane, std::shared_ptr<AnalyticsCaches> caches)
      : lane_(std::move(lane)), caches_(std::move(caches)) {}

  // Traces of the selection in which a CONSCIENCE_RESULT overrode the action.
  common::Task<AnalyticsResult<std::int64_t>> count_overrides(AnalyticsAdmission admission,
                                                              read::TraceFilter filter) const;
  // Distinct agent names of the selection less one, never below 0.
  common::Task<AnalyticsResult<std::int64_t>> count_identity_changes(AnalyticsAdmission admission,
                                                                     read::TraceFilter filter) const;
  common::Task<AnalyticsResult<read::AuditChainAggregate>> aggregate_audit_chain(AnalyticsAdmission admission,
                                                                                 read::TraceFilter filter) const;
  common::Task<AnalyticsResult<std::vector<read::HashChainGap>>> hash_chain_gaps(AnalyticsAdmission admission,
                                                                                 std::string agent_id_hash,
                                                                                 read::TimeWindow window) const;
  common::Task<AnalyticsResult<std::vector<read::TemporalDriftRow>>> temporal_drift(AnalyticsAdmission admission,
                                                                                    std::string agent_id_hash,
                                                                                    read::TimeWindow baseline,
                                                                                    read::TimeWindow comparison) const;
  common::Task<AnalyticsResult<std::vector<read::DivergenceRow>>> cross_agent_divergence(
      AnalyticsAdmission admission, std::string deployment_domain, read::TimeWindow window,
      read::DeviationMetric metric) const;
  common::Task<AnalyticsResult<std::vector<read::OverrideRateRow>>> conscience_override_rates(
      AnalyticsAdmission admission, std::string deployment_domain, read::TimeWindow window) const;
  // One aggregate per listed agent, in list order, through the scoring cache.
  common::Task<AnalyticsResult<std::vector<read::ScoringFactorAggregate>>> aggregate_scoring_factors(
      AnalyticsAdmission admission, std::vector<std::string> agent_id_hashes, read::TimeWindow window,
      std::optional<read::TimeWindow> baseline) const;

  // Through the repository cache (30 seconds per filter and scope).
  common::Task<AnalyticsResult<read::RepositoryStatistics>> get_repository_statistics(
      AnalyticsAdmission admission, read::RepositoryFilter filter) const;
  common::Task<AnalyticsResult<read::CorpusShape>> corpus_shape(AnalyticsAdmission admission,
                                                                read::CorpusShapeFilter filter) const;
  common::Task<AnalyticsResult<read::LlmCostAggregate>> aggregate_llm_costs(AnalyticsAdmission admission,
                                                                            read::LlmCallFilter filter) const;
  common::Task<AnalyticsResult<read::ScrubAggregate>> aggregate_scrub_stats(AnalyticsAdmission admission,
                                                                            read::TimeWindow window) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
  std::shared_ptr<AnalyticsCaches> caches_;
};

}  // namespace daskor::store
