// The LLM-cost roll-up and the SQLite scoring reads answer from fewer, index-
// covered passes than the statements they replaced. These tests keep the
// replaced statements as the reference and compare both over a seeded corpus
// full of the awkward cases: NULL keys, models named "<unknown>", missing and
// wrongly typed payload members, calls with no calling event, rows outside
// the caller's scope and outside the window.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "daskor/store/analytics/trace_statistics.hpp"
#include "daskor/store/analytics/trace_stats_rows.hpp"
#include "daskor/store/filters/trace_filters.hpp"
#include "filter_params_support.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_connection.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "trace_test_support.hpp"

namespace analytics_rewrites_test {

using daskor::db::SqlDialect;
using daskor::db::SqliteRow;
using daskor::read::LlmCallFilter;
using daskor::read::LlmCostAggregate;
using daskor::read::TimeWindow;
using daskor::store::AdmittedScope;

// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 text in UTC,
// as the window constants below do.
common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }

// Trace k starts 17 * k minutes after midnight and its six events are a minute apart. Trace 79
// therefore ends at 79 * 17 + 5 = 1348 minutes, 22:28, and every event falls within the first day.
constexpr int kEvents = 480;  // 80 traces of six events
// Calls are five minutes apart, so the last one, i = 359, comes 1795 minutes in, at 05:55 on the
// second day. Calls from i = 288 on lie past the end of kDay, which gives the window filters
// something to leave out.
constexpr int kCalls = 360;

// Event n of the corpus over n; `minutes` turns a count of minutes after
// 2025-01-01 into the dialect's timestamp.
std::string events_select(SqlDialect d) {
  // As a worked row, n = 20 is the third event of trace 3: an IDMA_RESULT at 3 * 17 + 2 = 53
  // minutes, 00:53, for agent ag-0 named name-0, in domain legal and scope federation, with audit
  // sequence number 20 and no signature.
  const bool pg = d == SqlDialect::postgres;
  // SQLite holds the time as fixed-width text, such as 2025-01-01T00:53:00.000Z, so comparing text
  // also compares time. The arithmetic sits in parentheses because || binds tighter than *, / and
  // % in SQLite.
  const std::string ts = pg ? "TIMESTAMPTZ '2025-01-01 00:00:00+00' + ((n / 6) * 17 + n % 6) * INTERVAL '1 minute'"
                            : "strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || ((n / 6) * 17 + n % 6) || "
                              "' minutes')";
  // k is the trace number: payload variety follows it.
  const std::string payload =
      "CASE n % 6 "
      "WHEN 1 THEN CASE (n / 6) % 5 WHEN 0 THEN '{}' WHEN 1 THEN '{\"csdma_plausibility_score\":null}' ELSE "
      "'{\"csdma_plausibility_score\":' || (((n / 6) * 7) % 10) || '.5,\"dsdma_domain_alignment\":' || ((n / 6) % 4) "
      "|| '}' END "
      "WHEN 2 THEN CASE (n / 6) % 4 WHEN 0 THEN '{\"idma_k_eff\":' || ((n / 6) % 13) || '}' WHEN 1 THEN "
      "'{\"idma_correlation_risk\":0.' || ((n / 6) % 9) || '}' ELSE "
      "'{\"idma_k_eff\":2,\"idma_correlation_risk\":0.25}' "
      "END "
      "WHEN 3 THEN CASE (n / 6) % 6 "
      "WHEN 0 THEN '{\"action_was_overridden\":true,\"coherence_passed\":true,\"conscience_passed\":false}' "
      "WHEN 1 THEN '{\"action_was_overridden\":false,\"coherence_passed\":false,\"conscience_passed\":true}' "
      "WHEN 2 THEN '{\"action_was_overridden\":1,\"coherence_passed\":1}' "
      "WHEN 3 THEN '{\"action_was_overridden\":\"yes\",\"coherence_passed\":\"true\"}' "
      "WHEN 4 THEN '{}' "
      "ELSE '{\"action_was_overridden\":true,\"coherence_passed\":false,\"conscience_passed\":0}' END "
      "WHEN 4 THEN CASE (n / 6) % 3 WHEN 0 THEN '{\"success\":true}' WHEN 1 THEN '{\"success\":false}' ELSE '{}' END "
      "ELSE '{}' END";
  // The payload goes in as an argument, not as part of the format string, so fmt doesn't read its
  // JSON braces as placeholders. Names, hashes and audit numbers turn NULL on different divisors
  // (11, 29 and 7), so the gaps fall on different events and a trace can be partly without an
  // agent. Every fifth trace is scoped self to key-1. The parentheses around the payload let the
  // PostgreSQL cast apply to the whole CASE.
  return fmt::format(
      "SELECT 'tr-' || (n / 6), 'tr-' || (n / 6), CASE n % 6 WHEN 0 THEN 'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS' "
      "WHEN 2 THEN 'IDMA_RESULT' WHEN 3 THEN 'CONSCIENCE_RESULT' WHEN 4 THEN 'ACTION_RESULT' ELSE 'LLM_CALL' END, {0}, "
      "CASE WHEN n % 11 = 0 THEN NULL ELSE 'name-' || ((n / 6) % 3) || CASE WHEN n % 23 = 0 THEN '-renamed' ELSE '' "
      "END END, CASE WHEN n % 29 = 0 THEN NULL ELSE 'ag-' || ((n / 6) % 3) END, 'generic', ({1}){2}, CASE WHEN n % 7 "
      "= 0 THEN NULL ELSE n + n / 50 END, CASE WHEN n % 3 = 0 THEN 'sig' END, CASE (n / 6) % 4 WHEN 0 THEN NULL WHEN 1 "
      "THEN 'medical' ELSE 'legal' END, CASE WHEN (n / 6) % 5 = 0 THEN 'self' ELSE 'federation' END, CASE WHEN (n / 6) "
      "% 5 = 0 THEN 'key-1' END",
      ts, payload, pg ? "::jsonb" : "");
}
// Must keep the order of the expressions in events_select, since INSERT ... SELECT matches by
// position. event_id isn't listed, so the database assigns it; the calls count on those ids
// following n from 1.
constexpr const char* kEventColumns =
    "trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, payload, audit_sequence_number, "
    "audit_signature, deployment_domain, cohort_scope, cohort_target_id";

