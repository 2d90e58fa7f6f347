/*
 * Computes statistics from the trace event table in PostgreSQL: counts, audit sequence gaps,
 * drift, divergence between agents and scoring factors. The queries take an AdmittedScope, whose
 * predicate joins the caller's filter or time window in the WHERE clause. Values travel as
 * numbered parameters, so the order in which Params is filled has to match the $n in the SQL text.
 * The database groups and sums the events, while z-scores and several rates are finished in C++.
 * Scoring builds on the rest: aggregate_scoring_factors_list gives the cache helper a watermark
 * function and score_agent, which calls temporal_drift when there is a baseline.
 */
#include "daskor/store/postgres_analytics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "analytics_assembly.hpp"
#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/trace_filters.hpp"

namespace daskor::store::postgres_analytics {

namespace {

using read::DeviationMetric;

AnalyticsError failure(std::string_view label, const PgError& e) {
  return AnalyticsError(AnalyticsError::Backend{fmt::format("{}: {}", label, e.message())});
}

// Turns a driver result into an analytics result. The column name serves only the message, so a
// caller may name the source column instead, as when prev_us is reported as prev_ts.
template <class T>
common::Result<T, AnalyticsError> decoded(PgResultOr<T> value, std::string_view column) {
  if (!value)
    return common::make_unexpected(
        AnalyticsError(AnalyticsError::Backend{fmt::format("decode column {}: {}", column, value.error().message())}));
  return std::move(*value);
}

// A NULL gives an empty optional and leaves the flag alone; a value that cannot be read sets it.
// The flag is never cleared here, so a caller can share one across several reads and test it once
// at the end.
std::optional<double> optional_float(const PgRow& row, std::string_view column, bool& failed) {
  if (row.is_null(PgColumn(column))) return std::nullopt;
  auto v = row.float64(PgColumn(column));
  if (!v) {
    failed = true;
    return std::nullopt;
  }
  return *v;
}

// Microseconds since the epoch as the database computes them: the column
// form is then independent of the session's date style.
std::string epoch_us(std::string_view column) {
  return fmt::format("(EXTRACT(EPOCH FROM {0}) * 1000000)::bigint", column);
}
// Multiplies up to nanoseconds, so 1500000 becomes 1500000000. A signed 64-bit count of
// nanoseconds reaches to the year 2262, which bounds the instants this can take.
common::UtcTime from_epoch_us(std::int64_t us) { return common::UtcTime::from_unix_nanos(us * 1000); }

// Collects statement parameters in order: the first value added is $1, the second $2. The SQL
// texts name these numbers directly, so adding a value earlier in the list shifts the placeholders
// after it.
struct Params {
  std::vector<FilterValue> values;
  void text(std::string v) { values.emplace_back(std::move(v)); }
  void bound(const common::UtcTime& t) { values.emplace_back(t); }
  // The predicate's placeholders are numbered already, so its values have to be added right after
  // the ones counted when it was made.
  void scope(const ScopePredicate& p) {
    for (const auto& v : p.values) values.emplace_back(v);
  }
  std::vector<PgParam> bind() const { return postgres_params(values); }
};

struct WindowStatement {
  ScopePredicate scope;
  Params params;
};
// Fixes $1 as the subject, an agent hash or a deployment domain depending on the caller, with $2
// and $3 as the window. The statements read the window as half-open, so an event on the border of
// two adjoining windows falls in the later one only.
WindowStatement window_params(const std::string& subject, const read::TimeWindow& window, const AdmittedScope& scope) {
  WindowStatement w;
  w.params.text(subject);
  w.params.bound(window.since);
  w.params.bound(window.until);
  // Three parameters are taken, so the predicate's own placeholders begin at $4.
  w.scope = scope.predicate(SqlDialect::postgres, 3);
  w.params.scope(w.scope);
  return w;
}

struct FilterStatement {
  std::string where;
  Params params;
};
// The scope predicate is added even when the filter is empty, so the clause has at least one
// condition and a caller may append another AND to it, as the gap query in aggregate_audit_chain
// does.
FilterStatement filter_where(const read::TraceFilter& filter, const AdmittedScope& scope) {
  SqlClause clause = trace_filter_clause(filter, SqlDialect::postgres);
  FilterStatement f;
  // The size has to be read before the values are moved out below. With two filter values the
  // scope starts at $3.
  const ScopePredicate p = scope.predicate(SqlDialect::postgres, clause.values.size());
  f.where = clause.text.empty() ? fmt::format("WHERE {}", p.text) : fmt::format("{} AND {}", clause.text, p.text);
  f.params.values = std::move(clause.values);
  f.params.scope(p);
  return f;
}

struct MetricSource {
  std::string_view payload_key;
  std::string_view event_type;
};
// The override rate is not a number in the payload but comes from counting traces, so it leads to
// the empty result, and divergence_statement deals with it before calling this.
MetricSource metric_source(DeviationMetric metric) {
  switch (metric) {
    case DeviationMetric::csdma_plausibility: return {"csdma_plausibility_score", "DMA_RESULTS"};
    case DeviationMetric::dsdma_domain_alignment: return {"dsdma_domain_alignment", "DMA_RESULTS"};
    case DeviationMetric::idma_k_eff: return {"idma_k_eff", "IDMA_RESULT"};
    case DeviationMetric::idma_correlation_risk: return {"idma_correlation_risk", "IDMA_RESULT"};
    case DeviationMetric::conscience_override_rate: break;
  }
  return {};
}

// A member's number, absent unless it is a JSON number: the expression of
// the divergence indexes, word for word.
std::string number_of(std::string_view key) {
  // The type test guards the cast: a member holding text gives NULL instead of an error, and AVG,
  // VAR_SAMP and COUNT pass over NULL.
  return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'number' THEN (payload->>'{0}')::float8 END)", key);
}

// A member that reads as 1 (JSON true or the number 1), as on SQLite.
std::string is_one(std::string_view key) {
  // A missing member makes the IN test NULL, which COALESCE turns into false. The JSON string "1"
  // is not matched.
  return fmt::format("COALESCE(payload->'{}' IN ('true'::jsonb, '1'::jsonb), false)", key);
}
// Not the opposite of is_one: a member that is missing or holds some other value is neither one
// nor zero. Tests for failure use this form, so an absent flag does not count as a failure.
std::string is_zero(std::string_view key) {
  return fmt::format("COALESCE(payload->'{}' IN ('false'::jsonb, '0'::jsonb), false)", key);
}

// An aggregate for queries grouped by trace: 1 if at least one conscience result in the group was
// overridden, otherwise 0.
std::string overridden_flag() {
  return fmt::format("MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND {} THEN 1 ELSE 0 END)",
                     is_one("action_was_overridden"));
}

// The least coherence flag among a trace's conscience results (1 without one).
std::string coherence_flag() {
  // Events of other types give 1, and a conscience result without a readable flag gives NULL,
  // which MIN skips. Flags of 1, 0 and 1 give 0. If a group holds nothing but unreadable results
  // the value is NULL, which the "= 1" tests do not accept as passed.
  return "MIN(CASE WHEN event_type <> 'CONSCIENCE_RESULT' THEN 1 WHEN " + is_one("coherence_passed") + " THEN 1 WHEN " +
         is_zero("coherence_passed") + " THEN 0 END)";
}

// sql_shape carries one {} where the WHERE clause goes and has to name its result column n.
AnalyticsResult<std::int64_t> count_with(PgConnection& conn, std::string_view label, const std::string& sql_shape,
                                         const read::TraceFilter& filter, const AdmittedScope& scope) {
  const FilterStatement f = filter_where(filter, scope);
  // The shape is put together at run time, so fmt cannot check it while compiling, and a literal
  // brace in it would have to be doubled.
  const std::string sql = fmt::format(fmt::runtime(sql_shape), f.where);
  const auto params = f.params.bind();
  auto result = conn.query_one(sql, params);
  if (!result) return common::make_unexpected(failure(label, result.error()));
  return decoded(result->row(0).int64("n"), "n");
}

AnalyticsResult<std::int64_t> gap_count_of(PgConnection& conn, std::string_view label, const std::string& sql,
                                           std::span<const PgParam> params) {
  auto result = conn.query_one(sql, params);
  if (!result) return common::make_unexpected(failure(label, result.error()));
  return decoded(result->row(0).int64("gap_count"), "gap_count");
}

}  // namespace

