// The scoring analytics on PostgreSQL: the same operations and answers as
// sqlite_analytics.hpp, over one pooled connection per call.
//
//   auto rows = co_await with_analytics_connection(backend, [&](PgConnection& c) {
//     return postgres_analytics::temporal_drift(c, scope, agent, baseline, comparison);
//   });
//
// Window bounds are bound as timestamps with time zone. A JSON member read as
// a number or a flag is taken only when it holds that JSON type: a value of
// another type is absent, never a failed cast that would fail the statement.
// Failures are AnalyticsError values: "pool: <text>" when no connection could
// be had, "<statement label>: <client text>" otherwise.
//
// Each function runs on the thread that holds the connection (the lease's).
#pragma once

#include <memory>

#include <optional>
#include <string>
#include <vector>
#include "common/export.hpp"

#include "common/task.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/postgres_connection.hpp"
#include "daskor/store/sqlite_analytics.hpp"

namespace daskor::store {

// Takes one connection from the backend's pool (one attempt) and runs
// `body(PgConnection&)`, which returns AnalyticsResult<T>, on it.
template <class Body>
common::Task<std::invoke_result_t<Body&, PgConnection&>> with_analytics_connection(
    std::shared_ptr<PostgresBackend> backend, Body body);

namespace postgres_analytics {

VISTREL_EXPORT AnalyticsResult<AdmittedScope> admit_caller(PgConnection& conn,
                                                           const std::optional<std::string>& caller);

VISTREL_EXPORT AnalyticsResult<std::int64_t> count_overrides(PgConnection& conn, const read::TraceFilter& filter,
                                                             const AdmittedScope& scope);
VISTREL_EXPORT AnalyticsResult<std::int64_t> count_identity_changes(PgConnection& conn, const read::TraceFilter& filter,
                                                                    const AdmittedScope& scope);
VISTREL_EXPORT AnalyticsResult<read::AuditChainAggregate> aggregate_audit_chain(PgConnection& conn,
                                                                                const read::TraceFilter& filter,
                                                                                const AdmittedScope& scope);
VISTREL_EXPORT AnalyticsResult<std::vector<read::HashChainGap>> hash_chain_gaps(PgConnection& conn,
                                                                                const AdmittedScope& scope,
                                                                                const std::string& agent_id_hash,
                                                                                const read::TimeWindow& window);
// Each window reduced by the database to count, mean and sample variance; an
// event inside both windows counts in both.
VISTREL_EXPORT AnalyticsResult<std::vector<read::TemporalDriftRow>> temporal_drift(PgConnection& conn,
                                                                                   const AdmittedScope& scope,
                                                                                   const std::string& agent_id_hash,
                                                                                   const read::TimeWindow& baseline,
                                                                                   const read::TimeWindow& comparison);
// The per-agent statement of a divergence ($1 domain, $2 since, $3 until,
// then the scope's values); tests read its plan.
VISTREL_EXPORT std::string divergence_statement(read::DeviationMetric metric, const ScopePredicate& scope);
VISTREL_EXPORT AnalyticsResult<std::vector<read::DivergenceRow>> cross_agent_divergence(
    PgConnection& conn, const AdmittedScope& scope, const std::string& deployment_domain,
    const read::TimeWindow& window, read::DeviationMetric metric);
VISTREL_EXPORT AnalyticsResult<std::vector<read::OverrideRateRow>> conscience_override_rates(
    PgConnection& conn, const AdmittedScope& scope, const std::string& deployment_domain,
    const read::TimeWindow& window);
VISTREL_EXPORT AnalyticsResult<std::int64_t> scoring_ingest_watermark(PgConnection& conn, const AdmittedScope& scope,
                                                                      std::span<const std::string> agent_id_hashes);
VISTREL_EXPORT AnalyticsResult<read::ScoringFactorAggregate> score_agent(
    PgConnection& conn, const AdmittedScope& scope, const std::string& agent_id_hash, const read::TimeWindow& window,
    const std::optional<read::TimeWindow>& baseline);
VISTREL_EXPORT AnalyticsResult<std::vector<read::ScoringFactorAggregate>> aggregate_scoring_factors_list(
    PgConnection& conn, ScoringCache& cache, const AdmittedScope& scope, std::span<const std::string> agent_id_hashes,
    const read::TimeWindow& window, const std::optional<read::TimeWindow>& baseline);

}  // namespace postgres_analytics

template <class Body>
common::Task<std::invoke_result_t<Body&, PgConnection&>> with_analytics_connection(
    std::shared_ptr<PostgresBackend> backend, Body body) {
  using R = std::invoke_result_t<Body&, PgConnection&>;
  auto lease = co_await backend->pool().get();
  if (!lease)
    co_return R(common::make_unexpected(AnalyticsError(AnalyticsError::Backend{"pool: " + lease.error().message()})));
  co_return co_await lease->run(std::move(body));
}

}  // namespace daskor::store