// Call i: its calling event id runs past the stored events and is sometimes
// NULL, its trace id sometimes names no trace; times run over 30 hours.
std::string calls_select(SqlDialect d) {
  // Call i points at event id i + 1, which is event n = i when ids start at 1, and names that
  // event's trace, i / 6. If events were inserted in another order, or into a table that already
  // held rows, the join on both trace and event id would lose its matches.
  const bool pg = d == SqlDialect::postgres;
  const std::string ts = pg ? "TIMESTAMPTZ '2025-01-01 00:00:00+00' + (i * 5) * INTERVAL '1 minute'"
                            : "strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || (i * 5) || ' minutes')";
  // Call 7, for example, belongs to tr-1 with parent event 8, at 00:35, model m-1, 7 prompt and 7
  // completion tokens, a NULL cost and status timeout. Both a NULL model and a literal '<unknown>'
  // occur, so a roll-up has to merge them under one key. Multiples of 19 name the trace tr-x and
  // multiples of 17 have no parent, so neither finds a calling event.
  return fmt::format(
      "SELECT CASE WHEN i % 19 = 0 THEN 'tr-x' ELSE 'tr-' || ((i % 500) / 6) END, 'tr-' || ((i % 500) / 6), CASE "
      "WHEN i % 17 = 0 THEN NULL ELSE (i % 500) + 1 END, {}, CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN '<unknown>' ELSE "
      "'m-' || (i % 3) END, CASE WHEN i % 4 = 0 THEN NULL ELSE i END, CASE WHEN i % 6 = 0 THEN NULL ELSE i % 10 END, "
      "CASE WHEN i % 7 = 0 THEN NULL ELSE (i % 11) * 0.0125 END, CASE i % 5 WHEN 0 THEN NULL WHEN 2 THEN 'timeout' "
      "ELSE 'ok' END",
      ts);
}
// Matched by position with the expressions in calls_select, so change the two together.
constexpr const char* kCallColumns =
    "trace_id, thought_id, parent_event_id, ts, model, prompt_tokens, completion_tokens, cost_usd, status";

