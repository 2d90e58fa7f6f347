// The trace statistics over either backend: repository statistics (through
// the backend's result cache), the shape of the corpus, the LLM cost roll-up
// and the scrub statistics of a window.
//
//   auto stats = statistics::get_repository_statistics(db, caches->repository, scope, filter);
//
// Every statement reads trace_events only through the caller's admitted
// scope (its predicate is numbered after the statement's own values), binds
// every outside value as a parameter and reads rows by column name. Window
// bounds select since <= ts < until; a window whose since is not before its
// until matches nothing (scrub statistics refuse one before they get here).
//
// A payload member is taken only when it holds the JSON type its figure
// needs (a number for a score, a boolean for a flag, a string for an action
// or a phase); a member of another type is absent on both backends, never a
// failed statement.
//
// Failures are AnalyticsError values whose text is the label of the part of
// the statement whose row was being read and the database's text
// ("corpus_shape totals: ...", "corpus_shape qa row: ...", "agg_llm_costs
// totals: ..."; SQLite adds " row" where it steps through a part's rows,
// PostgreSQL names the part alone). Each function runs on the
// lane that lent it the Db and keeps no state but the cache entries.
#pragma once

#include "daskor/db/db.hpp"
#include "daskor/read/analytics_filters.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/statistics_records.hpp"
#include "daskor/store/analytics/analytics_cache.hpp"
#include "daskor/store/analytics/analytics_scope.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "daskor/store/filters/trace_filters.hpp"

namespace daskor::store {

// The per-trace statement of the repository statistics in `dialect` and its
// values in placeholder order; tests read its text.
struct RepositoryStatement {
  std::string sql;
  std::vector<FilterValue> values;
};
RepositoryStatement repository_statement(db::SqlDialect dialect, const read::RepositoryFilter& filter,
                                         const AdmittedScope& scope);

namespace statistics {

// Served from `cache` (marked cache_hit, evaluated_at_unix_ms of the
// computation) for 30 seconds after a computation with the same filter and
// scope; a computation stores its record there.
AnalyticsResult<read::RepositoryStatistics> get_repository_statistics(db::Db& db, RepositoryCache& cache,
                                                                      const AdmittedScope& scope,
                                                                      const read::RepositoryFilter& filter);
AnalyticsResult<read::CorpusShape> corpus_shape(db::Db& db, const AdmittedScope& scope,
                                                const read::CorpusShapeFilter& filter);
AnalyticsResult<read::LlmCostAggregate> aggregate_llm_costs(db::Db& db, const AdmittedScope& scope,
                                                            const read::LlmCallFilter& filter);
AnalyticsResult<read::ScrubAggregate> aggregate_scrub_stats(db::Db& db, const AdmittedScope& scope,
                                                            const read::TimeWindow& window);

}  // namespace statistics

}  // namespace daskor::store
