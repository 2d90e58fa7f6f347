// The trace statistics and the scoring analytics over a corpus shaped like
// the trace reads' one: 100,000 traces of 10 events each (50 agents, two
// deployment domains, seven days, a fifth of every agent's traces "self", a
// fifth "family", the rest public; two LLM calls per trace; a third scrubbed), on
// SQLite and, when VISTREL_TEST_PG_DSN names a server, on PostgreSQL:
// repository statistics cold (a fresh cache each time) and warm (answered
// from the cache), corpus shape, LLM costs and scrub statistics over the
// week; the scoring batch of 100 agents cold and warm, temporal drift,
// cross-agent divergence, conscience override rates and hash-chain gaps. The corpus is generated inside the database by
// one statement, so building it costs seconds, not minutes.
//
// It is the store's own benchmark: it drives the statistics and analytics
// statements on a connection of its own, their caches in its hands (a cold
// figure takes a fresh cache each time, which the engine's operations, whose
// cell keeps one cache, cannot), and folds the corpus's trace heads with the
// store's rebuild.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "daskor/db/migration.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "daskor/store/analytics/trace_statistics.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_connection.hpp"
#include "scratch_sqlite.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_connection.hpp"

namespace {

using daskor::db::SqliteConnection;
using daskor::read::DeviationMetric;
using daskor::read::TimeWindow;
using daskor::store::AdmittedScope;
using daskor::store::RepositoryCache;
using daskor::store::ScoringCache;
namespace an = daskor::store::analytics;
namespace st = daskor::store::statistics;

// The SQL below has the ten events written in as n / 10 and n % 10, and spaces traces 6048 ms
// apart: 100,000 x 6048 ms is exactly seven days. Changing either constant alone would break the
// numbering or leave the week partly filled or overrun.
constexpr int kTraces = 100000;
constexpr int kEventsPerTrace = 10;

// Dereferences the parse result unchecked, so it is only for literals known to be valid RFC 3339.
common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }
// Each day window holds about 14,286 traces (86,400,000 / 6048), or some 286 per agent.
const TimeWindow kDay2{at("2025-01-02T00:00:00Z"), at("2025-01-03T00:00:00Z")};
const TimeWindow kDay3{at("2025-01-03T00:00:00Z"), at("2025-01-04T00:00:00Z")};
// Covers the whole corpus: the last trace starts 604,793,952 ms in, about six seconds before the
// window ends.
const TimeWindow kWeek{at("2025-01-01T00:00:00Z"), at("2025-01-08T00:00:00Z")};
// Each measured query runs with this scope, although the corpus also holds self and family traces.
const AdmittedScope kPublic = AdmittedScope::unauthenticated();

// Only the window is set; the other members keep their defaults, as in the two filters below.
daskor::read::RepositoryFilter week_filter() {
  daskor::read::RepositoryFilter f;
  f.window = kWeek;
  return f;
}
daskor::read::CorpusShapeFilter week_shape() {
  daskor::read::CorpusShapeFilter f;
  f.time_window = kWeek;
  return f;
}
daskor::read::LlmCallFilter week_calls() {
  daskor::read::LlmCallFilter f;
  f.time_window = kWeek;
  return f;
}