// Counts traces, not events: a trace with three overridden results is grouped into one row and
// adds 1.
AnalyticsResult<std::int64_t> count_overrides(PgConnection& conn, const read::TraceFilter& filter,
                                              const AdmittedScope& scope) {
  return count_with(conn, "count_overrides",
                    "SELECT COUNT(*)::bigint AS n FROM ( SELECT trace_id FROM vistrel.trace_events {} GROUP BY "
                    "trace_id HAVING " +
                        overridden_flag() + " = 1 ) sub",
                    filter, scope);
}

// Takes the number of distinct names less one, so the names A, B, A give 1, as their order is not
// looked at. With no named rows the difference would be -1, which GREATEST raises to 0.
AnalyticsResult<std::int64_t> count_identity_changes(PgConnection& conn, const read::TraceFilter& filter,
                                                     const AdmittedScope& scope) {
  return count_with(conn, "count_identity_changes",
                    "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM vistrel.trace_events {}",
                    filter, scope);
}

AnalyticsResult<read::AuditChainAggregate> aggregate_audit_chain(PgConnection& conn, const read::TraceFilter& filter,
                                                                 const AdmittedScope& scope) {
  const FilterStatement f = filter_where(filter, scope);
  const auto params = f.params.bind();
  auto totals = conn.query_one(
      fmt::format("SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, "
                  "COUNT(*) FILTER (WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, COUNT(*) FILTER "
                  "(WHERE audit_entry_hash IS NOT NULL)::bigint AS audit_hashed FROM vistrel.trace_events {}",
                  f.where),
      params);
  if (!totals) return common::make_unexpected(failure("aggregate_audit_chain totals", totals.error()));
  const PgRow row = totals->row(0);
  read::AuditChainAggregate out;
  for (auto [column, field] : {std::pair{"audit_total", &out.audit_total}, std::pair{"audit_signed", &out.audit_signed},
                               std::pair{"audit_hashed", &out.audit_hashed}}) {
    auto v = decoded(row.int64(column), column);
    if (!v) return common::make_unexpected(std::move(v).error());
    *field = *v;
  }
  // The gap query orders the selected rows by sequence number with no partition by agent, so
  // several agents would be mixed into one sequence. It runs only when the filter names an agent;
  // otherwise gap_count keeps its default.
  if (filter.agent_id_hash) {
    auto gaps = gap_count_of(
        conn, "aggregate_audit_chain gaps",
        fmt::format("WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS "
                    "prev_seq FROM vistrel.trace_events {} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER "
                    "BY audit_sequence_number) ) SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq "
                    "IS NOT NULL AND seq > prev_seq + 1",
                    f.where),
        params);
    if (!gaps) return common::make_unexpected(std::move(gaps).error());
    out.gap_count = *gaps;
  }
  return out;
}

