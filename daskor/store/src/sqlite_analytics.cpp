/*
 * Answers analytics questions over the trace_events table in SQLite: override counts, audit
 * sequence gaps, drift, divergence between agents and per-agent scoring. A query here is SQL text
 * with numbered placeholders plus a Params list filled in the same order, and the caller's
 * admitted scope is joined to its WHERE as the last group of parameters. Rows pass through a
 * reader into result types, and a failed query comes back as an AnalyticsError led by a label
 * naming the step. Scoring goes furthest: aggregate_scoring_factors_list hands a watermark query
 * and score_agent to the shared caching routine, and score_agent calls temporal_drift when it has
 * a baseline. The registry behind analytics_caches is the one piece of state kept between calls,
 * and a mutex guards it.
 */
#include "daskor/store/sqlite_analytics.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "analytics_assembly.hpp"
#include "common/json_writer.hpp"
#include "daskor/store/trace_filters.hpp"
#include "daskor/store/trace_stats_rows.hpp"

namespace daskor::store {

std::string AnalyticsError::message() const { return common::case_message(*this); }

// Gives callers that hold the same backend the same caches for as long as that backend lives. A
// null backend is never matched: its weak entry counts as expired at once and is dropped on the
// next call, so such a call gets fresh caches.
std::shared_ptr<AnalyticsCaches> analytics_caches(const std::shared_ptr<const void>& backend) {
  // Keyed by the backend object itself; an entry goes with its backend.
  static std::mutex mutex;
  // The backend is held weakly so that the registry doesn't keep it alive. The caches are held
  // strongly, so they outlast any one caller and go when the expired entry is erased.
  static std::vector<std::pair<std::weak_ptr<const void>, std::shared_ptr<AnalyticsCaches>>> registry;
  std::lock_guard lock(mutex);
  // Expired entries go before the search, under the same lock, so the list grows no longer than
  // the backends still alive plus the one added below.
  std::erase_if(registry, [](const auto& e) { return e.first.expired(); });
  // Neither side ordering before the other means that both share one control block. This compares
  // ownership, not addresses, so two pointers to different parts of one owned object find the same
  // caches.
  for (const auto& [owner, caches] : registry)
    if (!owner.owner_before(backend) && !backend.owner_before(owner)) return caches;
  auto caches = std::make_shared<AnalyticsCaches>();
  registry.emplace_back(backend, caches);
  return caches;
}

namespace sqlite_analytics {

namespace {

using read::DeviationMetric;

// Puts the label of the failed step before SQLite's own message, as in "count_overrides query:
// ...", since several methods here run more than one statement.
AnalyticsError failure(std::string_view label, const SqliteError& e) {
  return AnalyticsError(AnalyticsError::Backend{fmt::format("{}: {}", label, e.message())});
}

std::int64_t now_unix_ms() { return common::utc_now().unix_millis(); }

// Owned parameter values: the statement's own texts, then the scope's.
struct Params {
  // The value at index k binds to placeholder ?k+1, so the order of the calls below must follow
  // the numbering in the SQL text.
  std::vector<FilterValue> values;