// The statements below treat a window as half-open: since is included, until is not. A row at
// exactly midnight of the second day is outside.
const TimeWindow kDay{at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")};
// Morning and evening meet at noon without overlapping, and no trace spans the boundary: trace 42
// runs from minute 714 to 719, and trace 43 starts at 731.
const TimeWindow kMorning{at("2025-01-01T00:00:00Z"), at("2025-01-01T12:00:00Z")};
const TimeWindow kEvening{at("2025-01-01T12:00:00Z"), at("2025-01-02T00:00:00Z")};

// The key id equals the cohort_target_id that events_select gives to every fifth trace, so this
// scope and the unauthenticated one can be told apart by those rows.
AdmittedScope key_one() {
  AdmittedScope s;
  s.authenticated = true;
  s.key_id = "key-1";
  return s;
}

std::vector<LlmCallFilter> cost_filters() {
  // Filter 0 stays empty, so the roll-up is also tried with neither window nor condition. Filter 3
  // sets a domain without a window, which tests a condition on the joined event alone.
  std::vector<LlmCallFilter> filters(4);
  filters[1].time_window = kDay;
  filters[2].time_window = kDay;
  filters[2].model = "m-1";
  filters[3].deployment_domain = "legal";
  return filters;
}

// The roll-ups as four statements, one per figure, as they stood.
struct ReferenceStatements {
  // The return statement of reference_statements fills these by position, so their order matters.
  std::string by_model, by_agent, by_domain, totals;
};
ReferenceStatements reference_statements(SqlDialect d, const LlmCallFilter& filter, const AdmittedScope& scope,
                                         std::vector<daskor::store::FilterValue>& values) {
  // values is an output: whatever it held is replaced by the filter's values followed by the
  // scope's. One list serves all four statements, because they share the same FROM and WHERE text.
  auto clause = daskor::store::llm_call_filter_clause(filter);
  // The second argument is the number of values already bound, so the scope's placeholders are
  // numbered after the filter's. Values must be appended in that same order or they would bind to
  // the wrong conditions.
  const auto p = scope.predicate(d, clause.values.size());
  // A non-empty clause brings its own WHERE and an empty one has none, so the keyword is supplied
  // only in the first case. Either way the scope predicate is applied.
  const std::string where =
      clause.where.empty() ? fmt::format("WHERE {}", p.text) : fmt::format("{} AND {}", clause.where, p.text);
  values = clause.values;
  for (const auto& v : p.values) values.emplace_back(v);
  const bool pg = d == SqlDialect::postgres;
  // An inner join, so a call with a NULL parent or an unmatched trace id counts in none of the
  // four figures, totals included.
  const std::string join = fmt::format("JOIN {} e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id",
                                       pg ? "vistrel.trace_events" : "trace_events");
  // The filter's portable placeholders in SQLite's own text.
  const std::string from = fmt::format("FROM {} lc {} {}", pg ? "vistrel.trace_llm_calls" : "trace_llm_calls", join,
                                       pg ? where : daskor::db::sqlite_statement_text(where));
  // PostgreSQL widens SUM over bigint to numeric; the cast brings counts and sums back to a type
  // that int64 can read.
  const std::string big = pg ? "::bigint" : "";
  // The SQLite fallback is 0.0 rather than 0 so that a group with only NULL costs still yields a
  // REAL, which is how the column is read.
  const std::string cost = pg ? "COALESCE(SUM(lc.cost_usd), 0)::float8" : "COALESCE(SUM(lc.cost_usd), 0.0)";
  const std::string sums = fmt::format(
      "COUNT(*){0} AS call_count, COALESCE(SUM(lc.prompt_tokens), 0){0} AS prompt_tokens, "
      "COALESCE(SUM(lc.completion_tokens), 0){0} AS completion_tokens, {1} AS cost_usd",
      big, cost);
  // A NULL status isn't an error: NULL != 'ok' is NULL, and FILTER keeps only rows where the
  // condition is true. In the corpus just the timeout calls count.
  const std::string errors = fmt::format("COUNT(*) FILTER (WHERE lc.status != 'ok'){} AS error_count", big);
  // by_model and by_domain fold NULL into '<unknown>' before grouping, so their key is never NULL.
  // by_agent leaves the NULL group in for the reader to drop, and MAX takes the greatest name in
  // text order. The totals statement has no GROUP BY, so it returns one row even when nothing
  // matches.
  return {
      fmt::format("SELECT COALESCE(lc.model, '<unknown>') AS k, {}, {} {} GROUP BY k", sums, errors, from),
      fmt::format("SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, {} {} GROUP BY k", sums, from),
      fmt::format("SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*){} AS call_count, {} AS cost_usd "
                  "{} GROUP BY k",
                  big, cost, from),
      fmt::format("SELECT {}, {} {}", sums, errors, from),
  };
}

// Integer figures equal, costs equal up to the order of addition.
void expect_same(const LlmCostAggregate& got, const LlmCostAggregate& want, const std::string& what) {
  // The ASSERTs here leave only this function, not the calling test, so the caller goes on to its
  // next filter. The trace label says which combination failed.
  SCOPED_TRACE(what);
  // The tolerance is relative above 1 and absolute below it: 1e-9 for a cost of 0.5, 2e-7 for a
  // cost of 200. Floating-point sums depend on the order of addition, which differs between one
  // pass and several.
  auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
  // Equal sizes, together with finding each expected key in the result, prove that the key sets
  // are the same. The size check alone would miss a swapped key, and the loop alone would miss an
  // extra one.
  ASSERT_EQ(got.by_model.size(), want.by_model.size());
  for (const auto& [k, w] : want.by_model) {
    ASSERT_TRUE(got.by_model.count(k)) << k;
    const auto& g = got.by_model.at(k);
    EXPECT_EQ(g.model, w.model);
    EXPECT_EQ(g.call_count, w.call_count) << k;
    EXPECT_EQ(g.prompt_tokens, w.prompt_tokens) << k;
    EXPECT_EQ(g.completion_tokens, w.completion_tokens) << k;
    EXPECT_EQ(g.error_count, w.error_count) << k;
    EXPECT_TRUE(near(g.cost_usd, w.cost_usd)) << k << ": " << g.cost_usd << " vs " << w.cost_usd;
  }
  ASSERT_EQ(got.by_agent.size(), want.by_agent.size());
  for (const auto& [k, w] : want.by_agent) {
    ASSERT_TRUE(got.by_agent.count(k)) << k;
    const auto& g = got.by_agent.at(k);
    EXPECT_EQ(g.agent_id_hash, w.agent_id_hash);
    EXPECT_EQ(g.agent_name, w.agent_name) << k;
    EXPECT_EQ(g.call_count, w.call_count) << k;
    EXPECT_EQ(g.prompt_tokens, w.prompt_tokens) << k;
    EXPECT_EQ(g.completion_tokens, w.completion_tokens) << k;
    EXPECT_TRUE(near(g.cost_usd, w.cost_usd)) << k;
  }
  ASSERT_EQ(got.by_domain.size(), want.by_domain.size());
  for (const auto& [k, w] : want.by_domain) {
    ASSERT_TRUE(got.by_domain.count(k)) << k;
    EXPECT_EQ(got.by_domain.at(k).deployment_domain, w.deployment_domain);
    EXPECT_EQ(got.by_domain.at(k).call_count, w.call_count) << k;
    EXPECT_TRUE(near(got.by_domain.at(k).cost_usd, w.cost_usd)) << k;
  }
  EXPECT_EQ(got.totals.call_count, want.totals.call_count);
  EXPECT_EQ(got.totals.prompt_tokens, want.totals.prompt_tokens);
  EXPECT_EQ(got.totals.completion_tokens, want.totals.completion_tokens);
  EXPECT_EQ(got.totals.error_count, want.totals.error_count);
  EXPECT_TRUE(near(got.totals.cost_usd, want.totals.cost_usd));
  // The aggregate must also hand back the window it was asked for; the reference copies it
  // straight from the filter.
  EXPECT_EQ(got.time_window, want.time_window);
}

// ---------------------------------------------------------------------------
// SQLite.

class SqliteRewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recursion adds n + 1 while n is below the limit, so a limit of kEvents - 1 gives n = 0
    // to 479, that is 480 rows. Events are generated in ascending n, which the calls' parent ids
    // rely on.
    const std::string sql = fmt::format(
        "WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < {}) INSERT INTO trace_events "
        "({}) {} FROM seq; WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < {}) INSERT "
        "INTO trace_llm_calls ({}) {} FROM seq;",
        kEvents - 1, kEventColumns, events_select(SqlDialect::sqlite), kCalls - 1, kCallColumns,
        calls_select(SqlDialect::sqlite));
    // A fatal failure in SetUp keeps the test body from running, so no test compares figures over
    // a half-filled database.
    ASSERT_TRUE(db_.conn().execute_batch(sql));
  }

  // Returns a result so that query_one can use it directly as a row mapper; the by_model reader
  // calls it too and unwraps the value. The fields are filled by position.
  static daskor::db::SqliteResult<daskor::store::LlmCostTotals> totals_of(const SqliteRow& r) {
    return daskor::store::LlmCostTotals{r.int64("call_count").value(), r.int64("prompt_tokens").value(),
                                        r.int64("completion_tokens").value(), r.real("cost_usd").value(),
                                        r.int64("error_count").value()};
  }

  // Runs the four reference statements with one set of parameters and gathers them into the
  // aggregate that the roll-up returns. The row callbacks write into it through their captures,
  // and the 0 they return is only a placeholder for the list query_list builds.
  LlmCostAggregate reference_costs(const LlmCallFilter& filter, const AdmittedScope& scope) {
    std::vector<daskor::store::FilterValue> values;
    const ReferenceStatements s = reference_statements(SqlDialect::sqlite, filter, scope, values);
    const auto params = filter_params::sqlite(values);
    LlmCostAggregate a;
    a.time_window = filter.time_window;
    auto& conn = db_.conn();
    auto text = [](const SqliteRow& r, const char* c) { return r.optional_text(c).value(); };
    EXPECT_TRUE(conn.query_list(s.by_model, params, [&](const SqliteRow& r) -> daskor::db::SqliteResult<int> {
      auto t = totals_of(r).value();
      // Can be dereferenced without a check because the statement coalesces the model; the domain
      // key below is the same.
      const std::string k = *text(r, "k");
      a.by_model[k] = {k, t.call_count, t.prompt_tokens, t.completion_tokens, t.cost_usd, t.error_count};
      return 0;
    }));
    EXPECT_TRUE(conn.query_list(s.by_agent, params, [&](const SqliteRow& r) -> daskor::db::SqliteResult<int> {
      auto k = text(r, "k");
      // Events without an agent hash form a NULL group, which gets no entry in by_agent, although
      // its calls still count in totals, by_model and by_domain.
      if (!k) return 0;
      a.by_agent[*k] = {*k,
                        text(r, "agent_name"),
                        r.int64("call_count").value(),
                        r.int64("prompt_tokens").value(),
                        r.int64("completion_tokens").value(),
                        r.real("cost_usd").value()};
      return 0;
    }));
    EXPECT_TRUE(conn.query_list(s.by_domain, params, [&](const SqliteRow& r) -> daskor::db::SqliteResult<int> {
      const std::string k = *text(r, "k");
      a.by_domain[k] = {k, r.int64("call_count").value(), r.real("cost_usd").value()};
      return 0;
    }));
    a.totals = conn.query_one(s.totals, params, totals_of).value();
    return a;
  }

  // GoogleTest builds a new fixture for each test, so each gets its own database object and SetUp
  // fills it again.
  store_test::TraceDb db_;
};

