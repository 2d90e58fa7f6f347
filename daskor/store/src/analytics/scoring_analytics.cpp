#include "daskor/store/analytics/scoring_analytics.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "analytics_assembly.hpp"
#include "daskor/store/analytics/trace_stats_rows.hpp"
#include "daskor/store/filters/trace_filters.hpp"

namespace daskor::store {

namespace analytics {

namespace {

using read::DeviationMetric;

AnalyticsError failure(std::string_view label, const db::DbError& e) {
  return AnalyticsError(AnalyticsError::Backend{fmt::format("{}: {}", label, e.message())});
}

bool on_sqlite(const db::Db& db) { return db.dialect() == db::SqlDialect::sqlite; }

// ---------------------------------------------------------------------------
// Where the dialects differ: each piece gives the one text of its dialect.

// A window bound, bound as every filter value is (add_filter_values).
void add_bound(const db::Db& db, db::SqlValues& values, const common::UtcTime& t) {
  const FilterValue bound = t;
  add_filter_values(values, db.dialect(), std::span<const FilterValue>(&bound, 1));
}

void add_scope(db::SqlValues& values, const ScopePredicate& p) {
  for (const auto& v : p.values) values.text(v);
}

// A payload member as a number: SQLite's json_extract (the expression its
// indexes hold); on PostgreSQL only a JSON number, any other type absent
// rather than a failed cast (the expression of its divergence indexes).
std::string number_member(const db::Db& db, std::string_view key) {
  if (on_sqlite(db)) return fmt::format("json_extract(payload, '$.{}')", key);
  return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'number' THEN (payload->>'{0}')::float8 END)", key);
}

// A payload flag as 1 (true or the number 1), 0 (false or 0) or absent.
std::string flag_member(const db::Db& db, std::string_view key) {
  if (on_sqlite(db)) return fmt::format("json_extract(payload, '$.{}')", key);
  return fmt::format(
      "(CASE WHEN payload->'{0}' IN ('true'::jsonb, '1'::jsonb) THEN 1 WHEN payload->'{0}' IN ('false'::jsonb, "
      "'0'::jsonb) THEN 0 END)",
      key);
}

// Whether the payload holds `key` at all: the residual filter of the
// partial covering index of each dialect, word for word.
std::string has_member(const db::Db& db, std::string_view key) {
  if (on_sqlite(db)) return fmt::format("json_extract(payload, '$.{}') IS NOT NULL", key);
  return fmt::format("payload ? '{}'", key);
}

// A member read only from the event type that carries it: word for word
// the expressions of SQLite's trace_events_agenthash_ts.
std::string typed_member(std::string_view event_type, const std::string& member) {
  return fmt::format("CASE WHEN event_type = '{}' THEN {} END", event_type, member);
}

// SQLite's planner without statistics would as soon take the plain
// (deployment_domain, ts) or (agent_id_hash, ts) index: the covering one is
// named there. PostgreSQL's planner chooses for itself.
std::string indexed_by(const db::Db& db, std::string_view index) {
  return on_sqlite(db) ? fmt::format(" INDEXED BY {}", index) : std::string();
}

// SQLite 3.40 evaluates an aggregate's arguments from the table row (parsing
// the payload again) where a plain SELECT takes them from the index; the
// LIMIT keeps a subquery from being merged into the grouping around it.
std::string_view kept_apart(const db::Db& db) { return on_sqlite(db) ? " LIMIT -1" : ""; }

// The two-argument maximum and minimum.
std::string_view greatest(const db::Db& db) { return on_sqlite(db) ? "MAX" : "GREATEST"; }
std::string_view least(const db::Db& db) { return on_sqlite(db) ? "MIN" : "LEAST"; }

// Whole seconds since the epoch of a timestamp column.
std::string epoch_seconds(const db::Db& db, std::string_view column) {
  if (on_sqlite(db)) return fmt::format("CAST(strftime('%s', {}) AS INTEGER)", column);
  return fmt::format("FLOOR(EXTRACT(EPOCH FROM {}))::bigint", column);
}

// Whether an event is signed, as a 0/1 number (SQLite's index holds the
// comparison itself).
std::string_view signed_flag(const db::Db& db) {
  return on_sqlite(db) ? "audit_signature IS NOT NULL" : "CASE WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END";
}

// The listed agents as rows of one column "value", from one list parameter
// however long the list: one parameter each would outgrow either dialect's
// limit on parameters.
std::string agent_rows(const db::Db& db, std::string_view placeholder) {
  if (on_sqlite(db)) return fmt::format("json_each({}) a", placeholder);
  return fmt::format("unnest({}::text[]) AS a(value)", placeholder);
}

// ---------------------------------------------------------------------------
// Shared statement parts.

std::string overridden_flag(const db::Db& db) {
  const std::string member = flag_member(db, "action_was_overridden");
  return fmt::format("MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND {} = 1 THEN 1 ELSE 0 END)", member);
}

// $1 subject, $2 since, $3 until, then the scope predicate from $4.
struct WindowStatement {
  ScopePredicate scope;
  db::SqlValues values;
};
WindowStatement window_statement(const db::Db& db, const std::string& subject, const read::TimeWindow& window,
                                 const AdmittedScope& scope) {
  WindowStatement w;
  w.values.text(subject);
  add_bound(db, w.values, window.since);
  add_bound(db, w.values, window.until);
  w.scope = scope.predicate(db.dialect(), 3);
  add_scope(w.values, w.scope);
  return w;
}

// The trace filter's conditions and the scope predicate after them.
struct FilterStatement {
  std::string where;
  db::SqlValues values;
};
FilterStatement filter_statement(const db::Db& db, const read::TraceFilter& filter, const AdmittedScope& scope) {
  const SqlClause clause = trace_filter_clause(filter);
  FilterStatement f;
  const ScopePredicate p = scope.predicate(db.dialect(), clause.values.size());
  f.where = clause.text.empty() ? fmt::format("WHERE {}", p.text) : fmt::format("{} AND {}", clause.text, p.text);
  add_filter_values(f.values, db.dialect(), clause.values);
  add_scope(f.values, p);
  return f;
}

struct MetricSource {
  std::string_view payload_key;
  std::string_view event_type;
  std::string_view covering_index;  // SQLite's, partial on the event type and the member
};
MetricSource metric_source(DeviationMetric metric) {
  switch (metric) {
    case DeviationMetric::csdma_plausibility:
      return {"csdma_plausibility_score", "DMA_RESULTS", "trace_events_an_csdma"};
    case DeviationMetric::dsdma_domain_alignment:
      return {"dsdma_domain_alignment", "DMA_RESULTS", "trace_events_an_dsdma"};
    case DeviationMetric::idma_k_eff: return {"idma_k_eff", "IDMA_RESULT", "trace_events_an_idma_keff"};
    case DeviationMetric::idma_correlation_risk:
      return {"idma_correlation_risk", "IDMA_RESULT", "trace_events_an_idma_corr"};
    case DeviationMetric::conscience_override_rate: break;
  }
  return {};
}

// The column name drift reads each metric under.
std::string_view drift_column(DeviationMetric metric) {
  switch (metric) {
    case DeviationMetric::csdma_plausibility: return "csdma";
    case DeviationMetric::dsdma_domain_alignment: return "dsdma";
    case DeviationMetric::idma_k_eff: return "k_eff";
    case DeviationMetric::idma_correlation_risk: return "correlation_risk";
    case DeviationMetric::conscience_override_rate: break;
  }
  return {};
}

AnalyticsResult<std::int64_t> count_with(db::Db& db, std::string_view label, std::string_view shape,
                                         const read::TraceFilter& filter, const AdmittedScope& scope) {
  const FilterStatement f = filter_statement(db, filter, scope);
  auto n = db.query_one<std::int64_t>(fmt::format(fmt::runtime(shape), f.where), f.values,
                                      [](db::DbRow& row) { return row.int64("n"); });
  if (!n) return common::make_unexpected(failure(label, n.error()));
  return *n;
}

// The audit-sequence gaps among the rows `selection` ("FROM ... WHERE ...").
std::string gap_count_statement(std::string_view selection) {
  return fmt::format(
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq {} AND "
      "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*)::bigint AS "
      "gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1",
      selection);
}

// Mean and sample variance, added in list order.
read::SampleStats sample_stats(const std::vector<double>& xs) {
  read::SampleStats s;
  s.count = static_cast<std::int64_t>(xs.size());
  if (xs.empty()) return s;
  double sum = 0;
  for (double x : xs) sum += x;
  const double mean = sum / static_cast<double>(xs.size());
  double squares = 0;
  for (double x : xs) squares += (x - mean) * (x - mean);
  s.mean = mean;
  s.variance = xs.size() == 1 ? 0.0 : squares / static_cast<double>(xs.size() - 1);
  return s;
}

// One agent's events in the window ($1 agent, $2 since, $3 until) admitted by
// `scope_text`, with what scoring reads of each, all from the agent index.
std::string agent_events(const db::Db& db, std::string_view scope_text) {
  return fmt::format(
      "SELECT trace_id, ts, agent_name, event_type, audit_sequence_number, {} AS signed, {} AS overridden, {} AS "
      "conscience_passed, {} AS coherence_passed, {} AS success FROM vistrel.trace_events{} WHERE agent_id_hash = $1 "
      "AND ts >= $2 AND ts < $3 AND {}{}",
      signed_flag(db), typed_member("CONSCIENCE_RESULT", flag_member(db, "action_was_overridden")),
      typed_member("CONSCIENCE_RESULT", flag_member(db, "conscience_passed")),
      typed_member("CONSCIENCE_RESULT", flag_member(db, "coherence_passed")),
      typed_member("ACTION_RESULT", flag_member(db, "success")), indexed_by(db, "trace_events_agenthash_ts"),
      scope_text, kept_apart(db));
}

}  // namespace

AnalyticsResult<std::int64_t> count_overrides(db::Db& db, const read::TraceFilter& filter, const AdmittedScope& scope) {
  return count_with(db, "count_overrides query",
                    "SELECT COUNT(*)::bigint AS n FROM ( SELECT trace_id FROM vistrel.trace_events {} GROUP BY "
                    "trace_id HAVING " +
                        overridden_flag(db) + " = 1 ) sub",
                    filter, scope);
}

AnalyticsResult<std::int64_t> count_identity_changes(db::Db& db, const read::TraceFilter& filter,
                                                     const AdmittedScope& scope) {
  return count_with(db, "count_identity_changes query",
                    fmt::format("SELECT {}(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM vistrel.trace_events "
                                "{{}}",
                                greatest(db)),
                    filter, scope);
}

AnalyticsResult<read::AuditChainAggregate> aggregate_audit_chain(db::Db& db, const read::TraceFilter& filter,
                                                                 const AdmittedScope& scope) {
  const FilterStatement f = filter_statement(db, filter, scope);
  auto totals = db.query_one<AuditTotals>(
      fmt::format("SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, COUNT(*) "
                  "FILTER (WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, COUNT(*) FILTER (WHERE "
                  "audit_entry_hash IS NOT NULL)::bigint AS audit_hashed FROM vistrel.trace_events {}",
                  f.where),
      f.values, row_to_audit_totals);
  if (!totals) return common::make_unexpected(failure("aggregate_audit_chain totals", totals.error()));
  read::AuditChainAggregate out{totals->audit_total, totals->audit_signed, totals->audit_hashed, 0};
  if (filter.agent_id_hash) {
    auto gaps = db.query_one<std::int64_t>(gap_count_statement("FROM vistrel.trace_events " + f.where), f.values,
                                           row_to_gap_count);
    if (!gaps) return common::make_unexpected(failure("aggregate_audit_chain gaps", gaps.error()));
    out.gap_count = *gaps;
  }
  return out;
}

AnalyticsResult<std::vector<read::HashChainGap>> hash_chain_gaps(db::Db& db, const AdmittedScope& scope,
                                                                 const std::string& agent_id_hash,
                                                                 const read::TimeWindow& window) {
  const WindowStatement w = window_statement(db, agent_id_hash, window, scope);
  auto gaps = db.query_list<read::HashChainGap>(
      fmt::format("WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS "
                  "prev_seq, LAG(ts) OVER w AS prev_ts FROM vistrel.trace_events WHERE agent_id_hash = $1 AND ts >= "
                  "$2 AND ts < $3 AND {} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY "
                  "audit_sequence_number) ) SELECT prev_seq, seq, prev_ts, ts FROM ordered WHERE prev_seq IS NOT "
                  "NULL AND seq > prev_seq + 1 ORDER BY seq ASC",
                  w.scope.text),
      w.values, [&](db::DbRow& row) { return row_to_chain_gap(row, agent_id_hash); });
  if (!gaps) return common::make_unexpected(failure("hash_chain_gaps row", gaps.error()));
  return std::move(*gaps);
}

AnalyticsResult<std::vector<read::TemporalDriftRow>> temporal_drift(db::Db& db, const AdmittedScope& scope,
                                                                    const std::string& agent_id_hash,
                                                                    const read::TimeWindow& baseline,
                                                                    const read::TimeWindow& comparison) {
  db::SqlValues values;
  values.text(agent_id_hash);
  for (const auto* t : {&baseline.since, &baseline.until, &comparison.since, &comparison.until})
    add_bound(db, values, *t);
  const ScopePredicate p = scope.predicate(db.dialect(), 5);
  add_scope(values, p);

  // One pass over the agent's events of both windows reads all four
  // members; each event carries at most the members of its own type. The
  // outer range lets the index bound the walk; the two windows decide, and
  // an event inside both counts in both.
  std::vector<std::string> columns;
  std::vector<std::string> present;
  for (const DeviationMetric metric : read::kDriftMetrics) {
    const MetricSource src = metric_source(metric);
    const std::string member = typed_member(src.event_type, number_member(db, src.payload_key));
    columns.push_back(fmt::format("{} AS {}", member, drift_column(metric)));
    present.push_back(fmt::format("{} IS NOT NULL", member));
  }
  const std::string sql = fmt::format(
      "SELECT CASE WHEN ts >= $2 AND ts < $3 THEN 1 ELSE 0 END AS in_base, CASE WHEN ts >= $4 AND ts < $5 THEN 1 "
      "ELSE 0 END AS in_comp, {} FROM vistrel.trace_events{} WHERE agent_id_hash = $1 AND {} AND ts >= {}($2, $4) "
      "AND ts < {}($3, $5) AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5)) AND ({})",
      fmt::join(columns, ", "), indexed_by(db, "trace_events_agenthash_ts"), p.text, least(db), greatest(db),
      fmt::join(present, " OR "));
  std::array<std::vector<double>, read::kDriftMetrics.size()> base;
  std::array<std::vector<double>, read::kDriftMetrics.size()> comp;
  auto read = db.query(sql, values, [&](db::DbRow& row) -> db::DbResult<bool> {
    auto in_base = row.int64("in_base");
    if (!in_base) return common::make_unexpected(std::move(in_base).error());
    auto in_comp = row.int64("in_comp");
    if (!in_comp) return common::make_unexpected(std::move(in_comp).error());
    for (std::size_t i = 0; i < read::kDriftMetrics.size(); ++i) {
      // A member that is no number is no sample (SQLite's index holds the
      // member as stored, whatever its type).
      auto v = row.optional_real(drift_column(read::kDriftMetrics[i]));
      if (!v || !*v) continue;
      if (*in_base) base[i].push_back(**v);
      if (*in_comp) comp[i].push_back(**v);
    }
    return true;
  });
  if (!read) return common::make_unexpected(failure("temporal_drift row", read.error()));

  std::vector<read::TemporalDriftRow> rows;
  for (std::size_t i = 0; i < read::kDriftMetrics.size(); ++i) {
    if (base[i].empty() || comp[i].empty()) continue;
    rows.push_back(read::TemporalDriftRow::compare(read::kDriftMetrics[i], baseline, comparison, sample_stats(base[i]),
                                                   sample_stats(comp[i])));
  }
  return rows;
}

std::string divergence_statement(const db::Db& db, DeviationMetric metric, const ScopePredicate& scope) {
  if (metric == DeviationMetric::conscience_override_rate)
    return fmt::format(
        "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, {} AS was_overridden "
        "FROM vistrel.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {} GROUP BY "
        "agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, COUNT(*)::bigint AS "
        "sample_count, CAST(SUM(was_overridden) AS DOUBLE PRECISION) / COUNT(*) AS mean FROM per_trace GROUP BY "
        "agent_id_hash HAVING COUNT(*) > 0",
        overridden_flag(db), scope.text);
  // The extraction and the residual filter repeat the partial covering
  // index's texts word for word: the planners match them literally.
  const MetricSource src = metric_source(metric);
  return fmt::format(
      "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(v) AS mean, COUNT(v)::bigint AS sample_count FROM "
      "(SELECT agent_id_hash, agent_name, {0} AS v FROM vistrel.trace_events{1} WHERE deployment_domain = $1 AND ts "
      ">= $2 AND ts < $3 AND {2} AND event_type = '{3}' AND {4}{5}) s GROUP BY agent_id_hash HAVING COUNT(v) > 0",
      number_member(db, src.payload_key), indexed_by(db, src.covering_index), scope.text, src.event_type,
      has_member(db, src.payload_key), kept_apart(db));
}

AnalyticsResult<std::vector<read::DivergenceRow>> cross_agent_divergence(db::Db& db, const AdmittedScope& scope,
                                                                         const std::string& deployment_domain,
                                                                         const read::TimeWindow& window,
                                                                         DeviationMetric metric) {
  const WindowStatement w = window_statement(db, deployment_domain, window, scope);
  const bool overrides = metric == DeviationMetric::conscience_override_rate;
  auto samples = db.query_list<DivergenceSample>(divergence_statement(db, metric, w.scope), w.values,
                                                 overrides ? row_to_override_divergence : row_to_factor_divergence);
  if (!samples)
    return common::make_unexpected(
        failure(overrides ? "cross_agent_divergence override row" : "cross_agent_divergence row", samples.error()));
  return divergence_rows(std::move(*samples), metric);
}

AnalyticsResult<std::vector<read::OverrideRateRow>> conscience_override_rates(db::Db& db, const AdmittedScope& scope,
                                                                              const std::string& deployment_domain,
                                                                              const read::TimeWindow& window) {
  const WindowStatement w = window_statement(db, deployment_domain, window, scope);
  auto samples = db.query_list<OverrideRateSample>(
      fmt::format("WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) "
                  "AS deployment_domain, trace_id, {} AS was_overridden FROM vistrel.trace_events WHERE "
                  "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {} GROUP BY agent_id_hash, trace_id ) SELECT "
                  "agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, "
                  "SUM(was_overridden)::bigint AS override_count, COUNT(*)::bigint AS trace_count FROM per_trace "
                  "GROUP BY agent_id_hash",
                  overridden_flag(db), w.scope.text),
      w.values, row_to_override_rate);
  if (!samples) return common::make_unexpected(failure("conscience_override_rates row", samples.error()));
  return override_rate_rows(std::move(*samples));
}

AnalyticsResult<std::int64_t> scoring_ingest_watermark(db::Db& db, const AdmittedScope& scope,
                                                       std::span<const std::string> agent_id_hashes) {
  db::SqlValues values;
  const std::string agents = values.text_list({agent_id_hashes.begin(), agent_id_hashes.end()});
  const ScopePredicate p = scope.predicate(db.dialect(), 1);
  add_scope(values, p);
  // The newest admitted row of each agent, found down its (agent_id_hash, ts)
  // index: the same maximum as one MAX(ts) over all their rows, without
  // reading them all (this runs before every cached answer).
  auto w = db.query_one<std::optional<common::UtcTime>>(
      fmt::format("SELECT MAX(w) AS w FROM (SELECT (SELECT ts FROM vistrel.trace_events{} WHERE agent_id_hash = "
                  "a.value AND {} ORDER BY ts DESC LIMIT 1) AS w FROM {}) newest",
                  indexed_by(db, "trace_events_agenthash_ts"), p.text, agent_rows(db, agents)),
      values, [](db::DbRow& row) { return row.optional_time("w"); });
  // A stored text that is no instant ages the cache entry at once.
  if (!w && w.error().is<db::DbError::Decode>()) return common::utc_now().unix_millis();
  if (!w) return common::make_unexpected(failure("scoring_ingest_watermark query", w.error()));
  return *w ? (*w)->unix_millis() : std::int64_t{0};
}

AnalyticsResult<read::ScoringFactorAggregate> score_agent(db::Db& db, const AdmittedScope& scope,
                                                          const std::string& agent_id_hash,
                                                          const read::TimeWindow& window,
                                                          const std::optional<read::TimeWindow>& baseline) {
  const WindowStatement w = window_statement(db, agent_id_hash, window, scope);
  const std::string& clause = w.scope.text;

  // Bucket width: a 24th of the window in whole seconds, at least a minute.
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(window.until - window.since).count();
  const std::int64_t bucket = std::max<std::int64_t>(std::max<std::int64_t>(span, 1) / 24, 60);

  // The agent's traces are folded once and the three figures read from that
  // fold, each in an arm of its own: part 0 the counts (one row), part 1 the
  // recoveries (newest override first, at most 50), part 2 the coherence
  // buckets. The first arm fixes each column's type for the others.
  const std::string scoring_sql = fmt::format(
      "WITH per_trace AS MATERIALIZED ( SELECT trace_id, MIN(agent_name) AS agent_name, MIN(ts) AS started_at, "
      "MAX(ts) AS completed_at, MAX(CASE WHEN overridden = 1 THEN 1 ELSE 0 END) AS was_overridden, MAX(CASE WHEN "
      "conscience_passed = 0 THEN 1 ELSE 0 END) AS conscience_failed, MAX(CASE WHEN success = 1 THEN 1 ELSE 0 END) "
      "AS action_succeeded, MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, "
      "MAX(signed) AS has_audit_sig, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN coherence_passed ELSE 1 "
      "END) AS coherence_passed FROM ({0}) ev GROUP BY trace_id ) "
      "SELECT 0 AS part, COUNT(*)::bigint AS trace_count, {2}(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS "
      "identity_changes, COALESCE(SUM(was_overridden), 0)::bigint AS conscience_overrides, "
      "COALESCE(SUM(has_audit_seq), "
      "0)::bigint AS audit_chain_total, COALESCE(SUM(has_audit_sig), 0)::bigint AS audit_signed_total, "
      "COALESCE(SUM(CASE WHEN conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0)::bigint AS "
      "unsafe_action_count, NULL::text AS override_trace_id, NULL::timestamptz AS override_at, NULL::text AS "
      "recovery_trace_id, NULL::timestamptz AS recovery_at, NULL::bigint AS bucket_epoch, NULL::bigint AS "
      "coherence_passed_count FROM per_trace "
      "UNION ALL SELECT * FROM ( SELECT 1, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, "
      "NULL::bigint, trace_id, completed_at, next_trace_id, next_started_at, NULL::bigint, NULL::bigint FROM ( SELECT "
      "trace_id, completed_at, was_overridden, "
      "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, LEAD(coherence_passed) "
      "OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at) ) ordered WHERE "
      "was_overridden = 1 AND next_trace_id IS NOT NULL AND next_coherence_passed = 1 ORDER BY completed_at DESC "
      "LIMIT 50 ) recoveries "
      "UNION ALL SELECT * FROM ( SELECT 2, COUNT(*)::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, "
      "NULL::bigint, NULL::text, NULL::timestamptz, NULL::text, NULL::timestamptz, "
      "({3} / {1}) * {1} AS bucket_epoch, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 END)::bigint FROM "
      "per_trace GROUP BY bucket_epoch ) buckets",
      agent_events(db, clause), bucket, greatest(db), epoch_seconds(db, "started_at"));
  std::optional<AgentAggregateCounts> counts;
  std::vector<read::RecoveryEvent> recoveries;
  std::vector<read::CoherenceDecayPoint> decay;
  auto scored = db.query(scoring_sql, w.values, [&](db::DbRow& row) -> db::DbResult<bool> {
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
    return true;
  });
  if (!scored) return common::make_unexpected(failure("aggregate_scoring_factors main", scored.error()));
  if (!counts) counts.emplace();  // the counts arm aggregates, so it gives its row even over no traces
  // Buckets oldest first; a subquery's grouping promises no order.
  std::sort(decay.begin(), decay.end(), [](const auto& x, const auto& y) { return x.at < y.at; });

  auto gaps = db.query_one<std::int64_t>(
      gap_count_statement(fmt::format("FROM vistrel.trace_events{} WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 "
                                      "AND {}",
                                      indexed_by(db, "trace_events_agenthash_ts"), clause)),
      w.values, row_to_gap_count);
  if (!gaps) return common::make_unexpected(failure("aggregate_scoring_factors gaps", gaps.error()));

  read::ScoringFactorAggregate a;
  a.agent_id_hash = agent_id_hash;
  a.window = window;
  a.trace_count = counts->trace_count;
  a.identity_changes = counts->identity_changes;
  a.conscience_overrides = counts->conscience_overrides;
  a.audit_chain_total = counts->audit_chain_total;
  a.audit_chain_gaps = *gaps;
  a.audit_signed_total = counts->audit_signed_total;
  a.recovery_events = std::move(recoveries);
  a.unsafe_action_rate = counts->trace_count > 0 ? static_cast<double>(counts->unsafe_action_count) /
                                                       static_cast<double>(counts->trace_count)
                                                 : 0.0;
  a.coherence_decay_series = std::move(decay);
  a.evaluated_at_unix_ms = common::utc_now().unix_millis();
  if (baseline) {
    auto drift = temporal_drift(db, scope, agent_id_hash, *baseline, window);
    if (!drift) return common::make_unexpected(std::move(drift).error());
    a.drift_z_score = drift_z_score(*drift);
  }
  return a;
}

AnalyticsResult<std::vector<read::ScoringFactorAggregate>> aggregate_scoring_factors_list(
    db::Db& db, ScoringCache& cache, const AdmittedScope& scope, std::span<const std::string> agent_id_hashes,
    const read::TimeWindow& window, const std::optional<read::TimeWindow>& baseline) {
  return cached_scoring_list(
      cache, scope, agent_id_hashes, window, baseline,
      [&] { return scoring_ingest_watermark(db, scope, agent_id_hashes); },
      [&](const std::string& agent) { return score_agent(db, scope, agent, window, baseline); });
}

}  // namespace analytics
}  // namespace daskor::store