// Compares each numbered event with the one before it in sequence order. The ends of a gap are the
// entries present on either side: 5 followed by 9 gives gap_start_seq 5 and gap_end_seq 9, with 6
// to 8 absent. Only rows inside the window and scope are compared, so the first has no predecessor
// and opens no gap, and a repeated number opens none either.
AnalyticsResult<std::vector<read::HashChainGap>> hash_chain_gaps(PgConnection& conn, const AdmittedScope& scope,
                                                                 const std::string& agent_id_hash,
                                                                 const read::TimeWindow& window) {
  const WindowStatement w = window_params(agent_id_hash, window, scope);
  const auto params = w.params.bind();
  auto result = conn.query(
      fmt::format("WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS "
                  "prev_seq, LAG(ts) OVER w AS prev_ts FROM vistrel.trace_events WHERE agent_id_hash = $1 AND ts "
                  ">= $2 AND ts < $3 AND {} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY "
                  "audit_sequence_number) ) SELECT prev_seq, seq, {} AS prev_us, {} AS us FROM ordered WHERE "
                  "prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq ASC",
                  w.scope.text, epoch_us("prev_ts"), epoch_us("ts")),
      params);
  if (!result) return common::make_unexpected(failure("hash_chain_gaps", result.error()));
  std::vector<read::HashChainGap> gaps;
  gaps.reserve(static_cast<std::size_t>(result->row_count()));
  for (const PgRow row : result->rows()) {
    read::HashChainGap g;
    g.agent_id_hash = agent_id_hash;
    auto prev_seq = decoded(row.int64("prev_seq"), "prev_seq");
    auto seq = decoded(row.int64("seq"), "seq");
    auto prev_us = decoded(row.int64("prev_us"), "prev_ts");
    auto us = decoded(row.int64("us"), "ts");
    // The four results share a type, so one loop tests them, and none is dereferenced before it
    // has run.
    for (auto* v : {&prev_seq, &seq, &prev_us, &us})
      if (!*v) return common::make_unexpected(std::move(*v).error());
    g.gap_start_seq = *prev_seq;
    g.gap_end_seq = *seq;
    g.gap_start_ts = from_epoch_us(*prev_us);
    g.gap_end_ts = from_epoch_us(*us);
    gaps.push_back(std::move(g));
  }
  return gaps;
}