TEST_F(SqliteRewrites, LlmCostRollupMatchesTheStatementPerRollup) {
  // Two scopes by four filters gives eight comparisons, each on the same seeded rows.
  for (const auto& scope : {AdmittedScope::unauthenticated(), key_one()}) {
    int i = 0;
    for (const auto& filter : cost_filters()) {
      auto got = daskor::store::statistics::aggregate_llm_costs(*daskor::db::borrow_db(db_.conn()), scope, filter);
      ASSERT_TRUE(got) << got.error().message();
      const auto want = reference_costs(filter, scope);
      // Without this, two empty aggregates would match and the comparison would prove nothing.
      ASSERT_GT(want.totals.call_count, 0);  // the corpus must select something to compare
      expect_same(*got, want, fmt::format("filter {}, authenticated {}", i++, scope.authenticated));
    }
  }
}

// What the scoring and drift statements answered before they read the agent
// index: one agent's figures straight from the table rows.
struct ScoringReference {
  daskor::store::AgentAggregateCounts counts;
  std::vector<daskor::read::RecoveryEvent> recoveries;
  std::vector<daskor::read::CoherenceDecayPoint> decay;
};

// The values as the analytics bind them on SQLite.
daskor::db::SqlValues sqlite_values(const std::vector<daskor::store::FilterValue>& values) {
  // Times are bound in the text form that sqlite_bound_text gives, because the ts column is
  // compared as text. Any other value has to be a string: std::get throws for a different
  // alternative.
  daskor::db::SqlValues out;
  for (const auto& v : values) {
    if (const auto* t = std::get_if<common::UtcTime>(&v))
      out.text(daskor::store::sqlite_bound_text(*t));
    else
      out.text(std::get<std::string>(v));
  }
  return out;
}

