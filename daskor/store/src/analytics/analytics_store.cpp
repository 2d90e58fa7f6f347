/*
 * Runs each analytics read as one task on a database lane. A public method moves its arguments
 * into a lambda and hands it to a shared helper, which admits the caller and then calls the lambda
 * with the connection and the admitted scope. The lambda forwards to free functions that do the
 * reading. Failures come back as AnalyticsError values, and the scoring and repository reads also
 * pass along a cache held by the store.
 */
#include "daskor/store/analytics/analytics_store.hpp"

#include <type_traits>
#include <utility>

#include "daskor/db/db.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "daskor/store/analytics/trace_statistics.hpp"

namespace daskor::store {

namespace analytics_store_run {

// Body& because on_db calls its stored copy as an lvalue. The result type must be constructible
// from an unexpected AnalyticsError, since admission can fail before body runs.
template <class Body>
using Answer = std::invoke_result_t<Body&, db::Db&, const AdmittedScope&>;

// Admits the caller on the connection the body then reads with (no
// statement of the operation runs before that), and runs body(db, scope)
// over that connection. A directory that fails is the caller's admission
// failure; anything else the backend's.
template <class Body>
common::Task<Answer<Body>> admitted(std::shared_ptr<db::DbLane> lane, AnalyticsAdmission admission, Body body) {
  using R = Answer<Body>;
  // Owns both the admission and the body, so neither depends on the caller's frame while the task
  // is suspended; mutable lets body be called as non-const.
  auto on_db = [admission = std::move(admission), body = std::move(body)](db::Db& db) mutable -> R {
    auto scope = admit(db, admission);
    if (!scope) {
      const ScopedReadError& e = scope.error();
      if (e.is<ScopedReadError::AdmissionFailed>())
        return R(common::make_unexpected(AnalyticsError(AnalyticsError::AdmissionFailed{e.message()})));
      return R(common::make_unexpected(AnalyticsError(AnalyticsError::Backend{e.message()})));
    }
    return body(db, *scope);
  };
  // Maps an error the lane reports itself rather than one on_db returns; the prefix turns a
  // message "timeout" into "pool: timeout".
  auto unavailable = [](const db::DbError& e) {
    return AnalyticsError(AnalyticsError::Backend{"pool: " + e.message()});
  };
  // The by-value lane parameter lives in the coroutine frame, which keeps the lane alive across
  // this await.
  co_return co_await lane->run(std::move(on_db), unavailable);
}

}  // namespace analytics_store_run

using analytics_store_run::admitted;

// Counts traces, not events: two overridden results under one trace_id add one. The method is no
// coroutine itself; it returns the helper's task, which holds its own copies of everything passed
// in.
common::Task<AnalyticsResult<std::int64_t>> AnalyticsStore::count_overrides(AnalyticsAdmission admission,
                                                                            read::TraceFilter filter) const {
  return admitted(lane_, std::move(admission), [filter = std::move(filter)](db::Db& db, const AdmittedScope& scope) {
    return analytics::count_overrides(db, filter, scope);
  });
}

// The result is the number of distinct agent names minus one, floored at zero: three names give 2,
// and no matching rows give 0 rather than -1.
common::Task<AnalyticsResult<std::int64_t>> AnalyticsStore::count_identity_changes(AnalyticsAdmission admission,
                                                                                   read::TraceFilter filter) const {
  return admitted(lane_, std::move(admission), [filter = std::move(filter)](db::Db& db, const AdmittedScope& scope) {
    return analytics::count_identity_changes(db, filter, scope);
  });
}

// Gaps are looked for only when the filter sets agent_id_hash; without it gap_count stays 0, which
// then means not measured.
common::Task<AnalyticsResult<read::AuditChainAggregate>> AnalyticsStore::aggregate_audit_chain(
    AnalyticsAdmission admission, read::TraceFilter filter) const {
  return admitted(lane_, std::move(admission), [filter = std::move(filter)](db::Db& db, const AdmittedScope& scope) {
    return analytics::aggregate_audit_chain(db, filter, scope);
  });
}

// A gap is a step of more than one between neighbouring sequence numbers: 5 then 8 gives one row,
// while a repeated 5 gives none. The window includes since and excludes until.
common::Task<AnalyticsResult<std::vector<read::HashChainGap>>> AnalyticsStore::hash_chain_gaps(
    AnalyticsAdmission admission, std::string agent_id_hash, read::TimeWindow window) const {
  return admitted(lane_, std::move(admission),
                  [agent = std::move(agent_id_hash), window](db::Db& db, const AdmittedScope& scope) {
                    return analytics::hash_chain_gaps(db, scope, agent, window);
                  });
}

// A metric yields a row only if both windows hold samples for it. The windows may overlap, and an
// event inside both counts in both.
common::Task<AnalyticsResult<std::vector<read::TemporalDriftRow>>> AnalyticsStore::temporal_drift(
    AnalyticsAdmission admission, std::string agent_id_hash, read::TimeWindow baseline,
    read::TimeWindow comparison) const {
  return admitted(lane_, std::move(admission),
                  [agent = std::move(agent_id_hash), baseline, comparison](db::Db& db, const AdmittedScope& scope) {
                    return analytics::temporal_drift(db, scope, agent, baseline, comparison);
                  });
}

// For conscience_override_rate the mean is the share of an agent's traces that were overridden;
// for the other metrics it averages a payload score.
common::Task<AnalyticsResult<std::vector<read::DivergenceRow>>> AnalyticsStore::cross_agent_divergence(
    AnalyticsAdmission admission, std::string deployment_domain, read::TimeWindow window,
    read::DeviationMetric metric) const {
  return admitted(lane_, std::move(admission),
                  [domain = std::move(deployment_domain), window, metric](db::Db& db, const AdmittedScope& scope) {
                    return analytics::cross_agent_divergence(db, scope, domain, window, metric);
                  });
}

common::Task<AnalyticsResult<std::vector<read::OverrideRateRow>>> AnalyticsStore::conscience_override_rates(
    AnalyticsAdmission admission, std::string deployment_domain, read::TimeWindow window) const {
  return admitted(lane_, std::move(admission),
                  [domain = std::move(deployment_domain), window](db::Db& db, const AdmittedScope& scope) {
                    return analytics::conscience_override_rates(db, scope, domain, window);
                  });
}

common::Task<AnalyticsResult<std::vector<read::ScoringFactorAggregate>>> AnalyticsStore::aggregate_scoring_factors(
    AnalyticsAdmission admission, std::vector<std::string> agent_id_hashes, read::TimeWindow window,
    std::optional<read::TimeWindow> baseline) const {
  // Copies caches_ instead of capturing this. The cache is consulted inside the body, so admission
  // runs first even when the answer is already cached. Without a baseline, no drift score is
  // computed.
  return admitted(lane_, std::move(admission),
                  [caches = caches_, agents = std::move(agent_id_hashes), window, baseline](
                      db::Db& db, const AdmittedScope& scope) {
                    return analytics::aggregate_scoring_factors_list(db, caches->scoring, scope, agents, window,
                                                                     baseline);
                  });
}

common::Task<AnalyticsResult<read::RepositoryStatistics>> AnalyticsStore::get_repository_statistics(
    AnalyticsAdmission admission, read::RepositoryFilter filter) const {
  // Uses a different member of the same cache object as the scoring read, again reached only once
  // admission has succeeded.
  return admitted(lane_, std::move(admission),
                  [caches = caches_, filter = std::move(filter)](db::Db& db, const AdmittedScope& scope) {
                    return statistics::get_repository_statistics(db, caches->repository, scope, filter);
                  });
}

common::Task<AnalyticsResult<read::CorpusShape>> AnalyticsStore::corpus_shape(AnalyticsAdmission admission,
                                                                              read::CorpusShapeFilter filter) const {
  return admitted(lane_, std::move(admission), [filter = std::move(filter)](db::Db& db, const AdmittedScope& scope) {
    return statistics::corpus_shape(db, scope, filter);
  });
}

common::Task<AnalyticsResult<read::LlmCostAggregate>> AnalyticsStore::aggregate_llm_costs(
    AnalyticsAdmission admission, read::LlmCallFilter filter) const {
  return admitted(lane_, std::move(admission), [filter = std::move(filter)](db::Db& db, const AdmittedScope& scope) {
    return statistics::aggregate_llm_costs(db, scope, filter);
  });
}

common::Task<AnalyticsResult<read::ScrubAggregate>> AnalyticsStore::aggregate_scrub_stats(
    AnalyticsAdmission admission, read::TimeWindow window) const {
  return admitted(lane_, std::move(admission), [window](db::Db& db, const AdmittedScope& scope) {
    return statistics::aggregate_scrub_stats(db, scope, window);
  });
}

}  // namespace daskor::store