// Runs one statement per metric and computes both windows in it. $1 is the agent, $2 and $3 bound
// the baseline, $4 and $5 the comparison, and the scope follows from $6. The parameters are bound
// once for the whole loop, because only the metric's text changes between statements.
AnalyticsResult<std::vector<read::TemporalDriftRow>> temporal_drift(PgConnection& conn, const AdmittedScope& scope,
                                                                    const std::string& agent_id_hash,
                                                                    const read::TimeWindow& baseline,
                                                                    const read::TimeWindow& comparison) {
  Params params;
  params.text(agent_id_hash);
  params.bound(baseline.since);
  params.bound(baseline.until);
  params.bound(comparison.since);
  params.bound(comparison.until);
  const ScopePredicate p = scope.predicate(SqlDialect::postgres, 5);
  params.scope(p);
  const auto bound = params.bind();
  std::vector<read::TemporalDriftRow> rows;
  for (const DeviationMetric metric : read::kDriftMetrics) {
    const MetricSource src = metric_source(metric);
    const std::string v = number_of(src.payload_key);
    // WHERE keeps rows that fall in at least one window and the CASE inside each aggregate sorts
    // them, so a row where the two windows overlap counts in both.
    const std::string sql = fmt::format(
        "SELECT AVG(CASE WHEN ts >= $2 AND ts < $3 THEN {0} END) AS base_m, VAR_SAMP(CASE WHEN ts >= $2 AND ts < "
        "$3 THEN {0} END) AS base_v, COUNT(CASE WHEN ts >= $2 AND ts < $3 THEN {0} END)::bigint AS base_n, "
        "AVG(CASE WHEN ts >= $4 AND ts < $5 THEN {0} END) AS comp_m, VAR_SAMP(CASE WHEN ts >= $4 AND ts < $5 THEN "
        "{0} END) AS comp_v, COUNT(CASE WHEN ts >= $4 AND ts < $5 THEN {0} END)::bigint AS comp_n FROM "
        "vistrel.trace_events WHERE agent_id_hash = $1 AND event_type = '{1}' AND payload ? '{2}' AND {3} AND "
        "((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5))",
        v, src.event_type, src.payload_key, p.text);
    auto result = conn.query_one(sql, bound);
    if (!result) return common::make_unexpected(failure("temporal_drift query", result.error()));
    const PgRow row = result->row(0);
    auto base_n = decoded(row.int64("base_n"), "base_n");
    auto comp_n = decoded(row.int64("comp_n"), "comp_n");
    if (!base_n) return common::make_unexpected(std::move(base_n).error());
    if (!comp_n) return common::make_unexpected(std::move(comp_n).error());
    // With no samples on one side there is nothing to compare, so the metric gets no row in the
    // result.
    if (*base_n == 0 || *comp_n == 0) continue;
    bool failed = false;
    // VAR_SAMP is NULL for a single sample, so the variance can be empty although the count is
    // above zero.
    read::SampleStats base{*base_n, optional_float(row, "base_m", failed), optional_float(row, "base_v", failed)};
    read::SampleStats comp{*comp_n, optional_float(row, "comp_m", failed), optional_float(row, "comp_v", failed)};
    if (failed)
      return common::make_unexpected(AnalyticsError(AnalyticsError::Backend{"decode column base_m: not a float8"}));
    rows.push_back(read::TemporalDriftRow::compare(metric, baseline, comparison, base, comp));
  }
  return rows;
}