TEST_F(SqliteRewrites, ScoringAndDriftMatchTheirTableRowForms) {
  namespace sa = daskor::store::analytics;
  // json_extract turns JSON true into 1, so true and the number 1 both count as overridden. The
  // text "yes" doesn't equal 1, and a missing member gives NULL, so both fall to 0. MAX makes the
  // trace overridden if any of its events is.
  const std::string overridden =
      "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 "
      "ELSE 0 END)";
  for (const auto& scope : {AdmittedScope::unauthenticated(), key_one()}) {
    // Three values come first, the agent and the two window bounds, so the scope's placeholders
    // start after ?3.
    const auto p = scope.predicate(SqlDialect::sqlite, 3);
    for (const std::string agent : {"ag-0", "ag-1", "ag-2"}) {
      // Each half of the day serves once as the measured window and once as the baseline, so a
      // mix-up of the two would show in at least one direction.
      for (const auto& [window, baseline] : {std::pair{kEvening, kMorning}, std::pair{kMorning, kEvening}}) {
        SCOPED_TRACE(fmt::format("{} authenticated {}", agent, scope.authenticated));
        std::vector<daskor::store::FilterValue> values{agent, window.since, window.until};
        for (const auto& v : p.values) values.emplace_back(v);
        const auto params = sqlite_values(values);
        auto& conn = db_.conn();
        auto db = daskor::db::borrow_db(conn);

        // NOT INDEXED makes SQLite read the table itself, so the reference can't take its answer
        // from the index under test. MIN prefers name-0 to name-0-renamed within a trace, and the
        // two-argument MAX keeps identity_changes at 0 when no trace has a name. Trace 6 is
        // unsafe: its conscience failed and its action succeeded. Trace 11 also failed, but its
        // action payload is '{}', so it isn't counted.
        const std::string main_sql = fmt::format(
            "WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, {0} AS was_overridden, MAX(CASE "
            "WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.conscience_passed') = 0 THEN 1 ELSE 0 "
            "END) AS conscience_failed, MAX(CASE WHEN event_type = 'ACTION_RESULT' AND json_extract(payload, "
            "'$.success') = 1 THEN 1 ELSE 0 END) AS action_succeeded, MAX(CASE WHEN audit_sequence_number IS NOT NULL "
            "THEN 1 ELSE 0 END) AS has_audit_seq, MAX(CASE WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS "
            "has_audit_sig FROM trace_events NOT INDEXED WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND {1} "
            "GROUP BY trace_id ) SELECT COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS "
            "identity_changes, COALESCE(SUM(was_overridden), 0) AS conscience_overrides, COALESCE(SUM(has_audit_seq), "
            "0) AS audit_chain_total, COALESCE(SUM(has_audit_sig), 0) AS audit_signed_total, COALESCE(SUM(CASE WHEN "
            "conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count FROM "
            "per_trace",
            overridden, p.text);
        const auto counts =
            db->query_one<daskor::store::AgentAggregateCounts>(main_sql, params, daskor::store::row_to_agent_aggregate);
        ASSERT_TRUE(counts) << counts.error().message();
        // Guards against an empty comparison and also keeps the division for unsafe_action_rate
        // below from dividing by zero.
        ASSERT_GT(counts->trace_count, 0);

        // Pairs an overridden trace with the agent's next trace by start time, if that one passed
        // coherence. Trace 6 ends overridden at 01:47; ag-0's next, trace 9, starts at 02:33 with
        // coherence "true". MIN over 1 and that text is 1, as SQLite sorts numbers before text, so
        // it is a recovery. A missing member is NULL, which MIN ignores, so the other events' 1
        // stands.
        const std::string recovery_sql = fmt::format(
            "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, {0} AS "
            "was_overridden, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
            "'$.coherence_passed') ELSE 1 END) AS coherence_passed FROM trace_events NOT INDEXED WHERE agent_id_hash "
            "= ?1 AND ts >= ?2 AND ts < ?3 AND {1} GROUP BY trace_id ), ordered AS ( SELECT trace_id, started_at, "
            "completed_at, was_overridden, LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS "
            "next_started_at, LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace WINDOW w AS "
            "(ORDER BY started_at) ) SELECT trace_id AS override_trace_id, completed_at AS override_at, next_trace_id "
            "AS recovery_trace_id, next_started_at AS recovery_at FROM ordered WHERE was_overridden = 1 AND "
            "next_trace_id IS NOT NULL AND next_coherence_passed = 1 ORDER BY override_at DESC LIMIT 50",
            overridden, p.text);
        const auto recoveries =
            db->query_list<daskor::read::RecoveryEvent>(recovery_sql, params, daskor::store::row_to_recovery_event);
        ASSERT_TRUE(recoveries);

        // Integer division floors each trace's start to a half-hour bucket: trace 3 starts at
        // 00:51 and lands in the bucket of 00:30. Buckets without a trace produce no row.
        const std::string decay_sql = fmt::format(
            "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MIN(CASE WHEN event_type = "
            "'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') ELSE 1 END) AS coherence_passed "
            "FROM trace_events NOT INDEXED WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND {0} GROUP BY "
            "trace_id ) SELECT (CAST(strftime('%s', started_at) AS INTEGER) / 1800) * 1800 AS bucket_epoch, COUNT(*) "
            "AS trace_count, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 END) AS coherence_passed_count FROM "
            "per_trace GROUP BY bucket_epoch ORDER BY bucket_epoch ASC",
            p.text);
        const auto decay = db->query_list<daskor::read::CoherenceDecayPoint>(decay_sql, params,
                                                                             daskor::store::row_to_coherence_bucket);
        ASSERT_TRUE(decay);

        // A new cache for each round, so the scores have to be computed from the database rather
        // than taken from an earlier scope, agent or window.
        daskor::store::ScoringCache cache;
        const std::vector<std::string> agents{agent};
        auto scored = sa::aggregate_scoring_factors_list(*db, cache, scope, agents, window, baseline);
        ASSERT_TRUE(scored) << scored.error().message();
        // One agent was asked for, so its factors are the first and only entry compared.
        const auto& s = scored->at(0);
        EXPECT_EQ(s.trace_count, counts->trace_count);
        EXPECT_EQ(s.identity_changes, counts->identity_changes);
        EXPECT_EQ(s.conscience_overrides, counts->conscience_overrides);
        EXPECT_EQ(s.audit_chain_total, counts->audit_chain_total);
        EXPECT_EQ(s.audit_signed_total, counts->audit_signed_total);
        EXPECT_DOUBLE_EQ(s.unsafe_action_rate,
                         static_cast<double>(counts->unsafe_action_count) / static_cast<double>(counts->trace_count));
        EXPECT_EQ(s.recovery_events, *recoveries);
        EXPECT_EQ(s.coherence_decay_series, *decay);

        // Drift: each metric's samples of both windows from the table rows.
        std::vector<daskor::store::FilterValue> drift_values{agent, baseline.since, baseline.until, window.since,
                                                             window.until};
        // Five values are bound before the scope's, so its predicate has to be built again with
        // the new offset; p would refer to ?4 and ?5, which are now the window.
        const auto dp = scope.predicate(SqlDialect::sqlite, 5);
        for (const auto& v : dp.values) drift_values.emplace_back(v);
        const auto drift_params = filter_params::sqlite(drift_values);
        std::vector<daskor::read::TemporalDriftRow> want;
        // Each metric is read only from the event type that carries it. The order matters too,
        // since the results are compared index by index below.
        for (const auto& [metric, key, type] :
             {std::tuple{daskor::read::DeviationMetric::csdma_plausibility, "csdma_plausibility_score", "DMA_RESULTS"},
              std::tuple{daskor::read::DeviationMetric::dsdma_domain_alignment, "dsdma_domain_alignment",
                         "DMA_RESULTS"},
              std::tuple{daskor::read::DeviationMetric::idma_k_eff, "idma_k_eff", "IDMA_RESULT"},
              std::tuple{daskor::read::DeviationMetric::idma_correlation_risk, "idma_correlation_risk",
                         "IDMA_RESULT"}}) {
          // win is 0 for the baseline and 1 for the measured window; the WHERE clause admits no
          // other rows, so ELSE 1 is exact. A missing member and a JSON null both extract as NULL
          // and are left out, so they don't pull a mean towards zero.
          const std::string sql = fmt::format(
              "SELECT CASE WHEN ts >= ?2 AND ts < ?3 THEN 0 ELSE 1 END AS win, json_extract(payload, '$.{0}') AS v "
              "FROM trace_events NOT INDEXED WHERE agent_id_hash = ?1 AND event_type = '{1}' AND {2} AND "
              "json_extract(payload, '$.{0}') IS NOT NULL AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))",
              key, type, dp.text);
          std::vector<double> xs[2];
          ASSERT_TRUE(conn.query_list(sql, drift_params, [&](const SqliteRow& r) -> daskor::db::SqliteResult<int> {
            xs[r.int64("win").value()].push_back(r.real("v").value());
            return 0;
          }));
          // A metric needs samples on both sides to be compared, so one with an empty side yields
          // no row and the result is expected to omit it as well.
          if (xs[0].empty() || xs[1].empty()) continue;
          // Computes the sample variance in two passes, dividing by count - 1: 1.5 and 4.5 have
          // mean 3 and squares summing to 4.5, so the variance is 4.5 / 1 = 4.5. A single sample
          // is given 0 instead of 0 / 0. An empty vector never gets here, because of the check
          // above.
          auto stats = [](const std::vector<double>& v) {
            daskor::read::SampleStats st;
            st.count = static_cast<std::int64_t>(v.size());
            double sum = 0, squares = 0;
            for (double x : v) sum += x;
            const double mean = sum / static_cast<double>(v.size());
            for (double x : v) squares += (x - mean) * (x - mean);
            st.mean = mean;
            st.variance = v.size() == 1 ? 0.0 : squares / static_cast<double>(v.size() - 1);
            return st;
          };
          want.push_back(daskor::read::TemporalDriftRow::compare(metric, baseline, window, stats(xs[0]), stats(xs[1])));
        }
        ASSERT_FALSE(want.empty());
        auto got = sa::temporal_drift(*db, scope, agent, baseline, window);
        ASSERT_TRUE(got) << got.error().message();
        // Fatal, because the loop below indexes both lists up to the expected size.
        ASSERT_EQ(got->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*got)[i].deviation_metric, want[i].deviation_metric);
          EXPECT_NEAR((*got)[i].mean_shift, want[i].mean_shift, 1e-9);
          EXPECT_NEAR((*got)[i].variance_ratio, want[i].variance_ratio, 1e-9);
          EXPECT_NEAR((*got)[i].significance, want[i].significance, 1e-9);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// PostgreSQL.

class PostgresRewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body isn't run, so a machine without a PostgreSQL
    // server reports a skip, not a failure, and both optionals stay empty.
    if (!pg_test::server_dsn()) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    db_.emplace(pg_test::Database::migrated());
    conn_.emplace(pg_test::detail::connect_or_throw(db_->dsn()));
    // Events go in before calls, as in the SQLite fixture. generate_series includes its upper
    // bound, hence the - 1: 0 to 479 is 480 events.
    for (const std::string& sql :
         {fmt::format("INSERT INTO vistrel.trace_events ({}) {} FROM generate_series(0, {}) AS n", kEventColumns,
                      events_select(SqlDialect::postgres), kEvents - 1),
          fmt::format("INSERT INTO vistrel.trace_llm_calls ({}) {} FROM generate_series(0, {}) AS i", kCallColumns,
                      calls_select(SqlDialect::postgres), kCalls - 1)}) {
      auto done = conn_->execute_batch(sql);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // The PostgreSQL counterpart of the SQLite reader: same four statements, same rules for the
  // keys, but each result is fetched whole and then walked.
  LlmCostAggregate reference_costs(const LlmCallFilter& filter, const AdmittedScope& scope) {
    std::vector<daskor::store::FilterValue> values;
    const ReferenceStatements s = reference_statements(SqlDialect::postgres, filter, scope, values);
    const auto params = filter_params::postgres(values);
    LlmCostAggregate a;
    a.time_window = filter.time_window;
    using daskor::db::PgColumn;
    auto rows = [&](const std::string& sql) {
      auto r = conn_->query(sql, params);
      // Throws rather than asserts because a fatal gtest assertion can't be used in a function
      // that returns a value; GoogleTest reports the exception as a failure of the test.
      if (!r) throw std::runtime_error(r.error().message());
      return std::move(*r);
    };
    auto totals = [](const daskor::db::PgRow& r) {
      return daskor::read::LlmCostTotals{
          r.int64(PgColumn("call_count")).value(), r.int64(PgColumn("prompt_tokens")).value(),
          r.int64(PgColumn("completion_tokens")).value(), r.float64(PgColumn("cost_usd")).value(),
          r.int64(PgColumn("error_count")).value()};
    };
    // The result is kept in a named variable so that it outlives the loop over its rows.
    auto by_model = rows(s.by_model);
    for (const auto r : by_model.rows()) {
      const auto t = totals(r);
      const std::string k = r.text(PgColumn("k")).value();
      a.by_model[k] = {k, t.call_count, t.prompt_tokens, t.completion_tokens, t.cost_usd, t.error_count};
    }
    // A NULL agent hash has no entry, as the roll-up does it on both sides.
    auto by_agent = rows(s.by_agent);
    for (const auto r : by_agent.rows()) {
      const auto k = r.optional_text(PgColumn("k")).value();
      if (!k) continue;
      a.by_agent[*k] = {*k,
                        r.optional_text(PgColumn("agent_name")).value(),
                        r.int64(PgColumn("call_count")).value(),
                        r.int64(PgColumn("prompt_tokens")).value(),
                        r.int64(PgColumn("completion_tokens")).value(),
                        r.float64(PgColumn("cost_usd")).value()};
    }
    auto by_domain = rows(s.by_domain);
    for (const auto r : by_domain.rows()) {
      const std::string k = r.text(PgColumn("k")).value();
      a.by_domain[k] = {k, r.int64(PgColumn("call_count")).value(), r.float64(PgColumn("cost_usd")).value()};
    }
    auto t = rows(s.totals);
    // Row 0 exists even when no call matches, since an aggregate without GROUP BY returns one row.
    a.totals = totals(t.row(0));
    return a;
  }

  // Members are destroyed in reverse order, so the connection goes before the database object it
  // was opened from. Keep db_ declared first.
  std::optional<pg_test::Database> db_;
  std::optional<daskor::db::PgConnection> conn_;
};

TEST_F(PostgresRewrites, LlmCostRollupMatchesTheStatementPerRollup) {
  // The same eight combinations as on SQLite, so a difference between the dialects shows up under
  // the same label.
  for (const auto& scope : {AdmittedScope::unauthenticated(), key_one()}) {
    int i = 0;
    for (const auto& filter : cost_filters()) {
      auto got = daskor::store::statistics::aggregate_llm_costs(*daskor::db::borrow_db(*conn_), scope, filter);
      ASSERT_TRUE(got) << got.error().message();
      const auto want = reference_costs(filter, scope);
      // An empty selection would make the comparison below pass without testing anything.
      ASSERT_GT(want.totals.call_count, 0);
      expect_same(*got, want, fmt::format("filter {}, authenticated {}", i++, scope.authenticated));
    }
  }
}

}  // namespace analytics_rewrites_test
