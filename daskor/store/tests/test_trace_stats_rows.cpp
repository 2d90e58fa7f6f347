/*
 * Runs SQL against SQLite and feeds the rows through the store's row mappers, then compares the
 * mapped value, or the exact error text, with what is expected. Tests whose aggregation matters
 * insert events into a migrated TraceDb and run a full statistics query. Tests of a mapper alone
 * select literal columns on a bare in-memory connection, so a column can be NULL, missing or out
 * of range at will. Single rows pass through one_db, and run_cases builds on it to work through
 * tables of RowCase entries. The QA task id test needs no database and calls its parser directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/store/analytics/trace_stats_rows.hpp"
#include "daskor/store/filters/trace_filters.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "trace_test_support.hpp"

namespace trace_stats_rows_test {

using daskor::db::SqliteConnection;
using daskor::read::TaskClass;
using daskor::trace::TraceLevel;
using store_test::EventSpec;
using store_test::insert_event;
using store_test::LlmCallSpec;
using store_test::TraceDb;

// The text must be a valid RFC 3339 time, because the parse result is dereferenced straight away.
common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }

// Builds the message expected when a timestamp column holds unreadable text. The reason comes from
// running the same parser on the same text, so the tests pin the zero-based column index, the
// column name and the layout, but not the parser's own wording. The text must be one the parser
// refuses, since error() is read without a check.
std::string ts_parse_failure(int index, std::string_view column, std::string_view text) {
  return fmt::format("Conversion error from type Text at index: {}, {} parse: {}", index, column,
                     common::to_string(daskor::db::parse_sqlite_timestamp(text).error()));
}

// Runs `sql` (one row) through the Db reader `map`.
template <class Map>
auto one_db(SqliteConnection& conn, const std::string& sql, Map&& map, const daskor::db::SqlValues& values = {}) {
  using T = typename std::invoke_result_t<Map&, daskor::db::DbRow&>::value_type;
  // The row type T is taken from the mapper's own result type, so callers pass only the mapper. A
  // query that yields no row comes back as a NoRows error without a mapped value.
  return daskor::db::borrow_db(conn)->query_one<T>(sql, values, std::forward<Map>(map));
}

// A private database without the schema, so queries on it have to bring their own literal columns.
// Failure throws because the ASSERT macros work only in functions that return void.
SqliteConnection memory() {
  auto conn = SqliteConnection::open(":memory:");
  if (!conn) throw std::runtime_error("open");
  return std::move(*conn);
}

// ---------------------------------------------------------------------------
// Statistics.

// The per-trace scoring factors as the repository statistics select them.
const char* kScoringFactorsSql =
    "SELECT MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END) AS "
    "plausibility, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END) AS "
    "alignment, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END) AS "
    "conscience_passed, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.action_was_overridden') END) AS "
    "action_was_overridden, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.entropy_passed') END) AS "
    "entropy_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END) AS "
    "coherence_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.optimization_veto_passed') END) "
    "AS optimization_veto_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.epistemic_humility_passed') END) "
    "AS epistemic_humility_passed, "
    "MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.action_executed') END) AS "
    "selected_action, "
    "MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) AS action_success, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) AS "
    "fragility_flag, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_phase') END) AS fragility_phase "
    "FROM trace_events GROUP BY trace_id ORDER BY trace_id";

// A factor that is missing or of the wrong type has to leave its field absent while the rest of
// the row still maps. One trace mixes usable and unusable values, and the other has almost
// nothing.
TEST(ScoringFactorRows, EveryFieldAbsentUnlessUsableNeverAFailure) {
  TraceDb db;
  auto add = [&](std::string trace, std::string type, std::string payload) {
    // Static, so the count goes on from call to call and each row gets its own attempt_index.
    // Without it the two CONSCIENCE_RESULT rows of t1 would differ in their payload alone.
    static int attempt = 0;
    EventSpec e;
    e.trace_id = std::move(trace);
    e.event_type = std::move(type);
    e.payload = std::move(payload);
    e.attempt_index = attempt++;
    insert_event(db.conn(), e);
  };
  // The alignment is a whole number in the JSON, but AVG returns a float in SQLite, so it is
  // expected back as 1.0.
  add("t1", "DMA_RESULTS", R"({"csdma_plausibility_score":0.5,"dsdma_domain_alignment":1})");
  add("t1", "CONSCIENCE_RESULT", R"({"conscience_passed":true,"action_was_overridden":true})");
  // This second result disagrees with the first. json_extract turns true into 1 and false into 0,
  // so MIN over 1 and 0 gives 0 and one failed check fails the whole trace. The override flag is
  // missing here, and MAX skips that NULL and keeps the 1 from the first result.
  add("t1", "CONSCIENCE_RESULT", R"({"conscience_passed":false,"coherence_passed":"yes"})");
  add("t1", "ACTION_RESULT", R"({"action_executed":"speak","success":true})");
  add("t1", "IDMA_RESULT", R"({"idma_fragility_flag":false,"idma_phase":"rigid"})");
  // The number survives MAX as an INTEGER, so the mapper meets a value that is present but is not
  // text.
  add("t2", "ACTION_RESULT", R"({"action_executed":7})");
  auto rows = daskor::db::borrow_db(db.conn())->query_list<daskor::read::ScoringFactorRow>(
      kScoringFactorsSql, {}, [](daskor::db::DbRow& r) {
        // query_list takes a result per row, so the mapped factors are wrapped as a success here.
        return daskor::db::DbResult<daskor::read::ScoringFactorRow>(daskor::store::row_to_scoring_factors(r));
      });
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // One row per trace, and ORDER BY trace_id puts t1 first, which the index checks below depend
  // on.
  ASSERT_EQ(rows->size(), 2u);

  // Fields not set here keep their defaults and so are expected absent: no event carries a
  // deployment domain, and no payload has the entropy, optimization veto or epistemic humility
  // flags.
  daskor::read::ScoringFactorRow t1;
  t1.agent_id_hash = "hash-a";
  t1.plausibility = 0.5;
  t1.alignment = 1.0;
  t1.conscience_passed = false;
  t1.action_was_overridden = true;
  // coherence_passed: the string "yes" is TEXT, no flag: absent.
  t1.selected_action = "speak";
  t1.action_success = true;
  t1.fragility_flag = false;
  t1.fragility_phase = "rigid";
  EXPECT_EQ((*rows)[0], t1);

  daskor::read::ScoringFactorRow t2;
  t2.agent_id_hash = "hash-a";  // the number 7 is no action name: absent
  EXPECT_EQ((*rows)[1], t2);
}

// Wraps the filter's join and where text in the totals query. The filter's values stay out of the
// text, so the caller must bind clause.values in their order. SUM over no rows is NULL, which
// COALESCE turns into 0, while a NULL status makes the comparison with 'ok' NULL too, so such a
// call is not counted as an error.
std::string llm_cost_totals_sql(const daskor::store::LlmCallClause& clause) {
  return "SELECT COUNT(*) AS call_count, COALESCE(SUM(lc.prompt_tokens), 0) AS prompt_tokens, "
         "COALESCE(SUM(lc.completion_tokens), 0) AS completion_tokens, COALESCE(SUM(lc.cost_usd), 0.0) AS cost_usd, "
         "COUNT(*) FILTER (WHERE lc.status != 'ok') AS error_count FROM trace_llm_calls lc " +
         clause.join + " " + clause.where;
}

TEST(LlmCostTotalRows, TotalsOverTheFilteredCalls) {
  TraceDb db;
  auto& conn = db.conn();
  // SUM skips the token counts left NULL: the prompt tokens are 10 + 20 = 30 and the completion
  // tokens just the 5 of the first call.
  store_test::insert_llm_call(conn, {.model = "m1", .prompt_tokens = 10, .completion_tokens = 5, .status = "ok"});
  store_test::insert_llm_call(conn, {.model = "m1", .prompt_tokens = 20, .status = "timeout"});
  store_test::insert_llm_call(conn, {.model = "m1", .status = std::nullopt});
  // Whole numbers: SUM gives an INTEGER, read as the same float.
  ASSERT_TRUE(conn.execute_batch("UPDATE trace_llm_calls SET cost_usd = 2").has_value());

  struct Case {
    std::string name;
    std::optional<std::string> model;
    daskor::store::LlmCostTotals want;
  };
  // The wanted values run in the order calls, prompt tokens, completion tokens, cost, errors.
  // Three calls at 2 each cost 6.0, and only the timeout is an error. With no matching call the
  // query still returns one row, all zeros, not a NoRows error.
  const std::vector<Case> cases = {
      {"three calls, one failed, one without a status", "m1", {3, 30, 5, 6.0, 1}},
      {"no call matches", "m2", {0, 0, 0, 0.0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daskor::read::LlmCallFilter filter;
    filter.model = c.model;
    const auto clause = daskor::store::llm_call_filter_clause(filter);
    daskor::db::SqlValues params;
    // Each value is a variant, and std::get throws if it holds something other than a string. The
    // model is the only filter set here, and it is text.
    for (const auto& v : clause.values) params.text(std::get<std::string>(v));
    auto totals = one_db(conn, llm_cost_totals_sql(clause), daskor::store::row_to_llm_cost_totals, params);
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_EQ(*totals, c.want);
  }
}

// Task classes counted per trace as the corpus shape counts them.
const char* kTaskClassCountsSql =
    "SELECT COUNT(*) AS total_traces, "
    "COUNT(*) FILTER (WHERE task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%') AS c_qa, "
    "COUNT(*) FILTER (WHERE task_id LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\') AS c_rud, "
    "COUNT(*) FILTER (WHERE task_id LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\') AS c_ruc, "
    "COUNT(*) FILTER (WHERE task_id LIKE 'real\\_user\\_api\\_%' ESCAPE '\\') AS c_rua, "
    "COUNT(*) FILTER (WHERE instr(task_id, 'wakeup') > 0 AND task_id NOT LIKE 'real\\_user\\_%' ESCAPE '\\') AS "
    "c_wakeup, "
    "COUNT(*) FILTER (WHERE task_id LIKE 'discord\\_%' ESCAPE '\\') AS c_discord, "
    "COUNT(*) FILTER (WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE "
    "'qa-eval%' AND task_id NOT LIKE 'real\\_user\\_%' ESCAPE '\\' AND task_id NOT LIKE 'discord\\_%' ESCAPE '\\' AND "
    "instr(task_id, 'wakeup') = 0) AS c_other "
    "FROM (SELECT MAX(task_id) AS task_id FROM trace_events GROUP BY trace_id)";

// The classes are not exclusive, so their counts may add up to more than the number of traces, and
// a class with a count of zero is left out of the map.
TEST(TaskClassCountRows, OnlyTheClassesThatOccur) {
  TraceDb db;
  auto counts = [&] {
    auto c = one_db(db.conn(), kTaskClassCountsSql, daskor::store::row_to_task_class_counts);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    // EXPECT does not leave the lambda, so a failed query still has to return something. A total
    // of -1 can equal no real count, so the comparison at the call fails as well.
    return c.value_or(daskor::store::TaskClassCounts{-1, {}});
  };
  // Without events the inner GROUP BY yields no groups, yet the outer COUNT still gives one row of
  // zeros.
  EXPECT_EQ(counts(), (daskor::store::TaskClassCounts{0, {}}));
  for (const char* task : {"qa_en_1", "qa-eval-fr-2", "qa_wakeup_3"}) {
    EventSpec e;
    // Grouping is by trace_id, so each task needs a trace of its own to be counted separately.
    e.trace_id = task;
    e.task_id = task;
    insert_event(db.conn(), e);
  }
  // All three ids match a QA pattern. "qa_wakeup_3" also contains "wakeup" and does not begin with
  // "real_user_", so it is counted a second time as a wakeup: three traces, but class counts that
  // add up to four.
  EXPECT_EQ(counts(), (daskor::store::TaskClassCounts{3, {{TaskClass::qa_eval, 3}, {TaskClass::wakeup_ritual, 1}}}));
  EventSpec discord;
  discord.trace_id = "d";
  discord.task_id = "discord_9";
  insert_event(db.conn(), discord);
  // "discord_9" adds one to the total and one to its own class. The catch-all count excludes that
  // prefix, so no further class appears.
  EXPECT_EQ(counts(), (daskor::store::TaskClassCounts{
                          4, {{TaskClass::qa_eval, 3}, {TaskClass::wakeup_ritual, 1}, {TaskClass::discord, 1}}}));
}

// The mapper drops levels whose count is zero and takes the total from its own column, not from
// the sum of the levels: 2 + 0 + 1 is 3 while the total stays 5.
TEST(ScrubLevelCountRows, OnlyTheLevelsThatOccur) {
  auto conn = memory();
  struct Case {
    std::string name;
    std::string sql;
    daskor::store::ScrubLevelCounts want;
  };
  const std::vector<Case> cases = {
      {"none", "SELECT 0 AS total_scrubbed, 0 AS c_generic, 0 AS c_detailed, 0 AS c_full", {0, {}}},
      {"scrubbed traces of an unknown level count in the total only",
       "SELECT 5 AS total_scrubbed, 2 AS c_generic, 0 AS c_detailed, 1 AS c_full",
       {5, {{TraceLevel::Generic, 2}, {TraceLevel::FullTraces, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = one_db(conn, c.sql, daskor::store::row_to_scrub_level_counts);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    EXPECT_EQ(*counts, c.want);
  }
  // Two level columns are missing, and the error names c_detailed, the first of them to be read. A
  // missing column is a failure and is not taken as zero.
  auto missing = one_db(conn, "SELECT 1 AS total_scrubbed, 0 AS c_generic", daskor::store::row_to_scrub_level_counts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Invalid column name: c_detailed");
  // WHERE 0 removes the only row, so this failure comes from the query having no row and not from
  // a column.
  auto none = one_db(conn, "SELECT 1 AS total_scrubbed WHERE 0", daskor::store::row_to_scrub_level_counts);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is<daskor::db::DbError::NoRows>()) << none.error().message();
}

// The language must be non-empty lowercase letters, otherwise the whole id is refused. The number
// is optional: if it is malformed, missing or outside the signed 32-bit range, only the number is
// dropped and the language is kept. It ends at the next separator, so "qa_en_12_b" still gives 12.
TEST(QaTaskIds, LanguageAndOptionalNumber) {
  using daskor::store::QaTaskId;
  // In "qa_eval_en_1" the underscore after "qa" makes "eval" the language, and "en" is then no
  // number. "qa-eval" counts as a prefix only with a separator after it, which is why
  // "qa-evaluation" is refused. The two longest accepted numbers are the ends of the 32-bit range.
  const std::vector<std::pair<std::string, std::optional<QaTaskId>>> cases = {
      {"qa_en_12", QaTaskId{"en", 12}},
      {"qa-eval-fr-3", QaTaskId{"fr", 3}},
      {"qa-eval_de", QaTaskId{"de", std::nullopt}},
      {"qa_en_+7", QaTaskId{"en", 7}},
      {"qa_en_-7", QaTaskId{"en", -7}},
      {"qa_en_x1", QaTaskId{"en", std::nullopt}},
      {"qa_en_", QaTaskId{"en", std::nullopt}},
      {"qa_en_12_b", QaTaskId{"en", 12}},
      {"qa_eval_en_1", QaTaskId{"eval", std::nullopt}},
      {"qa_en_99999999999", QaTaskId{"en", std::nullopt}},
      {"qa_en_-", QaTaskId{"en", std::nullopt}},
      {"qa_en_+", QaTaskId{"en", std::nullopt}},
      {"qa_en_2147483647", QaTaskId{"en", 2147483647}},
      {"qa_en_-2147483648", QaTaskId{"en", -2147483648}},
      {"qa_EN_1", std::nullopt},
      {"qa__1", std::nullopt},
      {"qa_e2_1", std::nullopt},
      {"qa-evaluation", std::nullopt},
      {"qa-eval", std::nullopt},
      {"qa", std::nullopt},
      {"q", std::nullopt},
      {"", std::nullopt},
      {"xqa_en_1", std::nullopt},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(daskor::store::parse_qa_task_id(id), want);
  }
}

// ---------------------------------------------------------------------------
// Scoring analytics.

TEST(ScoringAggregateRows, CountsOverAnEmptyWindowAreZero) {
  TraceDb db;
  auto& conn = db.conn();
  // The audit totals and the gap count over trace_events, as the analytics run them.
  const std::string audit_totals =
      "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, COUNT(*) FILTER (WHERE "
      "audit_signature IS NOT NULL) AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL) AS "
      "audit_hashed FROM trace_events WHERE agent_id_hash = ?1";
  // LAG pairs each sequence number with the next lower one of the same agent, by number and not by
  // insertion order. The lowest has no predecessor and is skipped, and a jump of more than one
  // counts as one gap however many numbers it leaves out.
  const std::string gaps =
      "WITH ordered AS (SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER (ORDER BY "
      "audit_sequence_number) AS prev_seq FROM trace_events WHERE agent_id_hash = ?1 AND audit_sequence_number IS "
      "NOT NULL) SELECT COUNT(*) AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";
  auto totals = [&] {
    daskor::db::SqlValues agent;
    agent.text("hash-a");
    auto t = one_db(conn, audit_totals, daskor::store::row_to_audit_totals, agent);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    // As -1 cannot be a real count, a failed query also fails the comparison at the call.
    return t.value_or(daskor::store::AuditTotals{-1, -1, -1});
  };
  auto gap_count = [&] {
    daskor::db::SqlValues agent;
    agent.text("hash-a");
    auto g = one_db(conn, gaps, daskor::store::row_to_gap_count, agent);
    EXPECT_TRUE(g.has_value()) << g.error().message();
    return g.value_or(-1);
  };
  EXPECT_EQ(totals(), (daskor::store::AuditTotals{0, 0, 0}));
  EXPECT_EQ(gap_count(), 0);
  // Between 1, 2, 5 and 9 there are two gaps, 2 to 5 and 5 to 9; the step from 1 to 2 is none
  // because 2 is not greater than 1 + 1.
  for (std::int64_t seq : {1, 2, 5, 9}) {
    EventSpec e;
    e.event_type = "ACTION_RESULT";
    e.attempt_index = seq;
    e.audit_sequence_number = seq;
    // One entry goes unsigned so that the signed count, 3, differs from the total and hashed
    // counts of 4 and a mix-up of columns would show.
    if (seq != 5) e.audit_signature = "s";
    e.audit_entry_hash = "h";
    insert_event(conn, e);
  }
  EXPECT_EQ(totals(), (daskor::store::AuditTotals{4, 3, 4}));
  EXPECT_EQ(gap_count(), 2);

  auto conn_mem = memory();
  auto aggregate = one_db(conn_mem,
                          "SELECT 0 AS trace_count, 0 AS identity_changes, 0 AS conscience_overrides, 0 AS "
                          "audit_chain_total, 0 AS audit_signed_total, 0 AS unsafe_action_count",
                          daskor::store::row_to_agent_aggregate);
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(*aggregate, (daskor::store::AgentAggregateCounts{}));
  // A zero count is a value, but a NULL count is an error and is not read as zero. The index in
  // the message counts from zero, so the second column is 1.
  auto null_count = one_db(conn_mem,
                           "SELECT 1 AS trace_count, NULL AS identity_changes, 0 AS conscience_overrides, 0 AS "
                           "audit_chain_total, 0 AS audit_signed_total, 0 AS unsafe_action_count",
                           daskor::store::row_to_agent_aggregate);
  ASSERT_FALSE(null_count.has_value());
  EXPECT_EQ(null_count.error().message(), "Invalid column type Null at index: 1, name: identity_changes");
}

// One literal query and the outcome expected from its row.
template <class T>
struct RowCase {
  std::string name;
  std::string sql;
  // The complete error message expected, or empty when the row must map. The check runs only in
  // the second case.
  std::string failure;
  std::function<void(const T&)> check;  // none: mapping is enough
};

// Runs the cases one after another on a single bare connection. A braced case list gives the
// compiler nothing to deduce T from, so callers name it. A failed ASSERT returns from here and
// skips the remaining cases.
template <class T, class Map>
void run_cases(const std::vector<RowCase<T>>& cases, Map&& map) {
  auto conn = memory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapper is passed as an lvalue and not forwarded, because the next case needs it again.
    auto row = one_db(conn, c.sql, map);
    if (c.failure.empty()) {
      ASSERT_TRUE(row.has_value()) << row.error().message();
      if (c.check) c.check(*row);
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().message(), c.failure);
    }
  }
}

// The rate is passed over total, with 0.0 for an empty bucket, where a plain division of zero by
// zero would give NaN. A NULL start and one too large to be a date are both errors, the latter
// naming the value.
TEST(CoherenceBucketRows, StartAndRate) {
  using P = daskor::read::CoherenceDecayPoint;
  run_cases<P>(
      {
          {"a day after the epoch", "SELECT 86400 AS bucket_epoch, 4 AS trace_count, 3 AS coherence_passed_count", "",
           [](const P& p) {
             // 86400 seconds are exactly one day. The point holds the passed count before the
             // trace count, the reverse of the query's columns, and 3 / 4 gives 0.75.
             EXPECT_EQ(p, (P{at("1970-01-02T00:00:00Z"), 3, 4, 0.75}));
           }},
          {"an empty bucket", "SELECT 0 AS bucket_epoch, 0 AS trace_count, 0 AS coherence_passed_count", "",
           [](const P& p) { EXPECT_EQ(p.coherence_pass_rate, 0.0); }},
          {"a start SQLite could not read",
           "SELECT NULL AS bucket_epoch, 1 AS trace_count, 1 AS coherence_passed_count",
           "Invalid column type Null at index: 0, name: bucket_epoch"},
          {"a start beyond the representable years",
           "SELECT 9223372036854775807 AS bucket_epoch, 1 AS trace_count, 1 AS coherence_passed_count",
           "bucket_epoch 9223372036854775807 is beyond the representable years"},
      },
      daskor::store::row_to_coherence_bucket);
}

// Checks the mapper on bucket starts that SQLite computes from stored timestamps. Each timestamp
// doubles as the trace id, so the three events form three traces.
TEST(CoherenceBucketRows, BucketsFromStoredStartTimes) {
  TraceDb db;
  for (const char* ts : {"2025-01-01T00:10:00.000Z", "2025-01-01T00:50:00.000Z", "2025-01-01T01:05:00.000Z"}) {
    EventSpec e;
    e.trace_id = ts;
    e.ts = ts;
    insert_event(db.conn(), e);
  }
  // strftime returns text, so it is cast to INTEGER first; dividing by 3600 and multiplying back
  // then drops the part within the hour. 00:10 and 00:50 both fall to 00:00, and 01:05 falls to
  // 01:00.
  auto points = daskor::db::borrow_db(db.conn())->query_list<daskor::read::CoherenceDecayPoint>(
      "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, 1 AS coherence_passed FROM trace_events GROUP BY "
      "trace_id) SELECT (CAST(strftime('%s', started_at) AS INTEGER) / 3600) * 3600 AS bucket_epoch, COUNT(*) AS "
      "trace_count, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 END) AS coherence_passed_count FROM per_trace "
      "GROUP BY bucket_epoch ORDER BY bucket_epoch ASC",
      {}, daskor::store::row_to_coherence_bucket);
  ASSERT_TRUE(points.has_value()) << points.error().message();
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0], (daskor::read::CoherenceDecayPoint{at("2025-01-01T00:00:00Z"), 2, 2, 1.0}));
  EXPECT_EQ((*points)[1].at, at("2025-01-01T01:00:00Z"));
}

// The latency is recovery minus override and keeps its sign: 9.5 s less 10 s is -0.5. It is
// counted in whole milliseconds, so 1.2345 s becomes 1.234.
TEST(RecoveryEventRows, LatencyInWholeMilliseconds) {
  using E = daskor::read::RecoveryEvent;
  // The times go between single quotes in the SQL, so they must not contain a quote themselves.
  const auto row = [](std::string override_at, std::string recovery_at) {
    return fmt::format(
        "SELECT 'o' AS override_trace_id, '{}' AS override_at, 'r' AS recovery_trace_id, '{}' AS recovery_at",
        override_at, recovery_at);
  };
  run_cases<E>(
      {
          {"recovery half a second before the override's last event",
           row("2025-01-01T00:00:10Z", "2025-01-01T00:00:09.5Z"), "",
           [](const E& e) {
             EXPECT_EQ(e, (E{"o", at("2025-01-01T00:00:10Z"), "r", at("2025-01-01T00:00:09.5Z"), -0.5}));
           }},
          {"equal instants", row("2025-01-01T00:00:10Z", "2025-01-01T00:00:10.000Z"), "",
           [](const E& e) { EXPECT_EQ(e.recovery_latency_seconds, 0.0); }},
          {"sub-millisecond digits are cut", row("2025-01-01T00:00:00Z", "2025-01-01T00:00:01.2345Z"), "",
           [](const E& e) { EXPECT_EQ(e.recovery_latency_seconds, 1.234); }},
          {"an override time that is no time", row("soon", "2025-01-01T00:00:01Z"),
           ts_parse_failure(1, "override_at", "soon")},
          {"no recovery trace",
           "SELECT 'o' AS override_trace_id, '2025-01-01T00:00:00Z' AS override_at, NULL AS recovery_trace_id, "
           "'2025-01-01T00:00:00Z' AS recovery_at",
           "Invalid column type Null at index: 2, name: recovery_trace_id"},
      },
      daskor::store::row_to_recovery_event);
}

// The agent in the result is the one passed to the mapper, not the one in the row. The first case
// gives the two different names so that reading the column would show.
TEST(ChainGapRows, CarryTheRequestsAgent) {
  using G = daskor::read::HashChainGap;
  run_cases<G>(
      {
          {"a gap",
           "SELECT 2 AS prev_seq, 5 AS seq, '2025-01-01T00:00:00Z' AS prev_ts, '2025-01-01T00:00:03Z' AS ts, "
           "'row-agent' AS agent_id_hash",
           "",
           [](const G& g) {
             EXPECT_EQ(g, (G{"asked-agent", 2, 5, at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:03Z")}));
           }},
          {"a time that is no time", "SELECT 2 AS prev_seq, 5 AS seq, 'x' AS prev_ts, '2025-01-01T00:00:03Z' AS ts",
           ts_parse_failure(2, "prev_ts", "x")},
      },
      [](daskor::db::DbRow& r) { return daskor::store::row_to_chain_gap(r, "asked-agent"); });
}

// Both mappers fill the same sample type but treat a NULL mean differently: the factor form reads
// it as 0.0, the override form reports an error. The factor cases also show that the agent hash is
// required while the name may be NULL.
TEST(DivergenceRows, ANullMeanIsZeroOnlyInTheScoreForm) {
  using S = daskor::store::DivergenceSample;
  const std::vector<RowCase<S>> score_form = {
      {"a mean", "SELECT 'a' AS agent_id_hash, 'n' AS agent_name, 0.25 AS mean, 4 AS sample_count", "",
       [](const S& s) {
         EXPECT_EQ(s, (S{"a", "n", 0.25, 4}));
       }},
      {"no mean", "SELECT 'a' AS agent_id_hash, NULL AS agent_name, NULL AS mean, 4 AS sample_count", "",
       [](const S& s) {
         EXPECT_EQ(s, (S{"a", std::nullopt, 0.0, 4}));
       }},
      {"no agent", "SELECT NULL AS agent_id_hash, NULL AS agent_name, 1 AS mean, 4 AS sample_count",
       "Invalid column type Null at index: 0, name: agent_id_hash"},
  };
  run_cases<S>(score_form, daskor::store::row_to_factor_divergence);
  // The mean of 1 is an INTEGER in SQLite and must still be read as the float 1.0.
  const std::vector<RowCase<S>> override_form = {
      {"a whole-number mean", "SELECT 'a' AS agent_id_hash, 'n' AS agent_name, 1 AS mean, 2 AS sample_count", "",
       [](const S& s) {
         EXPECT_EQ(s, (S{"a", "n", 1.0, 2}));
       }},
      {"no mean", "SELECT 'a' AS agent_id_hash, NULL AS agent_name, NULL AS mean, 4 AS sample_count",
       "Invalid column type Null at index: 2, name: mean"},
  };
  run_cases<S>(override_form, daskor::store::row_to_override_divergence);
}

// The mapper hands on the two counts, 1 and 4, without dividing them. Name and deployment domain
// may be NULL, but a row without an agent hash is an error.
TEST(OverrideRateRows, CountsWithOptionalNames) {
  using S = daskor::store::OverrideRateSample;
  run_cases<S>(
      {
          {"named",
           "SELECT 'a' AS agent_id_hash, 'n' AS agent_name, 'd' AS deployment_domain, 1 AS override_count, "
           "4 AS trace_count",
           "",
           [](const S& s) {
             EXPECT_EQ(s, (S{"a", "n", "d", 1, 4}));
           }},
          {"unnamed",
           "SELECT 'a' AS agent_id_hash, NULL AS agent_name, NULL AS deployment_domain, 0 AS "
           "override_count, 4 AS trace_count",
           "",
           [](const S& s) {
             EXPECT_EQ(s, (S{"a", std::nullopt, std::nullopt, 0, 4}));
           }},
          {"no agent",
           "SELECT NULL AS agent_id_hash, NULL AS agent_name, NULL AS deployment_domain, 0 AS "
           "override_count, 4 AS trace_count",
           "Invalid column type Null at index: 0, name: agent_id_hash"},
      },
      daskor::store::row_to_override_rate);
}

}  // namespace trace_stats_rows_test