// Builds the statement for either kind of metric with the same placeholders, $1 for the domain and
// $2 and $3 for the window, and the same four result columns, so cross_agent_divergence reads both
// alike. The predicate passed in has to be the one whose values are bound after the window.
std::string divergence_statement(DeviationMetric metric, const ScopePredicate& scope) {
  std::string per_agent;
  if (metric == DeviationMetric::conscience_override_rate) {
    // Traces are reduced to 0 or 1 first and averaged per agent afterwards: an agent with 4
    // traces, one of them overridden, gets 0.25. The casts to float8 keep the division from being
    // done on integers.
    per_agent = fmt::format(
        "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, {} AS was_overridden "
        "FROM vistrel.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {} GROUP BY "
        "agent_id_hash, trace_id ), per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
        "COUNT(*)::bigint AS sample_count, SUM(was_overridden)::float8 / COUNT(*)::float8 AS mean FROM per_trace "
        "GROUP BY agent_id_hash )",
        overridden_flag(), scope.text);
  } else {
    // The value expression and the residual filter are the partial covering
    // index's, word for word, so the scan reads the index alone.
    const MetricSource src = metric_source(metric);
    const std::string v = number_of(src.payload_key);
    // HAVING drops an agent whose values were all non-numeric; its AVG would be NULL, and the
    // reader decodes mean as a plain number.
    per_agent = fmt::format(
        "WITH per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG({0}) AS mean, COUNT({0}) AS "
        "sample_count FROM vistrel.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {1} AND "
        "event_type = '{2}' AND payload ? '{3}' GROUP BY agent_id_hash HAVING COUNT({0}) > 0 )",
        v, scope.text, src.event_type, src.payload_key);
  }
  // The z-scores and their order are computed after reading, as on SQLite.
  return per_agent +
         " SELECT agent_id_hash, agent_name, mean, sample_count::bigint AS sample_count FROM per_agent ORDER BY "
         "agent_id_hash";
}

AnalyticsResult<std::vector<read::DivergenceRow>> cross_agent_divergence(PgConnection& conn, const AdmittedScope& scope,
                                                                         const std::string& deployment_domain,
                                                                         const read::TimeWindow& window,
                                                                         DeviationMetric metric) {
  const WindowStatement w = window_params(deployment_domain, window, scope);
  const auto params = w.params.bind();
  // Affects only the label of a failure; divergence_statement makes its own choice from the
  // metric.
  const bool overrides = metric == DeviationMetric::conscience_override_rate;
  const std::string per_agent = divergence_statement(metric, w.scope);
  // The domain's spread comes from the same statement as the rows; the order
  // and the z-scores are computed here, as on SQLite.
  auto result = conn.query(per_agent, params);
  if (!result)
    return common::make_unexpected(
        failure(overrides ? "cross_agent_divergence override" : "cross_agent_divergence", result.error()));
  std::vector<DivergenceSample> samples;
  for (const PgRow row : result->rows()) {
    auto agent = decoded(row.text("agent_id_hash"), "agent_id_hash");
    auto name = decoded(row.optional_text("agent_name"), "agent_name");
    auto mean = decoded(row.float64("mean"), "mean");
    auto count = decoded(row.int64("sample_count"), "sample_count");
    if (!agent) return common::make_unexpected(std::move(agent).error());
    if (!name) return common::make_unexpected(std::move(name).error());
    if (!mean) return common::make_unexpected(std::move(mean).error());
    if (!count) return common::make_unexpected(std::move(count).error());
    samples.push_back({std::move(*agent), std::move(*name), *mean, *count});
  }
  return analytics::divergence_rows(std::move(samples), metric);
}

