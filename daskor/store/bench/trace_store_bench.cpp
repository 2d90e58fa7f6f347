// Trace rows on SQLite: writing one batch of events in one transaction (one
// bound statement per row, duplicates skipped), then reading them back the
// ways the trace reads do: a page of whole events after an event_id, and a
// page of per-trace summaries narrowed by a filter. The row mappers and
// filter clauses run exactly as the reads run them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/db/migration.hpp"
#include "daskor/store/filters/trace_filters.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/reads/trace_rows.hpp"
#include "scratch_sqlite.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_connection.hpp"

namespace {

using daskor::db::SqliteConnection;
using daskor::db::SqlParam;

class ScratchDb : public bench_support::ScratchSqlite {
 public:
  ScratchDb() : ScratchSqlite("vistrel-trace-bench") {}
};

// The 36 placeholders are filled by position from `params` in insert_batch, so a column added,
// dropped or moved here needs the same change there. A row that matches a stored one on all six
// conflict columns is skipped without an error.
constexpr const char* kInsert =
    "INSERT INTO trace_events (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
    "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
    "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
    "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
    "verification_source, cohort_scope, cohort_target_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, "
    "?35, ?36) ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";

constexpr const char* kEventTypes[] = {"THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS",  "IDMA_RESULT",
                                       "ASPDMA_RESULT", "CONSCIENCE_RESULT",    "ACTION_RESULT"};
// Derived from the array, so a new event type also changes how insert_batch groups event numbers
// into traces, and with it the trace count given for stored_events.
constexpr std::size_t kEventsPerTrace = std::size(kEventTypes);

// Writes `count` events (whole traces of seven events) numbered from `first`
// in one transaction; the number of rows added.
std::int64_t insert_batch(SqliteConnection& conn, std::int64_t first, std::int64_t count) {
  // The whole batch shares one transaction, so the benchmark pays for one commit per batch and not
  // one per row. The row text is also formatted in here, so its cost is part of the measured time.
  auto added = conn.transaction([&](SqliteConnection& c) -> daskor::db::SqliteResult<std::int64_t> {
    std::int64_t n = 0;
    for (std::int64_t i = first; i < first + count; ++i) {
      // Seven consecutive numbers share a trace. A `count` that seven does not divide splits a
      // trace between calls: with 100, events 98 and 99 open trace-14 and the next batch completes
      // it.
      const std::string trace_id = fmt::format("trace-{}", i / kEventsPerTrace);
      // Each event is one millisecond after the one before, so event 61234 gets 00:01:01.234. The
      // hour wraps after 24 hours of events, but the date stays fixed.
      const std::string ts = fmt::format("2025-01-01T{:02}:{:02}:{:02}.{:03}Z", (i / 3600000) % 24, (i / 60000) % 60,
                                         (i / 1000) % 60, i % 1000);
      const std::string payload =
          R"({"csdma_plausibility_score":0.8,"conscience_passed":true,"action_executed":"speak","thought_depth":1})";
      // Entry k binds ?k. Event 15, for example, is trace-2, SNAPSHOT_AND_CONTEXT, hash-3, at
      // 00:00:00.015. The agent hash cycles by four while traces take seven events, so the events
      // of one trace carry different hashes.
      const SqlParam params[] = {trace_id,
                                 "thought-1",
                                 "task-1",
                                 nullptr,
                                 kEventTypes[i % kEventsPerTrace],
                                 0,
                                 ts,
                                 "agent",
                                 fmt::format("hash-{}", i % 4),
                                 nullptr,
                                 "detailed",
                                 payload,
                                 3,
                                 1200,
                                 0.01,
                                 "signature-text",
                                 "key-1",
                                 1,
                                 "2.0",
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 "health",
                                 "cloud",
                                 nullptr,
                                 nullptr,
                                 "daskor",
                                 "federation",
                                 nullptr};
      auto ran = c.run(kInsert, params);
      if (!ran) return common::make_unexpected(std::move(ran).error());
      // A skipped duplicate adds 0, so the total can be below `count`.
      n += *ran;
    }
    return n;
  });
  if (!added) std::abort();
  return *added;
}

void BM_InsertEventBatch(benchmark::State& state) {
  ScratchDb db;
  std::int64_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(insert_batch(db.conn(), next, state.range(0)));
    // Moving on gives each batch new trace ids or event types. Without it, later iterations would
    // time skipped duplicates instead of inserts. The table therefore grows for as long as the
    // loop runs.
    next += state.range(0);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertEventBatch)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// 20000 events of 2858 traces, made once for the read benchmarks (Google
// Benchmark calls each function several times).
ScratchDb& stored_events() {
  // Built on the first call only, so the read benchmarks share one set of rows. They call this
  // before their timed loops, which keeps the fill out of the results, and they must not write to
  // it.
  static ScratchDb* db = [] {
    auto* made = new ScratchDb;
    insert_batch(made->conn(), 0, 20000);
    return made;
  }();
  return *db;
}

void BM_ReadEventPage(benchmark::State& state) {
  ScratchDb& db = stored_events();
  const std::int64_t limit = state.range(0);
  std::int64_t after = 0;
  const auto reads = daskor::db::borrow_db(db.conn());
  for (auto _ : state) {
    // Bound afresh on each pass because `after` changes; the order is the event_id to start after,
    // then the page size.
    daskor::db::SqlValues values;
    values.int64(after);
    values.int64(limit);
    auto page = reads->query_list<daskor::trace::TraceEventRow>(
        daskor::store::trace_event_page_sql(daskor::db::SqlDialect::sqlite, false), values,
        daskor::store::row_to_trace_event);
    // This also guards the back() call below, which needs at least one row.
    if (!page || page->empty()) {
      state.SkipWithError("page failed");
      break;
    }
    // The next page starts after this one's last row, and the remainder sends the reader back near
    // the start before rows run out. With ids 1 to 20000, a last id of 19000 gives 0 and 18900
    // stays 18900, so at least 1000 rows still follow.
    after = page->back().event_id % 19000;
  }
  // Counts a full page for each iteration, so the rate holds only while pages are not cut short.
  state.SetItemsProcessed(state.iterations() * limit);
}
BENCHMARK(BM_ReadEventPage)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ReadSummaryPage(benchmark::State& state) {
  ScratchDb& db = stored_events();
  daskor::read::TraceFilter filter;
  filter.agent_id_hash = "hash-1";
  // The stored events span 00:00:00.000 to 00:00:19.999, so these bounds enclose events 2000 to
  // 11999, of which a quarter, 2500, carry hash-1.
  filter.time_window = daskor::read::TimeWindow{*common::parse_rfc3339_utc("2025-01-01T00:00:02Z"),
                                                *common::parse_rfc3339_utc("2025-01-01T00:00:12Z")};
  const daskor::store::SqlClause where = daskor::store::trace_filter_clause(filter);
  daskor::db::SqlValues values;
  daskor::store::add_filter_values(values, daskor::db::SqlDialect::sqlite, where.values);
  // An anonymous reader: the open axes only, with no parameter of its own.
  const std::string scope = daskor::store::reader_scope_clause(values, daskor::db::SqlDialect::sqlite, std::nullopt);
  // The filter's values went in first, so an equal size shows that the scope clause bound nothing.
  if (values.size() != where.values.size()) std::abort();
  // A non-empty filter text brings its own WHERE and the scope is joined with AND; an empty one
  // gets WHERE here, with the scope as the only condition. Ordering by trace_id as well settles
  // ties on started_at. The statement and its values are built once, so the loop times only the
  // query and the row mapping.
  const std::string sql = fmt::format(
      "SELECT {} FROM vistrel.trace_events {} {} {} GROUP BY trace_id ORDER BY started_at DESC, "
      "trace_id DESC LIMIT 50",
      daskor::store::trace_summary_select_list(daskor::db::SqlDialect::sqlite),
      where.text.empty() ? "WHERE" : where.text, where.text.empty() ? "" : "AND", scope);
  const auto reads = daskor::db::borrow_db(db.conn());
  for (auto _ : state) {
    auto page = reads->query_list<daskor::read::TraceSummary>(sql, values, daskor::store::row_to_trace_summary);
    if (!page || page->empty()) {
      state.SkipWithError("page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ReadSummaryPage)->Unit(benchmark::kMicrosecond);

}  // namespace
