#include "daskor/store/analytics/analytics_store.hpp"

#include <type_traits>
#include <utility>

#include "daskor/store/postgres_analytics.hpp"
#include "daskor/store/sql/db_lanes.hpp"
#include "daskor/store/sqlite_analytics.hpp"
#include "daskor/store/trace_statistics.hpp"

namespace daskor::store {

namespace analytics_store_run {

template <class Body>
using Answer = std::invoke_result_t<Body&, SqliteConnection&, const AdmittedScope&>;

template <class Connection>
constexpr bool kSqlite = std::is_same_v<std::remove_cvref_t<Connection>, SqliteConnection>;

// Admits the caller on the connection the body then reads with, and runs
// body(connection, scope) there.
template <class Body>
common::Task<Answer<Body>> admitted(Store store, AnalyticsStore::Caller caller, Body body) {
  using R = Answer<Body>;
  if (auto sqlite = store.sqlite()) {
    auto job = [caller = std::move(caller), body = std::move(body)](SqliteConnection& c) mutable -> R {
      auto scope = sqlite_analytics::admit_caller(c, caller);
      if (!scope) return R(common::make_unexpected(std::move(scope).error()));
      return body(c, *scope);
    };
    co_return co_await sqlite->run(std::move(job));
  }
  auto job = [caller = std::move(caller), body = std::move(body)](PgConnection& c) mutable -> R {
    auto scope = postgres_analytics::admit_caller(c, caller);
    if (!scope) return R(common::make_unexpected(std::move(scope).error()));
    return body(c, *scope);
  };
  co_return co_await with_analytics_connection(store.postgres(), std::move(job));
}

}  // namespace analytics_store_run

using analytics_store_run::admitted;
using analytics_store_run::kSqlite;

std::shared_ptr<AnalyticsCaches> AnalyticsStore::caches() const {
  return store_.visit(
      [](const auto& backend) { return analytics_caches(std::static_pointer_cast<const void>(backend)); });
}

common::Task<AnalyticsResult<std::int64_t>> AnalyticsStore::count_overrides(Caller caller,
                                                                            read::TraceFilter filter) const {
  return admitted(store_, std::move(caller), [filter = std::move(filter)](auto& c, const AdmittedScope& scope) {
    if constexpr (kSqlite<decltype(c)>)
      return sqlite_analytics::count_overrides(c, filter, scope);
    else
      return postgres_analytics::count_overrides(c, filter, scope);
  });
}

common::Task<AnalyticsResult<std::int64_t>> AnalyticsStore::count_identity_changes(Caller caller,
                                                                                   read::TraceFilter filter) const {
  return admitted(store_, std::move(caller), [filter = std::move(filter)](auto& c, const AdmittedScope& scope) {
    if constexpr (kSqlite<decltype(c)>)
      return sqlite_analytics::count_identity_changes(c, filter, scope);
    else
      return postgres_analytics::count_identity_changes(c, filter, scope);
  });
}

common::Task<AnalyticsResult<read::AuditChainAggregate>> AnalyticsStore::aggregate_audit_chain(
    Caller caller, read::TraceFilter filter) const {
  return admitted(store_, std::move(caller), [filter = std::move(filter)](auto& c, const AdmittedScope& scope) {
    if constexpr (kSqlite<decltype(c)>)
      return sqlite_analytics::aggregate_audit_chain(c, filter, scope);
    else
      return postgres_analytics::aggregate_audit_chain(c, filter, scope);
  });
}

common::Task<AnalyticsResult<std::vector<read::HashChainGap>>> AnalyticsStore::hash_chain_gaps(
    Caller caller, std::string agent_id_hash, read::TimeWindow window) const {
  return admitted(store_, std::move(caller),
                  [agent = std::move(agent_id_hash), window](auto& c, const AdmittedScope& scope) {
                    if constexpr (kSqlite<decltype(c)>)
                      return sqlite_analytics::hash_chain_gaps(c, scope, agent, window);
                    else
                      return postgres_analytics::hash_chain_gaps(c, scope, agent, window);
                  });
}

common::Task<AnalyticsResult<std::vector<read::TemporalDriftRow>>> AnalyticsStore::temporal_drift(
    Caller caller, std::string agent_id_hash, read::TimeWindow baseline, read::TimeWindow comparison) const {
  return admitted(store_, std::move(caller),
                  [agent = std::move(agent_id_hash), baseline, comparison](auto& c, const AdmittedScope& scope) {
                    if constexpr (kSqlite<decltype(c)>)
                      return sqlite_analytics::temporal_drift(c, scope, agent, baseline, comparison);
                    else
                      return postgres_analytics::temporal_drift(c, scope, agent, baseline, comparison);
                  });
}

common::Task<AnalyticsResult<std::vector<read::DivergenceRow>>> AnalyticsStore::cross_agent_divergence(
    Caller caller, std::string deployment_domain, read::TimeWindow window, read::DeviationMetric metric) const {
  return admitted(store_, std::move(caller),
                  [domain = std::move(deployment_domain), window, metric](auto& c, const AdmittedScope& scope) {
                    if constexpr (kSqlite<decltype(c)>)
                      return sqlite_analytics::cross_agent_divergence(c, scope, domain, window, metric);
                    else
                      return postgres_analytics::cross_agent_divergence(c, scope, domain, window, metric);
                  });
}

common::Task<AnalyticsResult<std::vector<read::OverrideRateRow>>> AnalyticsStore::conscience_override_rates(
    Caller caller, std::string deployment_domain, read::TimeWindow window) const {
  return admitted(store_, std::move(caller),
                  [domain = std::move(deployment_domain), window](auto& c, const AdmittedScope& scope) {
                    if constexpr (kSqlite<decltype(c)>)
                      return sqlite_analytics::conscience_override_rates(c, scope, domain, window);
                    else
                      return postgres_analytics::conscience_override_rates(c, scope, domain, window);
                  });
}

common::Task<AnalyticsResult<std::vector<read::ScoringFactorAggregate>>> AnalyticsStore::aggregate_scoring_factors(
    Caller caller, std::vector<std::string> agent_id_hashes, read::TimeWindow window,
    std::optional<read::TimeWindow> baseline) const {
  return admitted(
      store_, std::move(caller),
      [caches = caches(), agents = std::move(agent_id_hashes), window, baseline](auto& c, const AdmittedScope& scope) {
        if constexpr (kSqlite<decltype(c)>)
          return sqlite_analytics::aggregate_scoring_factors_list(c, caches->scoring, scope, agents, window, baseline);
        else
          return postgres_analytics::aggregate_scoring_factors_list(c, caches->scoring, scope, agents, window,
                                                                    baseline);
      });
}

common::Task<AnalyticsResult<read::RepositoryStatistics>> AnalyticsStore::get_repository_statistics(
    Caller caller, read::RepositoryFilter filter) const {
  return admitted(store_, std::move(caller),
                  [caches = caches(), filter = std::move(filter)](auto& c, const AdmittedScope& scope) {
                    return statistics::get_repository_statistics(*borrow_db(c), caches->repository, scope, filter);
                  });
}

common::Task<AnalyticsResult<read::CorpusShape>> AnalyticsStore::corpus_shape(Caller caller,
                                                                              read::CorpusShapeFilter filter) const {
  return admitted(store_, std::move(caller), [filter = std::move(filter)](auto& c, const AdmittedScope& scope) {
    return statistics::corpus_shape(*borrow_db(c), scope, filter);
  });
}

common::Task<AnalyticsResult<read::LlmCostAggregate>> AnalyticsStore::aggregate_llm_costs(
    Caller caller, read::LlmCallFilter filter) const {
  return admitted(store_, std::move(caller), [filter = std::move(filter)](auto& c, const AdmittedScope& scope) {
    return statistics::aggregate_llm_costs(*borrow_db(c), scope, filter);
  });
}

common::Task<AnalyticsResult<read::ScrubAggregate>> AnalyticsStore::aggregate_scrub_stats(
    Caller caller, read::TimeWindow window) const {
  return admitted(store_, std::move(caller), [window](auto& c, const AdmittedScope& scope) {
    return statistics::aggregate_scrub_stats(*borrow_db(c), scope, window);
  });
}

}  // namespace daskor::store
