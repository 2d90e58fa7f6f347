/*
 * Checks the trace analytics reads against hand-computed figures, running the same typed tests
 * over a SQLite file and a PostgreSQL database. Each backend is wrapped in a side class that
 * inserts events, forwards the analytics calls to its own connection and can show the plan of a
 * divergence statement. The fixture builds a new side for each test, so a test adds its events
 * first and then asks for results over a fixed day. Queries go through an admitted scope, and the
 * scoring list also takes a cache that the test owns. The last two tests need no database: they
 * drive the bounded cache with a hand-moved clock and compare cache keys.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/store/analytics/analytics_cache.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "pg_test_support.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "trace_test_support.hpp"

namespace analytics_test {

using daskor::read::DeviationMetric;
using daskor::read::TimeWindow;
using daskor::read::TraceFilter;
using daskor::store::AdmittedScope;
using daskor::store::ScoringCache;
using store_test::EventSpec;
using store_test::insert_event;
using store_test::TraceDb;

// Dereferences the parse result without looking at it, so the text has to be a well-formed RFC
// 3339 time. The callers pass literals.
common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }

// The window most tests query. An event at minute 0 falls inside it, which the recovery test
// relies on for its first trace.
const TimeWindow kDay{at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")};
const AdmittedScope kPublic = AdmittedScope::unauthenticated();

// Minute 75 gives 2025-01-01T01:15:00.000Z. Minutes from 0 to 1439 stay within the day; 1440 would
// print hour 24. This is the text form SQLite events carry, and the PostgreSQL side parses it back
// into a timestamp.
std::string ts_at_minute(int minute) { return fmt::format("2025-01-01T{:02}:{:02}:00.000Z", minute / 60, minute % 60); }

// Defines a member that passes its arguments on to the free function of the same name, with the
// side's own db() put in front. The return type is deduced, so the macro needs no knowledge of the
// result types.
#define FORWARD(ns, name)                         \
  template <class... A>                           \
  auto name(A&&... a) {                           \
    return ns::name(db(), std::forward<A>(a)...); \
  }
// Both sides expand the same list, which is what lets a typed test call an operation without
// knowing the backend. An operation added here becomes available on both at once.
#define FORWARD_ALL(ns)                  \
  FORWARD(ns, count_overrides)           \
  FORWARD(ns, count_identity_changes)    \
  FORWARD(ns, aggregate_audit_chain)     \
  FORWARD(ns, hash_chain_gaps)           \
  FORWARD(ns, temporal_drift)            \
  FORWARD(ns, cross_agent_divergence)    \
  FORWARD(ns, conscience_override_rates) \
  FORWARD(ns, aggregate_scoring_factors_list)

// The same operations over a fresh SQLite file.
class SqliteSide {
 public:
  // A compile-time constant, because the fixture and the index test branch on it with if
  // constexpr.
  static constexpr bool kPostgres = false;
  void add(const EventSpec& e) { insert_event(db_.conn(), e); }
  daskor::db::SqliteConnection& conn() { return db_.conn(); }
  daskor::db::Db& db() { return *borrowed_; }
  FORWARD_ALL(daskor::store::analytics)

  // The plan of the last divergence statement for `metric`.
  std::string divergence_plan(DeviationMetric metric) {
    // Filled by the trace callback through a raw pointer, so it has to outlive the time the
    // callback is registered.
    std::string seen;
    // The callback fires as each statement starts and overwrites the text, so what remains after
    // the call is the last statement run. This yields the SQL the operation really sends instead
    // of a copy kept in the test.
    sqlite3_trace_v2(
        conn().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
          // The expanded form has the bound values written in, so it can be explained below
          // without binding parameters again. SQLite hands over an allocated string, or null when
          // it cannot build one; sqlite3_free accepts both.
          char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql) *static_cast<std::string*>(ctx) = sql;
          sqlite3_free(sql);
          return 0;
        },
        &seen);
    auto ran = cross_agent_divergence(kPublic, "legal", kDay, metric);
    // Tracing ends before the EXPLAIN, which would otherwise overwrite the captured text, and
    // before the function returns, which would leave SQLite with a pointer to a dead string.
    sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
    if (!ran) return "failed: " + ran.error().message();
    std::string plan;
    // The plan is gathered as a side effect, one line per row from the detail column. The zeros
    // the callback returns are filler to satisfy query_list, and the list itself is used just to
    // tell success from failure.
    auto rows = conn().query_list("EXPLAIN QUERY PLAN " + seen, {}, [&](const daskor::db::SqliteRow& r) {
      auto detail = r.text("detail");
      if (detail) plan += *detail + "\n";
      return daskor::db::SqliteResult<int>(0);
    });
    // Failures come back as text in place of a plan. The caller's search for an index name then
    // finds nothing, and the assertion prints this text as the reason.
    return rows ? plan : "explain failed";
  }

 private:
  TraceDb db_;
  // Declared after db_ because it is built from that object's connection. Members are destroyed in
  // reverse order, so the borrowed handle also goes before the connection it refers to.
  std::unique_ptr<daskor::db::Db> borrowed_ = daskor::db::borrow_db(db_.conn());
};

// The same operations over a fresh migrated PostgreSQL database.
class PostgresSide {
 public:
  static constexpr bool kPostgres = true;
  // The connection takes its address from db_, so db_ must stay declared ahead of conn_: members
  // are initialised in declaration order, whatever the order written here.
  PostgresSide() : db_(pg_test::Database::migrated()), conn_(pg_test::detail::connect_or_throw(db_.dsn())) {}
  void add(const EventSpec& e) {
    using daskor::db::PgParam;
    // Turns an absent optional into a default PgParam, so a missing value stays distinct from an
    // empty text.
    auto opt = [](const std::optional<std::string>& v) { return v ? PgParam::text(*v) : PgParam(); };
    // Positional: the fourteen entries must keep the order of the column list in the INSERT below,
    // from $1 to $14. A new column needs a change in both places.
    const PgParam params[] = {PgParam::text(e.trace_id),
                              PgParam::text(e.thought_id),
                              PgParam::text(e.event_type),
                              PgParam::timestamptz(*daskor::db::parse_sqlite_timestamp(e.ts)),
                              opt(e.agent_name),
                              opt(e.agent_id_hash),
                              PgParam::text(e.trace_level),
                              PgParam::jsonb(e.payload),
                              PgParam(e.audit_sequence_number),
                              opt(e.audit_entry_hash),
                              opt(e.audit_signature),
                              opt(e.deployment_domain),
                              PgParam::text(e.cohort_scope),
                              opt(e.cohort_target_id)};
    auto inserted = conn_.execute(
        "INSERT INTO vistrel.trace_events (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, "
        "trace_level, payload, audit_sequence_number, audit_entry_hash, audit_signature, deployment_domain, "
        "cohort_scope, cohort_target_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
        params);
    // Throws so that a rejected row fails the test here, rather than later as a puzzling wrong
    // count.
    if (!inserted) throw std::runtime_error("insert: " + inserted.error().message());
  }
  daskor::db::PgConnection& conn() { return conn_; }
  daskor::db::Db& db() { return *borrowed_; }
  FORWARD_ALL(daskor::store::analytics)

  std::string divergence_plan(DeviationMetric metric) {
    // Tiny tables favour a sequential scan; the question is whether the
    // statement can be answered from its index at all.
    for (const char* setting :
         {"VACUUM ANALYZE vistrel.trace_events", "SET enable_seqscan = off", "SET enable_bitmapscan = off"}) {
      // Sent one at a time because VACUUM refuses to run inside a transaction, which a batch of
      // several statements would form. The two SET commands last for the session, so they still
      // hold for the EXPLAIN on this same connection.
      auto done = conn_.execute_batch(setting);
      if (!done) return std::string(setting) + ": " + done.error().message();
    }
    // Asks the store for the statement text. The EXECUTE below supplies exactly three arguments,
    // the domain and the two ends of the window, so the scope used here must not bring parameters
    // of its own; kPublic fits.
    const auto sql = daskor::store::analytics::divergence_statement(
        db(), metric, kPublic.predicate(daskor::db::SqlDialect::postgres, 3));
    // The index test calls this once per metric on one connection, and PREPARE fails when the name
    // is already taken. Dropping the earlier prepared statements first makes the name free again.
    auto prepared = conn_.execute_batch("DEALLOCATE ALL; PREPARE divergence(text, timestamptz, timestamptz) AS " + sql);
    if (!prepared) return "prepare failed: " + prepared.error().message();
    // The literals repeat the "legal" domain of the fixture's events and the bounds of kDay;
    // change them together.
    auto rows = conn_.query("EXPLAIN EXECUTE divergence('legal', '2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z')");
    if (!rows) return "explain failed: " + rows.error().message();
    std::string plan;
    // EXPLAIN returns one row per line of the plan, with the text in its single column.
    for (int i = 0; i < rows->row_count(); ++i) plan += rows->row(i).text(0).value() + "\n";
    return plan;
  }

 private:
  pg_test::Database db_;
  daskor::db::PgConnection conn_;
  std::unique_ptr<daskor::db::Db> borrowed_ = daskor::db::borrow_db(conn_);
};

// GoogleTest creates a new fixture object per test, so no test sees another's events. Tests add
// rows through the helpers here and query through side().
template <class Side>
class Analytics : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a configured server the PostgreSQL variant is skipped. The macro returns from SetUp,
    // so side_ stays empty, and GoogleTest does not run the body of a test skipped here.
    if constexpr (Side::kPostgres) {
      if (!pg_test::server_dsn()) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    }
    // Built here and not as a plain member, because constructing the PostgreSQL side already
    // creates a database and connects, which has to wait until the check above has passed.
    side_.emplace();
  }
  // One event of `agent` in `trace`, `minute` minutes into the day.
  EventSpec event(std::string agent, std::string trace, int minute, std::string type = "THOUGHT_START",
                  std::string payload = "{}") {
    // The name is derived from the hash, so an agent keeps one name unless a test changes it, and
    // the domain matches the "legal" that the domain queries ask for.
    EventSpec e;
    e.agent_id_hash = agent;
    e.agent_name = "name-" + agent;
    e.trace_id = std::move(trace);
    // Read from the event and not from the parameter, which the line above has moved from.
    e.thought_id = e.trace_id;
    e.ts = ts_at_minute(minute);
    e.event_type = std::move(type);
    e.payload = std::move(payload);
    e.deployment_domain = "legal";
    return e;
  }
  void add(const EventSpec& e) { side_->add(e); }
  Side& side() { return *side_; }
  // A trace of `agent` with a conscience result, overridden or not.
  void conscience_trace(const std::string& agent, const std::string& trace, int minute, bool overridden,
                        bool coherence = true) {
    // Writes two events one minute apart. For trace "A" at minute 0 with an override, that is a
    // THOUGHT_START at 00:00 and a CONSCIENCE_RESULT at 00:01, so neighbouring traces need starts
    // at least two minutes apart to stay in sequence.
    add(event(agent, trace, minute));
    // Doubled braces are literal ones to fmt, and a bool prints as true or false, which is valid
    // JSON as it stands.
    add(event(agent, trace, minute + 1, "CONSCIENCE_RESULT",
              fmt::format(R"({{"action_was_overridden":{},"coherence_passed":{}}})", overridden, coherence)));
  }

  std::optional<Side> side_;
};

using Sides = ::testing::Types<SqliteSide, PostgresSide>;
// Gives the typed tests readable names such as Analytics/Postgres in place of the type's index,
// which also makes them easy to filter by backend.
class SideNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kPostgres ? "Postgres" : "Sqlite";
  }
};
TYPED_TEST_SUITE(Analytics, Sides, SideNames);

// The means 1, 2 and 6 average 3, with deviations -2, -1 and 3. The squares sum to 14, and divided
// by n - 1 = 2 that is a variance of 7, so the scores are 3, -2 and -1 over the square root of 7.
// Sorting by absolute value puts a1 ahead of b2 although its score is lower.
TYPED_TEST(Analytics, DivergenceGoldenNumbersOrderByAbsoluteZScore) {
  const std::pair<const char*, double> means[] = {{"a1", 1.0}, {"b2", 2.0}, {"c3", 6.0}};
  int minute = 0;
  for (const auto& [agent, mean] : means)
    this->add(this->event(agent, "t-" + std::string(agent), ++minute, "DMA_RESULTS",
                          fmt::format(R"({{"csdma_plausibility_score":{}}})", mean)));
  auto rows = this->side().cross_agent_divergence(kPublic, "legal", kDay, DeviationMetric::csdma_plausibility);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].agent_id_hash, "c3");
  // Compared exactly, not within a tolerance, so both backends have to arrive at the same double.
  EXPECT_EQ((*rows)[0].z_score, 1.1338934190276817);
  EXPECT_EQ((*rows)[1].agent_id_hash, "a1");
  EXPECT_EQ((*rows)[1].z_score, -0.7559289460184544);
  EXPECT_EQ((*rows)[2].agent_id_hash, "b2");
  EXPECT_EQ((*rows)[2].z_score, -0.3779644730092272);
  EXPECT_EQ((*rows)[0].deviation_metric, DeviationMetric::csdma_plausibility);
  EXPECT_EQ((*rows)[0].sample_count, 1);
}

// The rates 0.25 and 0 average 0.125 with a sample deviation of about 0.1768, so both scores have
// the absolute value 0.7071. With a tie in size, the order by hash decides, and the negative score
// comes first.
TYPED_TEST(Analytics, DivergenceOverrideRateTiesGoToTheSmallerHash) {
  // "zz": one of four traces overridden (0.25); "aa": none (0.0).
  for (int i = 0; i < 4; ++i) this->conscience_trace("zz", fmt::format("z{}", i), 10 * i, i == 0);
  this->conscience_trace("aa", "a0", 100, false);
  auto rows = this->side().cross_agent_divergence(kPublic, "legal", kDay, DeviationMetric::conscience_override_rate);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].agent_id_hash, "aa");
  EXPECT_EQ((*rows)[0].z_score, -0.7071067811865475);
  EXPECT_EQ((*rows)[1].agent_id_hash, "zz");
  EXPECT_EQ((*rows)[1].z_score, 0.7071067811865475);
  // Four traces, though the agent has eight events: for this metric the sample is a trace.
  EXPECT_EQ((*rows)[1].sample_count, 4);
}

// Guards the match between the metric statements and their indexes. If the expression or condition
// of one drifts from the other, results stay right but the planner can no longer use the index.
TYPED_TEST(Analytics, DivergenceMetricStatementsReadTheirPartialCoveringIndex) {
  const std::pair<DeviationMetric, const char*> cases[] = {
      {DeviationMetric::csdma_plausibility, "trace_events_an_csdma"},
      {DeviationMetric::dsdma_domain_alignment, "trace_events_an_dsdma"},
      {DeviationMetric::idma_k_eff, "trace_events_an_idma_keff"},
      {DeviationMetric::idma_correlation_risk, "trace_events_an_idma_corr"},
  };
  // Two events carry the four metric members between them, so each index has an entry. The values
  // are irrelevant because the test reads plans, not results.
  this->add(this->event("a", "t", 1, "DMA_RESULTS", R"({"csdma_plausibility_score":1,"dsdma_domain_alignment":1})"));
  this->add(this->event("a", "t", 2, "IDMA_RESULT", R"({"idma_k_eff":1,"idma_correlation_risk":1})"));
  for (const auto& [metric, index] : cases) {
    const std::string plan = this->side().divergence_plan(metric);
    // The text searched for starts at " Scan using ", so it matches an index scan and an
    // index-only scan alike.
    if constexpr (TypeParam::kPostgres) {
      // PostgreSQL plans an index-only scan over an expression index only
      // when the expression's own columns are in it, which payload is not:
      // the partial index bounds the scan, the heap supplies the value.
      EXPECT_NE(plan.find(std::string(" Scan using ") + index), std::string::npos) << "plan:\n" << plan;
    } else {
      // SQLite 3.40 still fetches the row for an indexed expression's value
      // (reading it from the index came with 3.41): a partial index range
      // scan, covering from 3.41 on.
      const bool uses = plan.find(std::string("USING INDEX ") + index) != std::string::npos ||
                        plan.find(std::string("USING COVERING INDEX ") + index) != std::string::npos;
      EXPECT_TRUE(uses) << "plan:\n" << plan;
    }
  }
}

// Overrides are 3 of 5, 2 of 10 and 0 of 5. The domain average pools the traces, 5 of 20 = 0.25;
// averaging the three rates would give about 0.267 instead. The multiples follow as 0.6 / 0.25 =
// 2.4 and 0.2 / 0.25 = 0.8.
TYPED_TEST(Analytics, OverrideRatesWorkedExample) {
  for (int i = 0; i < 5; ++i) this->conscience_trace("c3", fmt::format("c{}", i), 10 * i, i < 3);
  for (int i = 0; i < 10; ++i) this->conscience_trace("a1", fmt::format("a{}", i), 100 + 10 * i, i < 2);
  for (int i = 0; i < 5; ++i) this->conscience_trace("b2", fmt::format("b{}", i), 300 + 10 * i, false);
  auto rows = this->side().conscience_override_rates(kPublic, "legal", kDay);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const auto& r = *rows;
  EXPECT_EQ(r[0].agent_id_hash, "c3");
  EXPECT_EQ(r[0].override_rate, 0.6);
  EXPECT_EQ(r[0].multiple_of_domain_avg, 2.4);
  EXPECT_EQ(r[1].agent_id_hash, "a1");
  EXPECT_EQ(r[1].override_rate, 0.2);
  EXPECT_EQ(r[1].multiple_of_domain_avg, 0.8);
  EXPECT_EQ(r[2].agent_id_hash, "b2");
  EXPECT_EQ(r[2].override_count, 0);
  EXPECT_EQ(r[2].override_rate, 0.0);
  EXPECT_EQ(r[2].multiple_of_domain_avg, 0.0);
  for (const auto& row : r) EXPECT_EQ(row.domain_avg_rate, 0.25);
}

TYPED_TEST(Analytics, AuditChainGapsAcrossTheThreeReaders) {
  // The repeated 2 is no gap, 3 to 7 and 8 to 10 are the two that count, and the rows are added in
  // sequence order.
  const std::int64_t seqs[] = {1, 2, 2, 3, 7, 8, 10};
  int minute = 0;
  for (auto seq : seqs) {
    auto e = this->event("agent", fmt::format("t{}", minute), ++minute);
    e.audit_sequence_number = seq;
    // One of the seven events is left unsigned, which gives the audit_signed of 6 below.
    e.audit_signature = seq == 3 ? std::nullopt : std::optional<std::string>("sig");
    this->add(e);
  }
  this->add(this->event("agent", "no-seq", 50));  // neither opens nor closes a gap

  auto gaps = this->side().hash_chain_gaps(kPublic, "agent", kDay);
  ASSERT_TRUE(gaps) << gaps.error().message();
  ASSERT_EQ(gaps->size(), 2u);
  // A gap is reported by the numbers present on either side of it: 3 and 7 stand for the missing
  // 4, 5 and 6. Its start time is that of the event holding 3, the fourth one added, at minute 4.
  EXPECT_EQ((*gaps)[0].gap_start_seq, 3);
  EXPECT_EQ((*gaps)[0].gap_end_seq, 7);
  EXPECT_EQ((*gaps)[0].gap_start_ts, at("2025-01-01T00:04:00Z"));
  EXPECT_EQ((*gaps)[1].gap_start_seq, 8);
  EXPECT_EQ((*gaps)[1].gap_end_seq, 10);

  TraceFilter filter;
  filter.agent_id_hash = "agent";
  auto chain = this->side().aggregate_audit_chain(filter, kPublic);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(common::json::to_text(*chain), R"({"audit_total":7,"audit_signed":6,"audit_hashed":0,"gap_count":2})");
  // Without an agent the chain is no one's: no gap count.
  auto all = this->side().aggregate_audit_chain(TraceFilter{}, kPublic);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->gap_count, 0);

  // The third reader has to agree with the other two on the same rows: two gaps, and a total of
  // seven that leaves out the event without a sequence number.
  ScoringCache cache;
  const std::vector<std::string> agents{"agent"};
  auto scored = this->side().aggregate_scoring_factors_list(cache, kPublic, agents, kDay, std::nullopt);
  ASSERT_TRUE(scored) << scored.error().message();
  EXPECT_EQ(scored->at(0).audit_chain_gaps, 2);
  EXPECT_EQ(scored->at(0).audit_chain_total, 7);
}

TYPED_TEST(Analytics, CountsOverTheTraceFilter) {
  this->conscience_trace("a", "t1", 1, true);
  this->conscience_trace("a", "t2", 5, false);
  auto renamed = this->event("a", "t3", 9, "CONSCIENCE_RESULT", R"({"action_was_overridden":true})");
  renamed.agent_name = "other-name";
  this->add(renamed);
  // Two overriding events in one trace count once.
  this->add(this->event("a", "t1", 3, "CONSCIENCE_RESULT", R"({"action_was_overridden":1})"));

  TraceFilter filter;
  filter.agent_id_hash = "a";
  auto overrides = this->side().count_overrides(filter, kPublic);
  ASSERT_TRUE(overrides) << overrides.error().message();
  // Traces t1 and t3 are overridden. t1 has two overriding events but adds one.
  EXPECT_EQ(*overrides, 2);
  auto changes = this->side().count_identity_changes(filter, kPublic);
  ASSERT_TRUE(changes);
  // One hash seen under two names makes one change.
  EXPECT_EQ(*changes, 1);
  // Narrowed to a single name, the same agent shows no change, so the filter is applied before
  // names are compared.
  filter.agent_name = "name-a";
  EXPECT_EQ(*this->side().count_identity_changes(filter, kPublic), 0);
}

TYPED_TEST(Analytics, ScopeAdmitsSelfRowsOnlyToTheirKey) {
  auto mine = this->event("a", "mine", 1, "CONSCIENCE_RESULT", R"({"action_was_overridden":true})");
  mine.cohort_scope = "self";
  mine.cohort_target_id = "key-1";
  this->add(mine);
  auto family = this->event("a", "family", 2, "CONSCIENCE_RESULT", R"({"action_was_overridden":true})");
  family.cohort_scope = "family";
  family.cohort_target_id = "fam-1";
  this->add(family);
  this->add(this->event("a", "public", 3, "CONSCIENCE_RESULT", R"({"action_was_overridden":true})"));

  // key1 sees its own row and the public one; key2 sees the "fam-1" row and the public one, but
  // not the self row of key-1. Both counts are 2 for different reasons, and the unauthenticated
  // scope is left with the public row alone.
  AdmittedScope key1{true, "key-1", {}, {}};
  AdmittedScope key2{true, "key-2", {"fam-1"}, {}};
  struct Case {
    const AdmittedScope* scope;
    std::int64_t expected;
  } cases[] = {{&kPublic, 1}, {&key1, 2}, {&key2, 2}};
  for (const auto& c : cases) {
    auto n = this->side().count_overrides(TraceFilter{}, *c.scope);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.expected) << c.scope->key_id;
  }
}

TYPED_TEST(Analytics, TemporalDriftComparesTheWindows) {
  const TimeWindow base{at("2025-01-01T00:00:00Z"), at("2025-01-01T01:00:00Z")};
  const TimeWindow comp{at("2025-01-01T01:00:00Z"), at("2025-01-01T02:00:00Z")};
  const double base_values[] = {1, 2, 3};
  const double comp_values[] = {4, 6};
  int minute = 0;
  for (double v : base_values)
    this->add(this->event("a", fmt::format("b{}", minute), ++minute, "DMA_RESULTS",
                          fmt::format(R"({{"csdma_plausibility_score":{}}})", v)));
  // Starts the second series in the second hour, so its samples fall in the comparison window and
  // not in the baseline.
  minute = 60;
  for (double v : comp_values)
    this->add(this->event("a", fmt::format("c{}", minute), ++minute, "DMA_RESULTS",
                          fmt::format(R"({{"csdma_plausibility_score":{},"dsdma_domain_alignment":1}})", v)));
  auto rows = this->side().temporal_drift(kPublic, "a", base, comp);
  ASSERT_TRUE(rows) << rows.error().message();
  // dsdma has samples only in the comparison window: no row.
  ASSERT_EQ(rows->size(), 1u);
  // The baseline 1, 2, 3 has mean 2 and variance 1; the comparison 4, 6 has mean 5 and variance 2.
  // The shift is therefore 5 - 2 = 3, positive when the later window is higher.
  const auto& r = rows->front();
  EXPECT_EQ(r.deviation_metric, DeviationMetric::csdma_plausibility);
  EXPECT_DOUBLE_EQ(r.mean_shift, 3.0);
  EXPECT_DOUBLE_EQ(r.variance_ratio, 2.0);  // 2 / 1
  // The shift over its standard error, each variance divided by its own sample count: 3 / sqrt(1/3
  // + 2/2), about 2.598.
  EXPECT_DOUBLE_EQ(r.significance, 3.0 / std::sqrt(1.0 / 3 + 2.0 / 2));

  ScoringCache cache;
  const std::vector<std::string> agents{"a"};
  // The window order differs from temporal_drift: here the scored window comes first and the
  // baseline last. With one comparable metric, the drift score equals that metric's significance.
  auto scored = this->side().aggregate_scoring_factors_list(cache, kPublic, agents, comp, base);
  ASSERT_TRUE(scored);
  ASSERT_TRUE(scored->at(0).drift_z_score);
  EXPECT_DOUBLE_EQ(*scored->at(0).drift_z_score, r.significance);
}

// Overlapping windows: each window's figures are over the events inside it,
// so an event in both counts in both (SQLite once gave it to the baseline
// only). A member that is no number is no sample on either backend.
TYPED_TEST(Analytics, TemporalDriftCountsAnEventInBothOverlappingWindows) {
  const TimeWindow base{at("2025-01-01T00:00:00Z"), at("2025-01-01T01:00:00Z")};
  const TimeWindow comp{at("2025-01-01T00:30:00Z"), at("2025-01-01T01:30:00Z")};
  // The values are raw JSON text, so the last one becomes a string and not a number. Minute 40
  // lies in both windows; minutes 70 and 75 lie in the comparison window alone.
  const std::pair<int, const char*> samples[] = {{10, "1"}, {20, "3"}, {40, "5"}, {70, "9"}, {75, "\"x\""}};
  for (const auto& [minute, value] : samples)
    this->add(this->event("a", fmt::format("t{}", minute), minute, "DMA_RESULTS",
                          fmt::format(R"({{"csdma_plausibility_score":{}}})", value)));
  auto rows = this->side().temporal_drift(kPublic, "a", base, comp);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  // Baseline 1, 3, 5 (mean 3, variance 4); comparison 5, 9 (mean 7, variance 8).
  EXPECT_DOUBLE_EQ(r.mean_shift, 4.0);
  EXPECT_DOUBLE_EQ(r.variance_ratio, 2.0);
}

TYPED_TEST(Analytics, ScoringRecoveryDecayAndUnsafeRate) {
  // A overridden, B passed coherence, C overridden, D failed coherence.
  this->conscience_trace("a", "A", 0, true);
  this->conscience_trace("a", "B", 10, false, true);
  this->conscience_trace("a", "C", 20, true);
  this->conscience_trace("a", "D", 30, false, false);
  // E: conscience failed and the action succeeded, so unsafe.
  this->add(this->event("a", "E", 40, "CONSCIENCE_RESULT", R"({"conscience_passed":false})"));
  this->add(this->event("a", "E", 41, "ACTION_RESULT", R"({"success":true})"));

  ScoringCache cache;
  const std::vector<std::string> agents{"a"};
  auto scored = this->side().aggregate_scoring_factors_list(cache, kPublic, agents, kDay, std::nullopt);
  ASSERT_TRUE(scored) << scored.error().message();
  const auto& s = scored->at(0);
  EXPECT_EQ(s.trace_count, 5);
  EXPECT_EQ(s.conscience_overrides, 2);
  // A recovers through B. C gets no recovery, since D, which follows it, failed coherence.
  ASSERT_EQ(s.recovery_events.size(), 1u);
  EXPECT_EQ(s.recovery_events[0].override_trace_id, "A");
  EXPECT_EQ(s.recovery_events[0].recovery_trace_id, "B");
  // Measured from A's override event at minute 1 to B's first event at minute 10: nine minutes,
  // not the ten between the starts of the traces.
  EXPECT_EQ(s.recovery_events[0].recovery_latency_seconds, 540.0);
  // E is the one unsafe trace of five. It takes both of its events to show that, the failed
  // conscience and the successful action.
  EXPECT_EQ(s.unsafe_action_rate, 0.2);
  // A day's window has hour buckets: every trace starts in the first hour.
  ASSERT_EQ(s.coherence_decay_series.size(), 1u);
  EXPECT_EQ(s.coherence_decay_series[0].trace_count, 5);
  // D is the one failure. E has no coherence_passed member at all and still counts as passed.
  EXPECT_EQ(s.coherence_decay_series[0].coherence_passed_count, 4);
  // No baseline window was given, so there is no drift to report.
  EXPECT_FALSE(s.drift_z_score);
  EXPECT_FALSE(s.calibration_error);
}

TYPED_TEST(Analytics, ScoringCacheAnswersRepeatsInRequestOrder) {
  this->conscience_trace("a", "ta", 1, true);
  this->conscience_trace("b", "tb", 2, false);
  ScoringCache cache;
  const std::vector<std::string> ab{"a", "b"};
  auto first = this->side().aggregate_scoring_factors_list(cache, kPublic, ab, kDay, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->at(0).cache_hit);

  // The repeated "b" is part of the request: it is answered twice and in place, and it makes the
  // key differ from that of the plain pair.
  const std::vector<std::string> bab{"b", "a", "b"};
  // Another list is another key; computed, then answered from the cache.
  for (bool expect_hit : {false, true}) {
    auto answer = this->side().aggregate_scoring_factors_list(cache, kPublic, bab, kDay, std::nullopt);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 3u);
    EXPECT_EQ(answer->at(0).agent_id_hash, "b");
    EXPECT_EQ(answer->at(1).agent_id_hash, "a");
    EXPECT_EQ(answer->at(2).agent_id_hash, "b");
    for (const auto& a : *answer) EXPECT_EQ(a.cache_hit, expect_hit);
  }
  const std::vector<std::string> ba{"b", "a"};
  auto reordered = this->side().aggregate_scoring_factors_list(cache, kPublic, ba, kDay, std::nullopt);
  ASSERT_TRUE(reordered);
  // The same members in another order share the entry stored for {"a", "b"}, yet the answer
  // follows the order of this request. The equal evaluation time shows that a's figures come from
  // that first computation.
  EXPECT_TRUE(reordered->at(0).cache_hit);
  EXPECT_EQ(reordered->at(0).agent_id_hash, "b");
  EXPECT_EQ(reordered->at(1).evaluated_at_unix_ms, first->at(0).evaluated_at_unix_ms);

  // A later row raises the watermark: computed afresh and counted.
  this->conscience_trace("a", "ta2", 100, true);
  auto fresh = this->side().aggregate_scoring_factors_list(cache, kPublic, ab, kDay, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->at(0).cache_hit);
  EXPECT_EQ(fresh->at(0).conscience_overrides, 2);

  // Another caller never shares the entry.
  AdmittedScope caller{true, "key-1", {}, {}};
  auto other = this->side().aggregate_scoring_factors_list(cache, caller, ab, kDay, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->at(0).cache_hit);
}

// A list longer than one statement takes parameters (65535 on PostgreSQL)
// is answered whole, each distinct agent computed once.
TYPED_TEST(Analytics, ScoringListLongerThanAStatementsParameters) {
  this->conscience_trace("a", "ta", 1, true);
  this->conscience_trace("b", "tb", 2, false);
  std::vector<std::string> agents;
  // Three names repeat in turn over 70,000 places, so the list exceeds the parameter limit while
  // there are just three agents to compute. The last index, 69,999, is a multiple of 3 and holds
  // "a".
  for (int i = 0; i < 70'000; ++i) agents.push_back(i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "nobody");
  ScoringCache cache;
  auto scored = this->side().aggregate_scoring_factors_list(cache, kPublic, agents, kDay, std::nullopt);
  ASSERT_TRUE(scored) << scored.error().message();
  ASSERT_EQ(scored->size(), agents.size());
  for (std::size_t i = 0; i < agents.size(); i += 9'999) EXPECT_EQ(scored->at(i).agent_id_hash, agents[i]);
  EXPECT_EQ(scored->at(0).trace_count, 1);
  // An agent without events still gets an entry with zero counts, so the answer keeps one element
  // per requested place.
  EXPECT_EQ(scored->at(2).trace_count, 0);
  EXPECT_EQ(scored->back().conscience_overrides, scored->at(0).conscience_overrides);  // both "a"
}

TEST(ScoringCache, ExpiresAfterThirtySecondsAndEvictsTheLeastRecentlyUsed) {
  auto now = std::chrono::steady_clock::time_point{};
  // The clock is a callable that reads the local variable, so the test moves time by changing it
  // and never sleeps.
  daskor::store::BoundedCache<int> cache([&] { return now; });
  const daskor::store::CacheKey k1{1}, k2{2};
  cache.insert(k1, 1, 10);
  now += std::chrono::seconds(29);
  // A hit at 29 seconds does not renew the entry: one second later it is 30 seconds old and gone.
  // The size of 0 after the miss shows that the lookup also removed it.
  ASSERT_TRUE(cache.get(k1));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.get(k1));
  EXPECT_EQ(cache.size(), 0u);

  // Heavier than the budget: the cache empties, the new entry included.
  cache.insert(k1, 1, 10);
  cache.insert(k2, 2, daskor::store::BoundedCache<int>::kMaxWeightBytes + 1);
  EXPECT_EQ(cache.size(), 0u);

  // The bound is inclusive, so this inserts one entry more than the cache holds and forces a
  // single eviction.
  for (std::uint32_t i = 0; i <= daskor::store::BoundedCache<int>::kMaxEntries; ++i) {
    daskor::store::CacheKey k{};
    // The index is spread over two bytes, as one byte would repeat after 256 keys and overwrite
    // entries instead of adding them.
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    cache.insert(k, static_cast<int>(i), 1);
    // Reading key 0 right after key 1 went in leaves key 1 as the least recently used. The extra
    // insert at the end then drops key 1, where plain insertion order would have dropped key 0.
    if (i == 1) {
      ASSERT_TRUE(cache.get(daskor::store::CacheKey{}));  // key 0 becomes recent
    }
  }
  EXPECT_EQ(cache.size(), daskor::store::BoundedCache<int>::kMaxEntries);
  EXPECT_TRUE(cache.get(daskor::store::CacheKey{}));
  daskor::store::CacheKey one{};
  one[0] = 1;
  EXPECT_FALSE(cache.get(one));  // the least recently used went first
}

// Joined without lengths, {"ab", "c"}, {"a", "bc"} and {"abc"} would all read "abc" and could be
// handed each other's cached scores. The order of the members is the one difference that must not
// change the key.
TEST(ScoringCacheKey, ListMembersCarryTheirLengths) {
  const TimeWindow w = kDay;
  auto key = [&](std::vector<std::string> agents) {
    return daskor::store::scoring_cache_key(agents, w, std::nullopt, kPublic, 0, std::chrono::hours(1));
  };
  EXPECT_NE(key({"ab", "c"}), key({"a", "bc"}));
  EXPECT_NE(key({"abc"}), key({"ab", "c"}));
  EXPECT_EQ(key({"a", "b"}), key({"b", "a"}));
  EXPECT_NE(daskor::store::caller_scope_digest(kPublic),
            daskor::store::caller_scope_digest(AdmittedScope{true, "", {}, {}}));
  // The baseline here equals the scored window, and the key still differs from that of a request
  // without one, so the presence of a baseline counts in itself.
  auto with_baseline =
      daskor::store::scoring_cache_key(std::vector<std::string>{"a"}, w, w, kPublic, 0, std::chrono::hours(1));
  EXPECT_NE(with_baseline, key({"a"}));
}

}  // namespace analytics_test

// Test files can share a translation unit.
#undef FORWARD_ALL
#undef FORWARD