  void text(std::string v) { values.emplace_back(std::move(v)); }
  void bound(const common::UtcTime& t) { values.emplace_back(t); }
  // Must come after the values that the statement itself uses, because the predicate's
  // placeholders were numbered to follow them.
  void scope(const ScopePredicate& p) {
    for (const auto& v : p.values) values.emplace_back(v);
  }
  // Takes the values as they stand at the call, so it belongs after the last one is added.
  std::vector<SqlParam> bind() const { return sqlite_params(values); }
};

// ?1 subject, ?2 since, ?3 until, then the scope predicate numbered from ?4.
struct WindowStatement {
  ScopePredicate scope;
  Params params;
};
// The subject is whatever the statement compares with ?1: an agent hash for gaps and scoring, a
// deployment domain for divergence and override rates. The 3 passed to the predicate is the number
// of placeholders already taken and must change if a value is added before the scope.
WindowStatement window_params(const std::string& subject, const read::TimeWindow& window, const AdmittedScope& scope) {
  WindowStatement w;
  w.params.text(subject);
  w.params.bound(window.since);
  w.params.bound(window.until);
  w.scope = scope.predicate(SqlDialect::sqlite, 3);
  w.params.scope(w.scope);
  return w;
}

// The trace filter's conditions and the scope predicate after them.
struct FilterStatement {
  std::string where;
  Params params;
};
// The text returned starts with WHERE even for an empty filter, because the scope predicate is
// then the sole condition. Callers rely on this when they append a further "AND ..." to it.
FilterStatement filter_where(const read::TraceFilter& filter, const AdmittedScope& scope) {
  SqlClause clause = trace_filter_clause(filter, SqlDialect::sqlite);
  FilterStatement f;
  // Numbering continues after the filter's own values: with two of them the scope starts at ?3.
  // The size has to be read before the values are moved out below.
  const ScopePredicate p = scope.predicate(SqlDialect::sqlite, clause.values.size());
  f.where = clause.text.empty() ? fmt::format("WHERE {}", p.text) : fmt::format("{} AND {}", clause.text, p.text);
  f.params.values = std::move(clause.values);
  f.params.scope(p);
  return f;
}

struct MetricSource {
  std::string_view payload_key;
  std::string_view event_type;
  std::string_view covering_index;  // partial on the event type and the member
};
// Names the payload member, event type and index for a metric that is one number in one event. The
// three belong together: the index is partial on that event type and member, so changing one alone
// leaves the query unable to use it.
MetricSource metric_source(DeviationMetric metric) {
  switch (metric) {
    case DeviationMetric::csdma_plausibility:
      return {"csdma_plausibility_score", "DMA_RESULTS", "trace_events_an_csdma"};
    case DeviationMetric::dsdma_domain_alignment:
      return {"dsdma_domain_alignment", "DMA_RESULTS", "trace_events_an_dsdma"};
    case DeviationMetric::idma_k_eff: return {"idma_k_eff", "IDMA_RESULT", "trace_events_an_idma_keff"};
    case DeviationMetric::idma_correlation_risk:
      return {"idma_correlation_risk", "IDMA_RESULT", "trace_events_an_idma_corr"};
    // An override rate is a share of traces rather than a stored number, so it has no source here.
    // cross_agent_divergence branches on it before asking.
    case DeviationMetric::conscience_override_rate: break;
  }
  return {};
}

// An aggregate for use under a grouping by trace: 1 if at least one conscience result in the trace
// was overridden, otherwise 0. SQLite extracts a JSON true as the integer 1, and a missing member
// gives NULL, which falls to the ELSE.
constexpr std::string_view kOverriddenFlag =
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 "
    "THEN 1 ELSE 0 END)";

// The payload members scoring reads, each only from the event type that
// carries it: word for word the expressions of trace_events_agenthash_ts,
// so that the planner reads them from that index instead of parsing payloads.
struct AgentMember {
  // The alias given to the expression in the SELECT, and the name under which the outer query or
  // the row reader then finds it.
  std::string_view column;
  std::string_view expression;
};
constexpr AgentMember kOverriddenMember{
    "overridden",
    "CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.action_was_overridden') END"};
constexpr AgentMember kConsciencePassedMember{
    "conscience_passed",
    "CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END"};
constexpr AgentMember kCoherencePassedMember{
    "coherence_passed",
    "CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END"};
constexpr AgentMember kSuccessMember{
    "success", "CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END"};

// The member drift compares for `metric`, read the same way.
AgentMember drift_member(DeviationMetric metric) {
  switch (metric) {
    case DeviationMetric::csdma_plausibility:
      return {"csdma",
              "CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END"};
    case DeviationMetric::dsdma_domain_alignment:
      return {"dsdma",
              "CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END"};
    case DeviationMetric::idma_k_eff:
      return {"k_eff", "CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_k_eff') END"};
    case DeviationMetric::idma_correlation_risk:
      return {"correlation_risk",
              "CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_correlation_risk') END"};
    case DeviationMetric::conscience_override_rate: break;
  }
  return {};
}

// One agent's events in the window (?1 agent, ?2 since, ?3 until) admitted by
// `scope_text`, with what scoring reads of each, all from the agent index.
// The LIMIT keeps the planner from merging this into the grouping around it:
// SQLite 3.40 evaluates an aggregate's arguments from the table row, parsing
// the payload again, where a plain SELECT takes them from the index.
std::string agent_events(std::string_view scope_text) {
  // LIMIT -1 means no limit in SQLite, so no event is lost to it. INDEXED BY makes the statement
  // fail if the index is absent or can't be used, instead of quietly reading another way. The
  // caller binds the values that window_params lays out.
  return fmt::format(
      "SELECT trace_id, ts, agent_name, event_type, audit_sequence_number, audit_signature IS NOT NULL AS signed, "
      "{} AS {}, {} AS {}, {} AS {}, {} AS {} FROM trace_events INDEXED BY trace_events_agenthash_ts WHERE "
      "agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND {} LIMIT -1",
      kOverriddenMember.expression, kOverriddenMember.column, kConsciencePassedMember.expression,
      kConsciencePassedMember.column, kCoherencePassedMember.expression, kCoherencePassedMember.column,
      kSuccessMember.expression, kSuccessMember.column, scope_text);
}

// Runs a statement whose one figure must be aliased n. The shape holds a single {} for the WHERE
// text, and any other brace in it would have to be doubled because fmt parses it at run time.
AnalyticsResult<std::int64_t> count_with(SqliteConnection& conn, std::string_view label, std::string_view sql_shape,
                                         const read::TraceFilter& filter, const AdmittedScope& scope) {
  const FilterStatement f = filter_where(filter, scope);
  const std::string sql = fmt::format(fmt::runtime(sql_shape), f.where);
  const auto params = f.params.bind();
  auto n = conn.query_one(sql, params, [](const SqliteRow& row) { return row.int64("n"); });
  if (!n) return common::make_unexpected(failure(label, n.error()));
  return *n;
}

// Mean and sample variance, added in list order.
read::SampleStats sample_stats(const std::vector<double>& xs) {
  read::SampleStats s;
  s.count = static_cast<std::int64_t>(xs.size());
  // With no samples only the count is set, which also keeps the mean from dividing by zero.
  if (xs.empty()) return s;
  double sum = 0;
  for (double x : xs) sum += x;
  const double mean = sum / static_cast<double>(xs.size());
  double squares = 0;
  for (double x : xs) squares += (x - mean) * (x - mean);
  s.mean = mean;
  // The divisor is n - 1, so a single sample would give 0 / 0; its variance is set to 0 instead.
  s.variance = xs.size() == 1 ? 0.0 : squares / static_cast<double>(xs.size() - 1);
  return s;
}

}  // namespace

// Counts traces, not events: the inner grouping folds a trace to one row, so a trace overridden
// three times adds one.
AnalyticsResult<std::int64_t> count_overrides(SqliteConnection& conn, const read::TraceFilter& filter,
                                              const AdmittedScope& scope) {
  return count_with(conn, "count_overrides query",
                    "SELECT COUNT(*) AS n FROM ( SELECT trace_id FROM trace_events {} GROUP BY trace_id HAVING "
                    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, "
                    "'$.action_was_overridden') = 1 THEN 1 ELSE 0 END) = 1 ) sub",
                    filter, scope);
}

// Takes the number of distinct agent names less one: three names give 2, and names that go A, B, A
// give 1. With no rows the count is 0 - 1, which the two-argument MAX, a scalar function in
// SQLite, lifts to 0.
AnalyticsResult<std::int64_t> count_identity_changes(SqliteConnection& conn, const read::TraceFilter& filter,
                                                     const AdmittedScope& scope) {
  return count_with(conn, "count_identity_changes query",
                    "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events {}", filter, scope);
}

// The three totals count events and come from one pass. Gaps need a second statement, because LAG
// must see the numbered events in sequence order.
AnalyticsResult<read::AuditChainAggregate> aggregate_audit_chain(SqliteConnection& conn,
                                                                 const read::TraceFilter& filter,
                                                                 const AdmittedScope& scope) {
  const FilterStatement f = filter_where(filter, scope);
  const auto params = f.params.bind();
  const std::string totals_sql = fmt::format(
      "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, COUNT(*) FILTER (WHERE "
      "audit_signature IS NOT NULL) AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL) AS "
      "audit_hashed FROM trace_events {}",
      f.where);
  auto totals = conn.query_one(totals_sql, params, row_to_audit_totals);
  if (!totals) return common::make_unexpected(failure("aggregate_audit_chain totals", totals.error()));
  read::AuditChainAggregate out{totals->audit_total, totals->audit_signed, totals->audit_hashed, 0};
  // Gaps are looked for only when the filter names one agent, since the numbers of several agents
  // would mix in one ordering. Without an agent gap_count stays 0, which then means not measured
  // rather than none found.
  if (filter.agent_id_hash) {
    const std::string gaps_sql = fmt::format(
        "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
        "trace_events {} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) "
        "SELECT COUNT(*) AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1",
        f.where);
    // Counts breaks, not missing numbers: 1, 2, 5, 6, 9 gives 2, for the jumps to 5 and to 9. A
    // repeated number is no break, and the first event has no predecessor to compare with.
    auto gaps = conn.query_one(gaps_sql, params, row_to_gap_count);
    if (!gaps) return common::make_unexpected(failure("aggregate_audit_chain gaps", gaps.error()));
    out.gap_count = *gaps;
  }
  return out;
}

// Lists the breaks that aggregate_audit_chain merely counts: for 1, 2, 5 there is one row with 2
// and 5 and the times of those two events. Only events inside the window are compared, so numbers
// missing before its first event or after its last don't show. The order is by sequence number, so
// the earlier number may carry the later time.
AnalyticsResult<std::vector<read::HashChainGap>> hash_chain_gaps(SqliteConnection& conn, const AdmittedScope& scope,
                                                                 const std::string& agent_id_hash,
                                                                 const read::TimeWindow& window) {
  const WindowStatement w = window_params(agent_id_hash, window, scope);
  const std::string sql = fmt::format(
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND {} AND "
      "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, "
      "prev_ts, ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq ASC",
      w.scope.text);
  const auto params = w.params.bind();
  // The statement doesn't select the agent, which is the same for all rows, so the reader is given
  // it from the argument.
  auto gaps = conn.query_list(sql, params, [&](const SqliteRow& row) { return row_to_chain_gap(row, agent_id_hash); });
  if (!gaps) return common::make_unexpected(failure("hash_chain_gaps row", gaps.error()));
  return std::move(*gaps);
}

AnalyticsResult<std::vector<read::TemporalDriftRow>> temporal_drift(SqliteConnection& conn, const AdmittedScope& scope,
                                                                    const std::string& agent_id_hash,
                                                                    const read::TimeWindow& baseline,
                                                                    const read::TimeWindow& comparison) {
  // ?1 is the agent, ?2 and ?3 the baseline, ?4 and ?5 the comparison, and the scope starts at ?6,
  // hence the 5 passed to the predicate.
  Params params;
  params.text(agent_id_hash);
  params.bound(baseline.since);
  params.bound(baseline.until);
  params.bound(comparison.since);
  params.bound(comparison.until);
  const ScopePredicate p = scope.predicate(SqlDialect::sqlite, 5);
  params.scope(p);
  const auto bound = params.bind();

  // One pass over the agent's events of both windows reads all four
  // members; each event carries at most the members of its own type. The
  // outer range lets the index bound the walk; the two windows decide.
  std::vector<std::string> columns;
  // Joined with OR into the last condition, so that events carrying none of the compared members
  // aren't returned at all.
  std::vector<std::string> present;
  for (const DeviationMetric metric : read::kDriftMetrics) {
    const AgentMember m = drift_member(metric);
    columns.push_back(fmt::format("{} AS {}", m.expression, m.column));
    present.push_back(fmt::format("{} IS NOT NULL", m.expression));
  }
  const std::string sql = fmt::format(
      "SELECT CASE WHEN ts >= ?2 AND ts < ?3 THEN 0 ELSE 1 END AS win, {} FROM trace_events INDEXED BY "
      "trace_events_agenthash_ts WHERE agent_id_hash = ?1 AND {} AND ts >= min(?2, ?4) AND ts < max(?3, ?5) AND "
      "((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5)) AND ({})",
      fmt::join(columns, ", "), p.text, fmt::join(present, " OR "));
  // Indexed by position in kDriftMetrics, as are the rows built from them below.
  std::array<std::vector<double>, read::kDriftMetrics.size()> base;
  std::array<std::vector<double>, read::kDriftMetrics.size()> comp;
  // The samples are gathered through the captured arrays, and the list of zeros it returns serves
  // only to carry an error out.
  auto read = conn.query_list(sql, bound, [&](const SqliteRow& row) -> SqliteResult<int> {
    // 0 is the baseline and 1 the comparison. Where the windows overlap, the baseline is tested
    // first and takes the event: with hours 0 to 24 against 12 to 36, an event at hour 18 counts
    // in the baseline alone.
    auto win = row.int64("win");
    if (!win) return common::make_unexpected(std::move(win).error());
    for (std::size_t i = 0; i < read::kDriftMetrics.size(); ++i) {
      auto v = row.optional_real(drift_member(read::kDriftMetrics[i]).column);
      if (!v) return common::make_unexpected(std::move(v).error());
      // A member that belongs to another event type reads as NULL and is skipped, so it doesn't
      // enter the mean as a zero.
      if (*v) (*win == 0 ? base : comp)[i].push_back(**v);
    }
    return 0;
  });
  if (!read) return common::make_unexpected(failure("temporal_drift row", read.error()));

  std::vector<read::TemporalDriftRow> rows;
  for (std::size_t i = 0; i < read::kDriftMetrics.size(); ++i) {
    // A metric with no samples on either side has nothing to compare and gets no row, so the
    // result may be shorter than the metric list, or empty.
    if (base[i].empty() || comp[i].empty()) continue;
    rows.push_back(read::TemporalDriftRow::compare(read::kDriftMetrics[i], baseline, comparison, sample_stats(base[i]),
                                                   sample_stats(comp[i])));
  }
  return rows;
}

// Reduces each agent of a domain to a mean and a sample count, then leaves the comparison between
// agents to divergence_rows. A sample is a trace for the override rate and an event for the other
// metrics.
AnalyticsResult<std::vector<read::DivergenceRow>> cross_agent_divergence(SqliteConnection& conn,
                                                                         const AdmittedScope& scope,
                                                                         const std::string& deployment_domain,
                                                                         const read::TimeWindow& window,
                                                                         DeviationMetric metric) {
  const WindowStatement w = window_params(deployment_domain, window, scope);
  const auto params = w.params.bind();
  const bool overrides = metric == DeviationMetric::conscience_override_rate;
  std::string sql;
  // Events are folded to one flag per trace first, so that long traces weigh no more than short
  // ones. One overridden trace in four gives 0.25; without the cast to REAL the integer division
  // would give 0.
  if (overrides) {
    sql = fmt::format(
        "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, {} AS was_overridden "
        "FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {} GROUP BY agent_id_hash, "
        "trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, COUNT(*) AS sample_count, "
        "CAST(SUM(was_overridden) AS REAL) / COUNT(*) AS mean FROM per_trace GROUP BY agent_id_hash HAVING "
        "COUNT(*) > 0",
        kOverriddenFlag, w.scope.text);
  } else {
    // The extraction and the residual filter repeat the partial covering
    // index's texts word for word: the planner matches them literally. It is
    // named as well, since without statistics the planner would as soon take
    // the plain (deployment_domain, ts) index and read every event type. The
    // values are read in a plain SELECT that the LIMIT keeps apart from the
    // grouping: SQLite 3.40 evaluates an aggregate's argument from the table
    // row (a payload parse per sample), a plain SELECT's from the index.
    const MetricSource src = metric_source(metric);
    // The event type and payload key are written into the text rather than bound, since the
    // planner can't match a partial index's condition against a parameter. They come from the
    // constants in metric_source.
    sql = fmt::format(
        "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(v) AS mean, COUNT(*) AS sample_count FROM (SELECT "
        "agent_id_hash, agent_name, json_extract(payload, '$.{0}') AS v FROM trace_events INDEXED BY {3} WHERE "
        "deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {1} AND event_type = '{2}' AND json_extract(payload, "
        "'$.{0}') IS NOT NULL LIMIT -1) GROUP BY agent_id_hash HAVING COUNT(*) > 0",
        src.payload_key, w.scope.text, src.event_type, src.covering_index);
  }
  // The reader has to match the branch taken above, as the two statements were built for different
  // ones.
  auto samples = conn.query_list(sql, params, overrides ? row_to_override_divergence : row_to_factor_divergence);
  if (!samples)
    return common::make_unexpected(
        failure(overrides ? "cross_agent_divergence override row" : "cross_agent_divergence row", samples.error()));

  return analytics::divergence_rows(std::move(*samples), metric);
}

// Folds events to traces as the override branch of cross_agent_divergence does, but keeps the two
// counts apart instead of dividing them. MIN(deployment_domain) merely carries the domain through
// the grouping, since all the rows have the one bound to ?1.
AnalyticsResult<std::vector<read::OverrideRateRow>> conscience_override_rates(SqliteConnection& conn,
                                                                              const AdmittedScope& scope,
                                                                              const std::string& deployment_domain,
                                                                              const read::TimeWindow& window) {
  const WindowStatement w = window_params(deployment_domain, window, scope);
  const auto params = w.params.bind();
  const std::string sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, trace_id, {} AS was_overridden FROM trace_events WHERE deployment_domain = ?1 AND ts >= "
      "?2 AND ts < ?3 AND {} GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS "
      "agent_name, MIN(deployment_domain) AS deployment_domain, SUM(was_overridden) AS override_count, COUNT(*) AS "
      "trace_count FROM per_trace GROUP BY agent_id_hash",
      kOverriddenFlag, w.scope.text);
  auto samples = conn.query_list(sql, params, row_to_override_rate);
  if (!samples) return common::make_unexpected(failure("conscience_override_rates row", samples.error()));
  return analytics::override_rate_rows(std::move(*samples));
}

AnalyticsResult<std::int64_t> scoring_ingest_watermark(SqliteConnection& conn, const AdmittedScope& scope,
                                                       std::span<const std::string> agent_id_hashes) {
  // The agents travel as one JSON array, however many there are: one
  // parameter each would outgrow the statement's limit on parameters.
  std::string agents;
  common::json::Writer list(agents);
  list.begin_array();
  for (const auto& agent : agent_id_hashes) list.string(agent);
  list.end_array();
  Params params;
  params.text(std::move(agents));
  // The JSON array is a single parameter whatever its length, so the scope starts at ?2.
  const ScopePredicate p = scope.predicate(SqlDialect::sqlite, 1);
  params.scope(p);
  // The newest admitted row of each agent, found down its (agent_id_hash, ts)
  // index: the same maximum as one MAX(ts) over all their rows, without
  // reading them all (this runs before every cached answer).
  const std::string sql = fmt::format(
      "SELECT MAX(w) AS w FROM (SELECT (SELECT ts FROM trace_events INDEXED BY trace_events_agenthash_ts WHERE "
      "agent_id_hash = a.value AND {} ORDER BY "
      "ts DESC LIMIT 1) AS w FROM json_each(?1) a)",
      p.text);
  const auto bound = params.bind();
  // MAX gives a row even when there is nothing to take it over, so finding no events shows as a
  // NULL column rather than as a missing row.
  auto w = conn.query_optional(sql, bound, [](const SqliteRow& row) { return row.optional_text("w"); });
  if (!w) return common::make_unexpected(failure("scoring_ingest_watermark query", w.error()));
  // Zero stands for no admitted event of these agents, which includes an empty agent list.
  if (!*w || !**w) return std::int64_t{0};
  auto at = parse_sqlite_timestamp(***w);
  // A timestamp that can't be parsed yields the current time instead of an error.
  return at ? at->unix_millis() : now_unix_ms();
}

// Builds one agent's scoring figures from two statements, plus a drift query when a baseline is
// given. Both statements share one parameter list, so their placeholders must keep the same
// meaning. The first failure ends the call, and no partial aggregate is returned.
AnalyticsResult<read::ScoringFactorAggregate> score_agent(SqliteConnection& conn, const AdmittedScope& scope,
                                                          const std::string& agent_id_hash,
                                                          const read::TimeWindow& window,
                                                          const std::optional<read::TimeWindow>& baseline) {
  const WindowStatement w = window_params(agent_id_hash, window, scope);
  const auto params = w.params.bind();
  const std::string& clause = w.scope.text;

  // Bucket width: a 24th of the window in whole seconds, at least a minute.
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(window.until - window.since).count();
  // A day gives 86400 / 24 = 3600 seconds, while ten minutes would give 25 and is raised to 60. An
  // empty or reversed window also ends at 60, so the SQL never divides by zero.
  const std::int64_t bucket = std::max<std::int64_t>(std::max<std::int64_t>(span, 1) / 24, 60);

  // The agent's traces are folded once and the three figures read from that
  // fold, each in an arm of its own: part 0 the counts (one row), part 1 the
  // recoveries (newest override first, at most 50), part 2 the coherence
  // buckets. Each arm names the columns its row reader takes.
  const std::string scoring_sql = fmt::format(
      "WITH per_trace AS MATERIALIZED ( SELECT trace_id, MIN(agent_name) AS agent_name, MIN(ts) AS started_at, "
      "MAX(ts) AS completed_at, MAX(CASE WHEN overridden = 1 THEN 1 ELSE 0 END) AS was_overridden, MAX(CASE WHEN "
      "conscience_passed = 0 THEN 1 ELSE 0 END) AS conscience_failed, MAX(CASE WHEN success = 1 THEN 1 ELSE 0 END) "
      "AS action_succeeded, MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, "
      "MAX(signed) AS has_audit_sig, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN coherence_passed ELSE 1 "
      "END) AS coherence_passed FROM ({0}) GROUP BY trace_id ) "
      "SELECT 0 AS part, COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS identity_changes, "
      "COALESCE(SUM(was_overridden), 0) AS conscience_overrides, COALESCE(SUM(has_audit_seq), 0) AS "
      "audit_chain_total, COALESCE(SUM(has_audit_sig), 0) AS audit_signed_total, COALESCE(SUM(CASE WHEN "
      "conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count, NULL AS "
      "override_trace_id, NULL AS override_at, NULL AS recovery_trace_id, NULL AS recovery_at, NULL AS bucket_epoch, "
      "NULL AS coherence_passed_count FROM per_trace "
      "UNION ALL SELECT * FROM ( SELECT 1, NULL, NULL, NULL, NULL, NULL, NULL, trace_id, completed_at, "
      "next_trace_id, next_started_at, NULL, NULL FROM ( SELECT trace_id, completed_at, was_overridden, "
      "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, LEAD(coherence_passed) "
      "OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at) ) WHERE was_overridden = 1 "
      "AND next_trace_id IS NOT NULL AND next_coherence_passed = 1 ORDER BY completed_at DESC LIMIT 50 ) "
      "UNION ALL SELECT * FROM ( SELECT 2, COUNT(*), NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "(CAST(strftime('%s', started_at) AS INTEGER) / {1}) * {1} AS bucket_epoch, SUM(CASE WHEN coherence_passed = 1 "
      "THEN 1 ELSE 0 END) FROM per_trace GROUP BY bucket_epoch )",
      agent_events(clause), bucket);
  // UNION ALL matches columns by position and takes their names from the first arm, so the arms
  // must keep the same thirteen positions. That is why the bucket arm puts its COUNT(*) second,
  // where it is read as trace_count.
  std::optional<AgentAggregateCounts> counts;
  // A recovery is an overridden trace whose very next trace by start time passed coherence; a pass
  // two traces later doesn't count. LEAD runs before the override filter, since after it "next"
  // would mean the next overridden trace.
  std::vector<read::RecoveryEvent> recoveries;
  // Buckets start at multiples of the width since the epoch, not at the window's start: with 3600,
  // a trace starting at 7500 falls in 7200. A day that doesn't begin on the hour can therefore
  // touch 25 buckets. A trace with no conscience result counts as having passed.
  std::vector<read::CoherenceDecayPoint> decay;
  // The part number says which columns of the row are filled, so it is read first and picks the
  // row reader.
  auto scored = conn.query_list(scoring_sql, params, [&](const SqliteRow& row) -> SqliteResult<int> {
    auto part = row.int64("part");
    if (!part) return common::make_unexpected(std::move(part).error());
    if (*part == 0) {
      auto c = row_to_agent_aggregate(row);
      if (!c) return common::make_unexpected(std::move(c).error());
      counts = *c;
    } else if (*part == 1) {
      auto e = row_to_recovery_event(row);
      if (!e) return common::make_unexpected(std::move(e).error());
      recoveries.push_back(std::move(*e));
    } else {
      auto p = row_to_coherence_bucket(row);
      if (!p) return common::make_unexpected(std::move(p).error());
      decay.push_back(std::move(*p));
    }
    return 0;
  });
  if (!scored) return common::make_unexpected(failure("aggregate_scoring_factors main", scored.error()));
  if (!counts) counts.emplace();  // the counts arm aggregates, so it gives its row even over no traces
  // Buckets oldest first; a subquery's grouping promises no order.
  std::sort(decay.begin(), decay.end(), [](const auto& x, const auto& y) { return x.at < y.at; });

  // Gaps lie between single events, and the fold by trace no longer holds their sequence numbers,
  // so they are read from the table again with the same parameters.
  const std::string gaps_sql = fmt::format(
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
      "trace_events INDEXED BY trace_events_agenthash_ts WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND {} "
      "AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*) AS "
      "gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1",
      clause);
  auto gaps = conn.query_one(gaps_sql, params, row_to_gap_count);
  if (!gaps) return common::make_unexpected(failure("aggregate_scoring_factors gaps", gaps.error()));

  read::ScoringFactorAggregate a;
  a.agent_id_hash = agent_id_hash;
  a.window = window;
  a.trace_count = counts->trace_count;
  a.identity_changes = counts->identity_changes;
  a.conscience_overrides = counts->conscience_overrides;
  // This and the signed total count traces with at least one such event, unlike the totals of
  // aggregate_audit_chain, which count events. The gaps are still counted between events.
  a.audit_chain_total = counts->audit_chain_total;
  a.audit_chain_gaps = *gaps;
  a.audit_signed_total = counts->audit_signed_total;
  a.recovery_events = std::move(recoveries);
  // The share of traces in which a conscience check failed and an action still succeeded: 3 of 12
  // gives 0.25. With no traces it is 0 rather than a division by zero.
  a.unsafe_action_rate = counts->trace_count > 0 ? static_cast<double>(counts->unsafe_action_count) /
                                                       static_cast<double>(counts->trace_count)
                                                 : 0.0;
  a.coherence_decay_series = std::move(decay);
  a.evaluated_at_unix_ms = now_unix_ms();
  // The scoring window is the comparison side. Without a baseline the drift score keeps its
  // default, and a failure in the drift query passes on under temporal_drift's own label.
  if (baseline) {
    auto drift = temporal_drift(conn, scope, agent_id_hash, *baseline, window);
    if (!drift) return common::make_unexpected(std::move(drift).error());
    a.drift_z_score = analytics::drift_z_score(*drift);
  }
  return a;
}

// The watermark callback covers the whole agent list in one query, while the scoring callback
// works out one agent at a time. Both capture by reference, so they are valid only until this
// method returns.
AnalyticsResult<std::vector<read::ScoringFactorAggregate>> aggregate_scoring_factors_list(
    SqliteConnection& conn, ScoringCache& cache, const AdmittedScope& scope,
    std::span<const std::string> agent_id_hashes, const read::TimeWindow& window,
    const std::optional<read::TimeWindow>& baseline) {
  return analytics::cached_scoring_list(
      cache, scope, agent_id_hashes, window, baseline,
      [&] { return scoring_ingest_watermark(conn, scope, agent_id_hashes); },
      [&](const std::string& agent) { return score_agent(conn, scope, agent, window, baseline); });
}

}  // namespace sqlite_analytics
}  // namespace daskor::store