// Event n (0-based) of the corpus as SQL expressions over n: trace n / 10,
// agent trace % 50, traces spaced evenly over the week, one audit sequence
// per agent with a gap every 1000 numbers. The plausibility score is
// parenthesised whole: SQLite binds || tighter than /, which would turn the
// member into text divided by a number.
std::string corpus_select(bool postgres) {
  // SQLite has no :: cast syntax, so the suffix is empty there.
  const std::string text = postgres ? "::text" : "";
  // Both forms give trace * 6048 + event milliseconds after 1 January. Event 12345 is event 5 of
  // trace 1234, at 7,463,237 ms, which is 02:04:23.237. SQLite divides by 1000.0 and not 1000,
  // since integer division would lose the milliseconds.
  const std::string ts =
      postgres ? "TIMESTAMPTZ '2025-01-01 00:00:00+00' + ((n / 10) * 6048 + (n % 10)) * INTERVAL '1 millisecond'"
               : "strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || (((n / 10) * 6048 + (n % 10)) / 1000.0) "
                 "|| ' seconds')";
  // The expressions must keep the order of kColumns, because INSERT pairs them by position;
  // doubled braces are literal JSON braces. Each run of 50 traces, one per agent, shares a cohort
  // scope, and federation rows get a null target. An agent's trace k has sequence number k + k /
  // 1000: 999 stays 999 and 1000 becomes 1001, so with 2,000 traces each agent misses one number.
  // The agent number and the trace number have the same parity, so even agents are always 'legal'
  // and 'eu', odd ones 'medical' and 'us'.
  return fmt::format(
      "SELECT 'trace-' || (n / 10){1}, 'thought-' || (n / 10){1}, CASE n % 10 WHEN 0 THEN 'THOUGHT_START' WHEN 1 "
      "THEN 'DMA_RESULTS' WHEN 2 THEN 'IDMA_RESULT' WHEN 3 THEN 'CONSCIENCE_RESULT' WHEN 4 THEN 'ACTION_RESULT' ELSE "
      "'LLM_CALL_' || (n % 10){1} END, {0}, 'agent-name-' || ((n / 10) % 50){1}, 'agent-' || ((n / 10) % 50){1}, "
      "'generic', CASE n % 10 WHEN 1 THEN '{{\"csdma_plausibility_score\":' || ((((n / 10) * 7) % 100) / 100.0) || "
      "',\"dsdma_domain_alignment\":0.5}}' WHEN 2 THEN '{{\"idma_k_eff\":' || ((n / 10) % 13) || "
      "',\"idma_correlation_risk\":0.2}}' WHEN 3 THEN '{{\"action_was_overridden\":' || CASE WHEN (n / 10) % 7 = 0 "
      "THEN 'true' ELSE 'false' END || ',\"coherence_passed\":true,\"conscience_passed\":true}}' WHEN 4 THEN "
      "'{{\"success\":true}}' ELSE '{{}}' END{2}, ((n / 10) / 50) + ((n / 10) / 50) / 1000, CASE WHEN (n / 10) % 2 = "
      "0 THEN 'legal' ELSE 'medical' END, CASE (n / 500) % 5 WHEN 0 THEN 'self' WHEN 1 THEN 'family' ELSE "
      "'federation' END, CASE (n / 500) % 5 WHEN 0 THEN 'agent-' || ((n / 10) % 50){1} WHEN 1 THEN 'fam-' || ((n / "
      "10) % 10){1} END, CASE (n / 10) % 4 WHEN 0 THEN 'qa_en_' || ((n / 10) % 30){1} WHEN 1 THEN 'real_user_cli_' || "
      "(n / 20){1} WHEN 2 THEN 'discord_' || (n / 20){1} ELSE 'task-' || (n / 20){1} END, (n / 10) % 3 = 0, "
      "'template-' || ((n / 10) % 3){1}, CASE WHEN (n / 10) % 2 = 0 THEN 'eu' ELSE 'us' END",
      ts, text, postgres ? "::jsonb" : "");
}

// Two LLM calls per trace (call i of trace i / 2), both under the trace's
// sixth event (event id trace * 10 + 6 in a fresh table), at its time.
std::string llm_calls_select(bool postgres) {
  const std::string text = postgres ? "::text" : "";
  // The 5 ms offset is that of event n % 10 = 5, the trace's sixth, so a call carries the same
  // time as its parent event.
  const std::string ts =
      postgres ? "TIMESTAMPTZ '2025-01-01 00:00:00+00' + ((i / 2) * 6048 + 5) * INTERVAL '1 millisecond'"
               : "strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || (((i / 2) * 6048 + 5) / 1000.0) || ' seconds')";
  // Call 9 belongs to trace 4 as attempt 1, under event 46, with model-0, 109 prompt tokens and a
  // cost of 0.002. Timeouts fall on multiples of 50, which are even, so only attempt 0 ever times
  // out.
  return fmt::format(
      "SELECT 'trace-' || (i / 2){1}, 'thought-' || (i / 2){1}, (i / 2) * 10 + 6, i % 2, {0}, 'model-' || (i % 3){1}, "
      "100 + i % 50, 20, (i % 7) * 0.001, CASE WHEN i % 50 = 0 THEN 'timeout' ELSE 'ok' END",
      ts, text);
}
// Same order as the expressions of llm_calls_select; change both together.
constexpr const char* kCallColumns =
    "trace_id, thought_id, parent_event_id, attempt_index, ts, model, prompt_tokens, completion_tokens, cost_usd, "
    "status";