// Reads counts from the database and leaves the rate to analytics::override_rate_rows. Agents
// without an override are included with a count of 0. The WHERE clause already fixes the domain,
// so MIN(deployment_domain) only carries it through the grouping.
AnalyticsResult<std::vector<read::OverrideRateRow>> conscience_override_rates(PgConnection& conn,
                                                                              const AdmittedScope& scope,
                                                                              const std::string& deployment_domain,
                                                                              const read::TimeWindow& window) {
  const WindowStatement w = window_params(deployment_domain, window, scope);
  const auto params = w.params.bind();
  auto result = conn.query(
      fmt::format("WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) "
                  "AS deployment_domain, trace_id, {} AS was_overridden FROM vistrel.trace_events WHERE "
                  "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {} GROUP BY agent_id_hash, trace_id ) "
                  "SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
                  "deployment_domain, SUM(was_overridden)::bigint AS override_count, COUNT(*)::bigint AS "
                  "trace_count FROM per_trace GROUP BY agent_id_hash",
                  overridden_flag(), w.scope.text),
      params);
  if (!result) return common::make_unexpected(failure("conscience_override_rates", result.error()));
  std::vector<OverrideRateSample> samples;
  for (const PgRow row : result->rows()) {
    auto agent = decoded(row.text("agent_id_hash"), "agent_id_hash");
    auto name = decoded(row.optional_text("agent_name"), "agent_name");
    auto domain = decoded(row.optional_text("deployment_domain"), "deployment_domain");
    auto o = decoded(row.int64("override_count"), "override_count");
    auto t = decoded(row.int64("trace_count"), "trace_count");
    if (!agent) return common::make_unexpected(std::move(agent).error());
    if (!name) return common::make_unexpected(std::move(name).error());
    if (!domain) return common::make_unexpected(std::move(domain).error());
    if (!o) return common::make_unexpected(std::move(o).error());
    if (!t) return common::make_unexpected(std::move(t).error());
    samples.push_back({std::move(*agent), std::move(*name), std::move(*domain), *o, *t});
  }
  return analytics::override_rate_rows(std::move(samples));
}

// Gives the newest event time in Unix milliseconds over the listed agents, or 0 when none has an
// admitted row. An agent without rows yields nothing in the lateral join and does not affect the
// others.
AnalyticsResult<std::int64_t> scoring_ingest_watermark(PgConnection& conn, const AdmittedScope& scope,
                                                       std::span<const std::string> agent_id_hashes) {
  // The agents travel as one text[] however many there are: one parameter
  // each would outgrow the protocol's 65535 parameters.
  Params params;
  params.text(postgres_text_array_literal(agent_id_hashes));
  // The array took $1, so the scope starts at $2 however many agents are listed.
  const ScopePredicate p = scope.predicate(SqlDialect::postgres, 1);
  params.scope(p);
  const auto bound = params.bind();
  // The newest admitted row of each agent down its (agent_id_hash, ts)
  // index, as on SQLite.
  auto result = conn.query_one(
      fmt::format("SELECT (EXTRACT(EPOCH FROM MAX(l.ts)) * 1000)::bigint AS w FROM unnest($1::text[]) AS a(id) "
                  "CROSS JOIN LATERAL (SELECT ts FROM vistrel.trace_events WHERE agent_id_hash = a.id AND {} ORDER BY "
                  "ts DESC LIMIT 1) l",
                  p.text),
      bound);
  if (!result) return common::make_unexpected(failure("scoring_ingest_watermark", result.error()));
  auto w = decoded(result->row(0).optional_int64("w"), "w");
  if (!w) return common::make_unexpected(std::move(w).error());
  return w->value_or(0);
}

