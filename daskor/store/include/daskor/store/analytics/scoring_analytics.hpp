// The scoring analytics, each written once over the Db of either dialect:
// granular counts, the audit-chain aggregate and its gaps, temporal drift,
// cross-agent divergence, conscience-override rates and the scoring-factor
// aggregates (with their cache).
//
//   auto rows = analytics::temporal_drift(db, scope, agent, baseline, comparison);
//
// Every statement is restricted by the caller's admitted scope (its predicate
// is numbered after the statement's own values), binds every outside value
// as a parameter, and reads rows by column name. On SQLite window bounds are
// compared with the stored ts texts in the store's one timestamp form
// (sqlite_bound_text), so sub-millisecond bounds select what the instants
// would; PostgreSQL compares the instants. A JSON member read as a number or
// a flag is taken on PostgreSQL only when it holds that JSON type.
//
// The functions run on the lane that lent the Db; failures are
// AnalyticsError values whose text is "<statement label>: <the database's
// text>". Callers above the store use AnalyticsStore (analytics_store.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "daskor/db/db.hpp"
#include "daskor/read/analytics_records.hpp"
#include "daskor/read/scoring.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/store/analytics/analytics_cache.hpp"
#include "daskor/service_errors.hpp"
#include "daskor/store/analytics/analytics_scope.hpp"

namespace daskor::store {

// The caches of one store: made with it, dropped with its last holder.
struct AnalyticsCaches {
  RepositoryCache repository;
  ScoringCache scoring;
};

namespace analytics {

// Traces of the selection in which a CONSCIENCE_RESULT overrode the action.
AnalyticsResult<std::int64_t> count_overrides(db::Db& db, const read::TraceFilter& filter, const AdmittedScope& scope);
// Distinct agent names of the selection less one, never below 0.
AnalyticsResult<std::int64_t> count_identity_changes(db::Db& db, const read::TraceFilter& filter,
                                                     const AdmittedScope& scope);
AnalyticsResult<read::AuditChainAggregate> aggregate_audit_chain(db::Db& db, const read::TraceFilter& filter,
                                                                 const AdmittedScope& scope);
AnalyticsResult<std::vector<read::HashChainGap>> hash_chain_gaps(db::Db& db, const AdmittedScope& scope,
                                                                 const std::string& agent_id_hash,
                                                                 const read::TimeWindow& window);
// One row per drift metric with samples in both windows, in metric order; an
// event inside both windows counts in both.
AnalyticsResult<std::vector<read::TemporalDriftRow>> temporal_drift(db::Db& db, const AdmittedScope& scope,
                                                                    const std::string& agent_id_hash,
                                                                    const read::TimeWindow& baseline,
                                                                    const read::TimeWindow& comparison);
// The per-agent statement of a divergence ($1 domain, $2 since, $3 until,
// then the scope's values) in the Db's dialect; tests read its plan.
std::string divergence_statement(const db::Db& db, read::DeviationMetric metric, const ScopePredicate& scope);
// z-scores of the agents' means within the domain, largest |z| first, ties by
// agent_id_hash bytes.
AnalyticsResult<std::vector<read::DivergenceRow>> cross_agent_divergence(db::Db& db, const AdmittedScope& scope,
                                                                         const std::string& deployment_domain,
                                                                         const read::TimeWindow& window,
                                                                         read::DeviationMetric metric);
// Per-agent override rates within the domain, highest rate first, ties by
// agent_id_hash bytes.
AnalyticsResult<std::vector<read::OverrideRateRow>> conscience_override_rates(db::Db& db, const AdmittedScope& scope,
                                                                              const std::string& deployment_domain,
                                                                              const read::TimeWindow& window);

// The greatest visible ts among the agents' rows in Unix milliseconds: 0 when
// there is none, the current time when a stored text does not parse.
AnalyticsResult<std::int64_t> scoring_ingest_watermark(db::Db& db, const AdmittedScope& scope,
                                                       std::span<const std::string> agent_id_hashes);

// One agent's aggregate, computed (cache_hit false); with a baseline,
// drift_z_score is the csdma_plausibility significance of the drift.
AnalyticsResult<read::ScoringFactorAggregate> score_agent(db::Db& db, const AdmittedScope& scope,
                                                          const std::string& agent_id_hash,
                                                          const read::TimeWindow& window,
                                                          const std::optional<read::TimeWindow>& baseline);

// One aggregate per listed agent, in list order (an agent listed twice is
// answered twice), through the scoring cache: a repeated request within the
// cache's age costs the watermark statement only and is marked cache_hit.
AnalyticsResult<std::vector<read::ScoringFactorAggregate>> aggregate_scoring_factors_list(
    db::Db& db, ScoringCache& cache, const AdmittedScope& scope, std::span<const std::string> agent_id_hashes,
    const read::TimeWindow& window, const std::optional<read::TimeWindow>& baseline);

}  // namespace analytics
}  // namespace daskor::store