// Same order as the expressions of corpus_select. Identity columns such as the event id are not
// listed, so the database fills them.
constexpr const char* kColumns =
    "trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, payload, audit_sequence_number, "
    "deployment_domain, cohort_scope, cohort_target_id, task_id, pii_scrubbed, agent_template, deployment_region";

// The SQLite corpus lives in a scratch folder of its own, or, when
// VISTREL_ANALYTICS_BENCH_SQLITE names a file, in that file, kept between runs:
// a file that already holds the corpus is migrated and reused as it is.
class SqliteCorpus {
 public:
  // Built on the first call and shared by the SQLite benchmarks. They call it before their timed
  // loop, so the load is not part of any figure.
  static SqliteCorpus& get() {
    static SqliteCorpus corpus;
    return corpus;
  }
  // Exactly one of the two optionals is filled by the constructor, and kept_ wins when the corpus
  // lives in a named file.
  SqliteConnection& conn() { return kept_ ? *kept_ : scratch_->conn(); }

 private:
  // Any failure here aborts the process, since no figure would mean anything without the full
  // corpus.
  SqliteCorpus() {
    const char* path = std::getenv("VISTREL_ANALYTICS_BENCH_SQLITE");
    if (path == nullptr || *path == '\0') {
      scratch_.emplace("vistrel-analytics-bench");
    } else {
      auto opened = SqliteConnection::open(path);
      if (!opened || !opened->execute_batch(daskor::db::kSqliteBootPragmas)) std::abort();
      // The adapter works on *opened, so the migration has to finish before the connection is
      // moved into kept_.
      daskor::db::SqliteMigrationConnection migration(*opened);
      if (!daskor::db::migrations_sqlite().run(migration)) std::abort();
      kept_.emplace(std::move(*opened));
      auto stored = kept_->query_one("SELECT COUNT(*) AS n FROM trace_events", {},
                                     [](const daskor::db::SqliteRow& row) { return row.int64("n"); });
      if (!stored) std::abort();
      // A million events means the corpus is there, so the load, the trace heads and ANALYZE are
      // all skipped. Any other count empties the three tables and loads afresh.
      if (*stored == std::int64_t{kTraces} * kEventsPerTrace) return;
      if (!kept_->execute_batch("DELETE FROM trace_llm_calls; DELETE FROM trace_events; DELETE FROM trace_heads;"))
        std::abort();
    }
    // The condition applies to the row being extended, so the limit is the last number wanted: n <
    // 999999 still produces 999999, which makes 1,000,000 rows from 0.
    const std::string sql = fmt::format(
        "WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < {}) INSERT INTO trace_events "
        "({}) {} FROM seq",
        kTraces * kEventsPerTrace - 1, kColumns, corpus_select(false));
    // The same counting for i from 0 to 199,999, two calls for each trace.
    const std::string calls = fmt::format(
        "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < {}) INSERT INTO "
        "trace_llm_calls ({}) {} FROM seq",
        kTraces * 2 - 1, kCallColumns, llm_calls_select(false));
    // The rows go in around ingest, so the per-trace table is folded after.
    if (!conn().execute_batch("BEGIN; " + sql + "; " + calls + "; COMMIT;") ||
        !conn().execute_batch(daskor::store::rebuild_trace_heads_sql(daskor::db::SqlDialect::sqlite)) ||
        !conn().execute_batch("ANALYZE;"))
      std::abort();
  }
  // Held as a member so that the scratch database lives as long as the shared corpus.
  std::optional<bench_support::ScratchSqlite> scratch_;
  std::optional<SqliteConnection> kept_;
};

// agent-0 .. agent-{n-1}; the corpus has traces of the first 50.
std::vector<std::string> numbered_agents(std::int64_t n) {
  std::vector<std::string> agents;
  for (std::int64_t i = 0; i < n; ++i) agents.push_back(fmt::format("agent-{}", i));
  return agents;
}