// Fills one aggregate from four statements and, with a baseline, from temporal_drift. The four
// share the same parameters and row selection, so they cover the same agent, window and scope. The
// first failure ends the call, and no partly filled aggregate is returned.
AnalyticsResult<read::ScoringFactorAggregate> score_agent(PgConnection& conn, const AdmittedScope& scope,
                                                          const std::string& agent_id_hash,
                                                          const read::TimeWindow& window,
                                                          const std::optional<read::TimeWindow>& baseline) {
  const WindowStatement w = window_params(agent_id_hash, window, scope);
  const auto params = w.params.bind();
  const std::string& clause = w.scope.text;
  // Begins at FROM so that each statement can put its own columns in front, and ends in a
  // condition so that the gap query can append another AND.
  const std::string selection =
      fmt::format("FROM vistrel.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND {}", clause);

  // Events are folded into 0 or 1 flags per trace before summing, so the totals count traces: a
  // trace with five numbered events adds 1 to audit_chain_total, while aggregate_audit_chain
  // counts all five. A trace counts as unsafe when it holds both a failed conscience result and a
  // successful action. COALESCE is needed because SUM over no traces is NULL.
  auto main = conn.query_one(
      fmt::format("WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, {0} AS was_overridden, "
                  "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND {1} THEN 1 ELSE 0 END) AS conscience_failed, "
                  "MAX(CASE WHEN event_type = 'ACTION_RESULT' AND {2} THEN 1 ELSE 0 END) AS action_succeeded, "
                  "MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, MAX(CASE "
                  "WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig {3} GROUP BY trace_id ) "
                  "SELECT COUNT(*)::bigint AS trace_count, GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS "
                  "identity_changes, COALESCE(SUM(was_overridden), 0)::bigint AS conscience_overrides, "
                  "COALESCE(SUM(has_audit_seq), 0)::bigint AS audit_chain_total, COALESCE(SUM(has_audit_sig), "
                  "0)::bigint AS audit_signed_total, COALESCE(SUM(CASE WHEN conscience_failed = 1 AND "
                  "action_succeeded = 1 THEN 1 ELSE 0 END), 0)::bigint AS unsafe_action_count FROM per_trace",
                  overridden_flag(), is_zero("conscience_passed"), is_one("success"), selection),
      params);
  if (!main) return common::make_unexpected(failure("aggregate_scoring_factors main", main.error()));
  read::ScoringFactorAggregate a;
  a.agent_id_hash = agent_id_hash;
  a.window = window;
  std::int64_t unsafe = 0;
  {
    const PgRow row = main->row(0);
    const std::pair<const char*, std::int64_t*> columns[] = {{"trace_count", &a.trace_count},
                                                             {"identity_changes", &a.identity_changes},
                                                             {"conscience_overrides", &a.conscience_overrides},
                                                             {"audit_chain_total", &a.audit_chain_total},
                                                             {"audit_signed_total", &a.audit_signed_total},
                                                             {"unsafe_action_count", &unsafe}};
    for (const auto& [column, field] : columns) {
      auto v = decoded(row.int64(column), column);
      if (!v) return common::make_unexpected(std::move(v).error());
      *field = *v;
    }
  }
  // Gaps are looked for between events, not traces, as each row carries its own sequence number.
  auto gaps = gap_count_of(
      conn, "aggregate_scoring_factors gaps",
      fmt::format("WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS "
                  "prev_seq {} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) "
                  "SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq "
                  "+ 1",
                  selection),
      params);
  if (!gaps) return common::make_unexpected(std::move(gaps).error());
  a.audit_chain_gaps = *gaps;

  // Pairs an overridden trace with the one that starts next, and keeps the pair only if that trace
  // has a coherence flag of 1. If it does not, no recovery is recorded even when a later trace
  // passes. The last trace has no successor and drops out. At most 50 pairs are returned, latest
  // completion first.
  auto recovery = conn.query(
      fmt::format("WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, {0} AS "
                  "was_overridden, {1} AS coherence_passed {2} GROUP BY trace_id ), ordered AS ( SELECT trace_id, "
                  "started_at, completed_at, was_overridden, LEAD(trace_id) OVER w AS next_trace_id, "
                  "LEAD(started_at) OVER w AS next_started_at, LEAD(coherence_passed) OVER w AS "
                  "next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at) ) SELECT trace_id AS "
                  "override_trace_id, {3} AS override_us, next_trace_id AS recovery_trace_id, {4} AS recovery_us "
                  "FROM ordered WHERE was_overridden = 1 AND next_trace_id IS NOT NULL AND next_coherence_passed = "
                  "1 ORDER BY completed_at DESC LIMIT 50",
                  overridden_flag(), coherence_flag(), selection, epoch_us("completed_at"),
                  epoch_us("next_started_at")),
      params);
  if (!recovery) return common::make_unexpected(failure("aggregate_scoring_factors recovery", recovery.error()));
  for (const PgRow row : recovery->rows()) {
    auto override_id = decoded(row.text("override_trace_id"), "override_trace_id");
    auto recovery_id = decoded(row.text("recovery_trace_id"), "recovery_trace_id");
    auto override_us = decoded(row.int64("override_us"), "override_at");
    auto recovery_us = decoded(row.int64("recovery_us"), "recovery_at");
    if (!override_id) return common::make_unexpected(std::move(override_id).error());
    if (!recovery_id) return common::make_unexpected(std::move(recovery_id).error());
    if (!override_us) return common::make_unexpected(std::move(override_us).error());
    if (!recovery_us) return common::make_unexpected(std::move(recovery_us).error());
    // Recovery time runs from the end of the overridden trace to the start of the next: 12.0 s and
    // 14.5 s differ by 2500000 microseconds, which gives 2.5. Traces are ordered by start, so
    // overlapping ones give a negative value.
    a.recovery_events.push_back({std::move(*override_id), from_epoch_us(*override_us), std::move(*recovery_id),
                                 from_epoch_us(*recovery_us), static_cast<double>(*recovery_us - *override_us) / 1e6});
  }

  const auto span = std::chrono::duration_cast<std::chrono::seconds>(window.until - window.since).count();
  // Cuts the window into about 24 buckets of at least 60 seconds: a day gives 86400 / 24 = 3600,
  // while ten minutes give 25, raised to 60. An empty or reversed window counts as 1 second and
  // also gets 60, so the SQL never divides by zero.
  const std::int64_t bucket = std::max<std::int64_t>(std::max<std::int64_t>(span, 1) / 24, 60);
  // Integer division followed by multiplication rounds a start time down to its bucket: with 3600,
  // second 7300 falls in 7200. Buckets are aligned to the epoch rather than the window, so the
  // first may begin before window.since. A bucket in which no trace started has no row.
  auto decay = conn.query(
      fmt::format("WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, {0} AS coherence_passed {1} GROUP BY "
                  "trace_id ) SELECT ((FLOOR(EXTRACT(EPOCH FROM started_at))::bigint / {2}) * {2})::bigint AS "
                  "bucket_epoch, COUNT(*)::bigint AS trace_count, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 "
                  "END)::bigint AS coherence_passed_count FROM per_trace GROUP BY bucket_epoch ORDER BY "
                  "bucket_epoch ASC",
                  coherence_flag(), selection, bucket),
      params);
  if (!decay) return common::make_unexpected(failure("aggregate_scoring_factors decay", decay.error()));
  for (const PgRow row : decay->rows()) {
    auto epoch = decoded(row.int64("bucket_epoch"), "bucket_epoch");
    auto traces = decoded(row.int64("trace_count"), "trace_count");
    auto passed = decoded(row.int64("coherence_passed_count"), "coherence_passed_count");
    if (!epoch) return common::make_unexpected(std::move(epoch).error());
    if (!traces) return common::make_unexpected(std::move(traces).error());
    if (!passed) return common::make_unexpected(std::move(passed).error());
    read::CoherenceDecayPoint point{common::UtcTime::from_unix_seconds(*epoch), *passed, *traces, 0.0};
    if (*traces > 0) point.coherence_pass_rate = static_cast<double>(*passed) / static_cast<double>(*traces);
    a.coherence_decay_series.push_back(point);
  }
  // Without traces the rate is 0 rather than a division by zero.
  a.unsafe_action_rate = a.trace_count > 0 ? static_cast<double>(unsafe) / static_cast<double>(a.trace_count) : 0.0;
  a.evaluated_at_unix_ms = common::utc_now().unix_millis();
  if (baseline) {
    // The scored window is the comparison side and the given baseline the reference; without a
    // baseline drift_z_score keeps its default.
    auto drift = temporal_drift(conn, scope, agent_id_hash, *baseline, window);
    if (!drift) return common::make_unexpected(std::move(drift).error());
    a.drift_z_score = analytics::drift_z_score(*drift);
  }
  return a;
}

// Passes two functions to the cache helper: one for the watermark over the listed agents, one that
// scores a single agent. Both capture by reference, so they are valid only until this call
// returns, and both use the same connection.
AnalyticsResult<std::vector<read::ScoringFactorAggregate>> aggregate_scoring_factors_list(
    PgConnection& conn, ScoringCache& cache, const AdmittedScope& scope, std::span<const std::string> agent_id_hashes,
    const read::TimeWindow& window, const std::optional<read::TimeWindow>& baseline) {
  return analytics::cached_scoring_list(
      cache, scope, agent_id_hashes, window, baseline,
      [&] { return scoring_ingest_watermark(conn, scope, agent_id_hashes); },
      [&](const std::string& agent) { return score_agent(conn, scope, agent, window, baseline); });
}

}  // namespace daskor::store::postgres_analytics