// Half of these, agent-50 to agent-99, have no traces, so the batch mixes agents with and without
// data.
std::vector<std::string> hundred_agents() { return numbered_agents(100); }

// Takes any result type with error().message(). A failure marks the benchmark as failed with that
// message, so a fast error cannot pass for a good time.
template <class T>
void require(const T& result, benchmark::State& state) {
  if (!result) state.SkipWithError(result.error().message().c_str());
}

// The cache is created inside the loop, so no iteration can use what an earlier one stored. Its
// construction is part of the measured time.
void BM_SqliteScoringBatchCold(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  const auto agents = hundred_agents();
  for (auto _ : state) {
    ScoringCache cache;
    // The object borrow_db returns is a temporary that lives until the end of the full expression,
    // which is long enough for the call; do not keep a reference to it.
    auto r = an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2);
    require(r, state);
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteScoringBatchCold)->Unit(benchmark::kMillisecond);

void BM_SqliteScoringBatchWarm(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  const auto agents = hundred_agents();
  ScoringCache cache;
  // An untimed first call fills the cache; the timed calls repeat its arguments exactly, so that
  // they can be answered from it.
  require(an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2),
          state);
  for (auto _ : state) {
    auto r = an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
// Reported in microseconds, unlike the cold run in milliseconds; mind the unit when comparing the
// two.
BENCHMARK(BM_SqliteScoringBatchWarm)->Unit(benchmark::kMicrosecond);

// A long agent list, cold: the cost per agent must not grow with the list
// (compare items_per_second of 10,000 and 100,000 agents; most have no
// traces, so each costs its own empty look-ups and nothing more).
void BM_SqliteScoringBatchLength(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  // The list is built before the loop, so formatting up to 100,000 names is not timed.
  const auto agents = numbered_agents(state.range(0));
  for (auto _ : state) {
    ScoringCache cache;
    auto r = an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
  // Items are agents, which makes items_per_second the agents scored per second, comparable across
  // list lengths.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// One iteration per length keeps the run short; the library would otherwise choose the number
// itself.
BENCHMARK(BM_SqliteScoringBatchLength)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Takes no cache, so each iteration runs the statements again. "agent-7" is the form stored in
// agent_id_hash; agent_name holds "agent-name-7".
void BM_SqliteTemporalDrift(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  for (auto _ : state) {
    auto r = an::temporal_drift(*daskor::db::borrow_db(conn), kPublic, "agent-7", kDay2, kDay3);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteTemporalDrift)->Unit(benchmark::kMillisecond);

void BM_SqliteDivergence(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  // Benchmark arguments are integers, so the metric travels as its enum value and is cast back
  // here.
  const auto metric = static_cast<DeviationMetric>(state.range(0));
  for (auto _ : state) {
    // "legal" covers the 25 even-numbered agents.
    auto r = an::cross_agent_divergence(*daskor::db::borrow_db(conn), kPublic, "legal", kDay2, metric);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
// Two metrics with different sources in the corpus: the plausibility score is in the payload of
// event 1, the override flag in that of event 3.
BENCHMARK(BM_SqliteDivergence)
    ->Arg(static_cast<int>(DeviationMetric::csdma_plausibility))
    ->Arg(static_cast<int>(DeviationMetric::conscience_override_rate))
    ->Unit(benchmark::kMillisecond);

// Every seventh trace is marked as overridden, so the corpus has a rate of about 14 percent to
// find.
void BM_SqliteOverrideRates(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  for (auto _ : state) {
    auto r = an::conscience_override_rates(*daskor::db::borrow_db(conn), kPublic, "legal", kDay2);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteOverrideRates)->Unit(benchmark::kMillisecond);

// Uses the whole week because the break in agent-7's numbering comes at trace 50,007, around noon
// on 4 January, outside both day windows.
void BM_SqliteHashChainGaps(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  for (auto _ : state) {
    auto r = an::hash_chain_gaps(*daskor::db::borrow_db(conn), kPublic, "agent-7", kWeek);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteHashChainGaps)->Unit(benchmark::kMillisecond);

// A new cache for each iteration, as in the cold scoring batch, so the statistics are computed
// every time.
void BM_SqliteRepositoryStatisticsCold(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  const auto filter = week_filter();
  for (auto _ : state) {
    RepositoryCache cache;
    auto r = st::get_repository_statistics(*daskor::db::borrow_db(conn), cache, kPublic, filter);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteRepositoryStatisticsCold)->Unit(benchmark::kMillisecond);

void BM_SqliteRepositoryStatisticsWarm(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  const auto filter = week_filter();
  RepositoryCache cache;
  // Fills the cache outside the timed loop; the filter object is reused so that the later calls
  // ask for the same thing.
  require(st::get_repository_statistics(*daskor::db::borrow_db(conn), cache, kPublic, filter), state);
  for (auto _ : state) {
    auto r = st::get_repository_statistics(*daskor::db::borrow_db(conn), cache, kPublic, filter);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteRepositoryStatisticsWarm)->Unit(benchmark::kMicrosecond);

// Has no cache parameter, so there is no warm counterpart. The filter is rebuilt in each
// iteration, a small cost next to the query.
void BM_SqliteCorpusShape(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  for (auto _ : state) {
    auto r = st::corpus_shape(*daskor::db::borrow_db(conn), kPublic, week_shape());
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteCorpusShape)->Unit(benchmark::kMillisecond);

// Reads the window with all 200,000 calls in it, 4,000 of them timeouts.
void BM_SqliteLlmCosts(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  for (auto _ : state) {
    auto r = st::aggregate_llm_costs(*daskor::db::borrow_db(conn), kPublic, week_calls());
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteLlmCosts)->Unit(benchmark::kMillisecond);

// The scrubbed flag is set on traces divisible by 3, which is 33,334 traces or 333,340 events.
void BM_SqliteScrubStats(benchmark::State& state) {
  auto& conn = SqliteCorpus::get().conn();
  for (auto _ : state) {
    auto r = st::aggregate_scrub_stats(*daskor::db::borrow_db(conn), kPublic, kWeek);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SqliteScrubStats)->Unit(benchmark::kMillisecond);

// PostgreSQL: one database of the bench's own, dropped at exit.
class PostgresCorpus {
 public:
  // Returns null when no server is named. The choice is made once, on the first call, so setting
  // the variable later in the process has no effect.
  static PostgresCorpus* get() {
    static std::optional<PostgresCorpus> corpus = []() -> std::optional<PostgresCorpus> {
      const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
      if (dsn == nullptr || *dsn == '\0') return std::nullopt;
      // Built in place because the class can be neither moved nor copied; returning the optional
      // directly needs no move either.
      return std::optional<PostgresCorpus>(std::in_place, dsn);
    }();
    return corpus ? &*corpus : nullptr;
  }
  explicit PostgresCorpus(std::string server) : server_(std::move(server)) {
    // The process id in the name keeps two runs on one machine from creating the same database.
    name_ = fmt::format("vistrel_analytics_bench_{}", ::getpid());
    auto admin = daskor::db::PgConnection::connect(server_);
    // Sent as a statement of its own, since PostgreSQL refuses CREATE DATABASE inside a
    // transaction block.
    if (!admin || !admin->execute_batch("CREATE DATABASE " + name_)) std::abort();
    // A connection is bound to one database, so the new one needs a second connection.
    auto conn = daskor::db::PgConnection::connect(with_database(name_));
    if (!conn) std::abort();
    auto runner = daskor::db::migrations_postgres();
    (void)runner.set_history_table(daskor::db::kPostgresHistoryTable);
    daskor::db::PgMigrationConnection migration(*conn);
    // The schema must exist before the inserts below, which name its tables.
    if (!runner.run(migration)) std::abort();
    // generate_series includes both ends, hence the minus one: 0 to 999,999 is a million events.
    const std::string sql = fmt::format("INSERT INTO vistrel.trace_events ({}) {} FROM generate_series(0, {}) AS n",
                                        kColumns, corpus_select(true), kTraces * kEventsPerTrace - 1);
    const std::string calls =
        fmt::format("INSERT INTO vistrel.trace_llm_calls ({}) {} FROM generate_series(0, {}) AS i", kCallColumns,
                    llm_calls_select(true), kTraces * 2 - 1);
    // Events go in first, then the calls that refer to them by event id.
    for (const std::string* statement : {&sql, &calls})
      if (auto done = conn->execute_batch(*statement); !done) {
        // Prints the server's message before aborting, since the abort alone would not tell which
        // part of the generated SQL failed.
        fmt::print(stderr, "postgres corpus: {}\n", done.error().message());
        std::abort();
      }
    if (!conn->execute_batch(daskor::store::rebuild_trace_heads_sql(daskor::db::SqlDialect::postgres))) std::abort();
    // One statement each: VACUUM refuses the implicit transaction of a batch.
    if (!conn->execute_batch("VACUUM ANALYZE vistrel.trace_events") ||
        !conn->execute_batch("VACUUM ANALYZE vistrel.trace_heads") ||
        !conn->execute_batch("VACUUM ANALYZE vistrel.trace_llm_calls"))
      std::abort();
    // Kept only once the corpus is complete, so conn() never hands out a half-loaded database.
    conn_.emplace(std::move(*conn));
  }
  // Declaring this also removes the implicit copy constructor. A second object with the same name_
  // would drop the database while the first still used it.
  PostgresCorpus(PostgresCorpus&&) = delete;
  ~PostgresCorpus() {
    // The bench's own session is closed before the drop, as PostgreSQL does not drop a database in
    // use without FORCE.
    conn_.reset();
    // Connects to the server's original database, because a session cannot drop the one it is
    // connected to. A failure is ignored: this runs at exit, where nobody could handle it.
    if (auto admin = daskor::db::PgConnection::connect(server_))
      (void)admin->execute_batch(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
  }
  // Valid once the constructor has finished, which get() guarantees for its callers.
  daskor::db::PgConnection& conn() { return *conn_; }

 private:
  std::string with_database(const std::string& db) const {
    // The server DSN is a URI; its path names the database.
    const auto scheme = server_.find("://");
    // Both searches start after "://", so its slashes are not taken for the start of the path.
    const auto slash = server_.find('/', scheme + 3);
    const auto query = server_.find('?', scheme + 3);
    std::string base = server_.substr(0, std::min(slash, query));
    return base + "/" + db + (query == std::string::npos ? "" : server_.substr(query));
  }
  std::string server_;
  std::string name_;
  // Optional so that the constructor can fill it last and the destructor can close it before the
  // drop.
  std::optional<daskor::db::PgConnection> conn_;
};

template <class Body>
void on_postgres(benchmark::State& state, Body body) {
  // The first PostgreSQL benchmark to run builds the corpus here, before body starts its timed
  // loop.
  auto* corpus = PostgresCorpus::get();
  if (corpus == nullptr) {
    // Without a server the benchmark is reported as skipped with this text, and body is never
    // called.
    state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
    return;
  }
  body(corpus->conn());
}

void BM_PostgresScoringBatchCold(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    const auto agents = hundred_agents();
    for (auto _ : state) {
      // Created per iteration, so each batch goes to the server with an empty cache.
      ScoringCache cache;
      auto r = an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2);
      require(r, state);
    }
  });
}
BENCHMARK(BM_PostgresScoringBatchCold)->Unit(benchmark::kMillisecond);

void BM_PostgresScoringBatchWarm(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    const auto agents = hundred_agents();
    ScoringCache cache;
    // The untimed call that fills the cache for the loop below.
    require(an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2),
            state);
    for (auto _ : state) {
      auto r = an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2);
      require(r, state);
    }
  });
}
BENCHMARK(BM_PostgresScoringBatchWarm)->Unit(benchmark::kMicrosecond);

// As BM_SqliteScoringBatchLength, at lengths a PostgreSQL run finishes in a
// minute (each agent is a round trip); the tests cover a list longer than
// one statement's parameters.
void BM_PostgresScoringBatchLength(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    // As in the SQLite version, the names are prepared outside the timed loop.
    const auto agents = numbered_agents(state.range(0));
    for (auto _ : state) {
      ScoringCache cache;
      auto r = an::aggregate_scoring_factors_list(*daskor::db::borrow_db(conn), cache, kPublic, agents, kDay3, kDay2);
      require(r, state);
    }
    // Agents per second again; compare it between 1,000 and 10,000 agents to see whether the cost
    // per agent stays level.
    state.SetItemsProcessed(state.iterations() * state.range(0));
  });
}
BENCHMARK(BM_PostgresScoringBatchLength)->Arg(1'000)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Same agent and windows as the SQLite benchmark, so the two figures can be set side by side.
// require reads the result, which is why it needs no variable of its own.
void BM_PostgresTemporalDrift(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    for (auto _ : state)
      require(an::temporal_drift(*daskor::db::borrow_db(conn), kPublic, "agent-7", kDay2, kDay3), state);
  });
}
BENCHMARK(BM_PostgresTemporalDrift)->Unit(benchmark::kMillisecond);

void BM_PostgresDivergence(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    // The enum value comes back from the integer argument, as in BM_SqliteDivergence.
    const auto metric = static_cast<DeviationMetric>(state.range(0));
    for (auto _ : state)
      require(an::cross_agent_divergence(*daskor::db::borrow_db(conn), kPublic, "legal", kDay2, metric), state);
  });
}
BENCHMARK(BM_PostgresDivergence)
    ->Arg(static_cast<int>(DeviationMetric::csdma_plausibility))
    ->Arg(static_cast<int>(DeviationMetric::conscience_override_rate))
    ->Unit(benchmark::kMillisecond);

// Asks for the same domain and day as the SQLite run, over the same generated rows.
void BM_PostgresOverrideRates(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    for (auto _ : state)
      require(an::conscience_override_rates(*daskor::db::borrow_db(conn), kPublic, "legal", kDay2), state);
  });
}
BENCHMARK(BM_PostgresOverrideRates)->Unit(benchmark::kMillisecond);

// The full week again, so that the window includes the break in the agent's sequence.
void BM_PostgresHashChainGaps(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    for (auto _ : state) require(an::hash_chain_gaps(*daskor::db::borrow_db(conn), kPublic, "agent-7", kWeek), state);
  });
}
BENCHMARK(BM_PostgresHashChainGaps)->Unit(benchmark::kMillisecond);

void BM_PostgresRepositoryStatisticsCold(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    const auto filter = week_filter();
    for (auto _ : state) {
      // A fresh cache each time; moving it out of the loop would turn this into the warm
      // benchmark.
      RepositoryCache cache;
      require(st::get_repository_statistics(*daskor::db::borrow_db(conn), cache, kPublic, filter), state);
    }
  });
}
BENCHMARK(BM_PostgresRepositoryStatisticsCold)->Unit(benchmark::kMillisecond);

void BM_PostgresRepositoryStatisticsWarm(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    const auto filter = week_filter();
    RepositoryCache cache;
    // Computes the statistics once, untimed, so that the loop measures answers from the cache.
    require(st::get_repository_statistics(*daskor::db::borrow_db(conn), cache, kPublic, filter), state);
    for (auto _ : state)
      require(st::get_repository_statistics(*daskor::db::borrow_db(conn), cache, kPublic, filter), state);
  });
}
BENCHMARK(BM_PostgresRepositoryStatisticsWarm)->Unit(benchmark::kMicrosecond);

void BM_PostgresCorpusShape(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    for (auto _ : state) require(st::corpus_shape(*daskor::db::borrow_db(conn), kPublic, week_shape()), state);
  });
}
BENCHMARK(BM_PostgresCorpusShape)->Unit(benchmark::kMillisecond);

// Runs the aggregation anew in each iteration, since no cache is passed.
void BM_PostgresLlmCosts(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    for (auto _ : state) require(st::aggregate_llm_costs(*daskor::db::borrow_db(conn), kPublic, week_calls()), state);
  });
}
BENCHMARK(BM_PostgresLlmCosts)->Unit(benchmark::kMillisecond);

// Takes the window directly instead of a filter object, like its SQLite counterpart.
void BM_PostgresScrubStats(benchmark::State& state) {
  on_postgres(state, [&](daskor::db::PgConnection& conn) {
    for (auto _ : state) require(st::aggregate_scrub_stats(*daskor::db::borrow_db(conn), kPublic, kWeek), state);
  });
}
BENCHMARK(BM_PostgresScrubStats)->Unit(benchmark::kMillisecond);

}  // namespace
