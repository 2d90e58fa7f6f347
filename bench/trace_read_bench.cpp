// The scoped trace reads over a corpus of 100,000 traces of ten events each
// (50 agents, a fifth of the traces visible to their own identity only, a
// fifth to one of ten families, the rest public; two LLM calls per trace),
// built once per backend: SQLite always, PostgreSQL when VISTREL_TEST_PG_DSN
// names a server (a database of its own, dropped at exit). Each read runs
// without a caller and with one that belongs to a family.
//
// VISTREL_BENCH_TRACES shrinks the corpus for a quick run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/postgres_connection.hpp"
#include "daskor/store/sqlite_backend.hpp"
#include "daskor/store/trace_heads.hpp"
#include "daskor/store/trace_reads.hpp"

namespace {

using namespace daskor;

// Made on the first call and kept for the process, so the backends and each run() share one pair
// of worker threads and one pair of blocking threads.
std::shared_ptr<common::Runtime> runtime() {
  static auto rt = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return rt;
}

// Blocks the calling thread until the task has finished. A timed read therefore includes handing
// the task to the runtime and waking up again, not the store's work alone.
template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

// Read from the environment once, so the corpus, the cursor and the looked-up trace id are all
// worked out from the same count even though they are built at different times.
long traces() {
  static const long n = [] {
    const char* v = std::getenv("VISTREL_BENCH_TRACES");
    return v ? std::atol(v) : 100000L;
  }();
  return n;
}

// The rows as one statement per table, written in the store's own forms
// (fixed-width millisecond instants on SQLite). Event i belongs to trace
// i / 10; the traces start 30 s apart; agent and scope follow the trace.
std::string sqlite_corpus() {
  return fmt::format(
      "PRAGMA foreign_keys = OFF; "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 10 - 1) "
      "INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_name, "
      "agent_id_hash, trace_level, payload, cost_llm_calls, cost_tokens, signature, signing_key_id, "
      "signature_verified, schema_version, cohort_scope, cohort_target_id) "
      "SELECT printf('trace-%07d', i / 10), printf('thought-%07d', i / 10), printf('task-%06d', i / 20), "
      "CASE i % 10 WHEN 0 THEN 'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS' WHEN 2 THEN 'IDMA_RESULT' "
      "WHEN 3 THEN 'CONSCIENCE_RESULT' WHEN 9 THEN 'ACTION_RESULT' ELSE 'LLM_CALL' END, i % 10, "
      "strftime('%Y-%m-%dT%H:%M:%S', 1735689600 + (i / 10) * 30 + i % 10, 'unixepoch') || '.000Z', "
      "printf('agent-%02d', (i / 10) % 50), printf('hash-%02d', (i / 10) % 50), 'generic', "
      "CASE i % 10 WHEN 0 THEN '{{\"thought_type\":\"standard\",\"thought_depth\":1,\"task_description\":\"t\"}}' "
      "WHEN 1 THEN '{{\"csdma_plausibility_score\":0.5,\"dsdma_domain_alignment\":0.7}}' "
      "WHEN 3 THEN '{{\"conscience_passed\":true,\"coherence_passed\":true}}' "
      "WHEN 9 THEN '{{\"action_executed\":\"speak\",\"success\":true}}' ELSE '{{}}' END, 2, 300, 'sig', 'key', 1, "
      "'2.0', CASE (i / 10) % 5 WHEN 0 THEN 'self' WHEN 1 THEN 'family' ELSE 'federation' END, "
      "CASE (i / 10) % 5 WHEN 0 THEN printf('hash-%02d', (i / 10) % 50) WHEN 1 THEN printf('fam-%d', (i / 10) % 10) "
      "END FROM n; "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 2 - 1) "
      "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_type, parent_attempt_index, "
      "attempt_index, ts, duration_ms, handler_name, service_name, model, status, prompt) "
      "SELECT printf('trace-%07d', i / 2), printf('thought-%07d', i / 2), printf('task-%06d', i / 4), 'LLM_CALL', 4, "
      "i % 2, strftime('%Y-%m-%dT%H:%M:%S', 1735689600 + (i / 2) * 30 + 4 + i % 2, 'unixepoch') || '.000Z', 10.0, "
      "'h', 's', 'model-a', 'ok', 'prompt' FROM n; "
      "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, asserted_at, "
      "daskor_row_hash) VALUES ('hash-01', 'occ-01', 'agent', '2024-01-01T00:00:00.000Z', 'h'); "
      "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
      "daskor_row_hash) VALUES ('fam-1', 'f', '[{{\"key_id\":\"hash-01\"}}]', '2024-01-01T00:00:00.000Z', "
      "'majority', 'h'); PRAGMA foreign_keys = ON; ANALYZE;",
      traces());
}

std::string postgres_corpus() {
  // The same rows by the same arithmetic as the SQLite corpus, so the two backends can be
  // compared; a change to one text belongs in the other too. The replica role keeps foreign key
  // triggers from firing. It is a session setting that is not put back here, which is why the
  // batch runs on a connection of its own and not through the backend.
  return fmt::format(
      "SET session_replication_role = replica; "
      "INSERT INTO vistrel.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_name, "
      "agent_id_hash, trace_level, payload, cost_llm_calls, cost_tokens, signature, signing_key_id, "
      "signature_verified, schema_version, cohort_scope, cohort_target_id) "
      "SELECT format('trace-%s', lpad((i / 10)::text, 7, '0')), format('thought-%s', lpad((i / 10)::text, 7, '0')), "
      "format('task-%s', lpad((i / 20)::text, 6, '0')), "
      "CASE i % 10 WHEN 0 THEN 'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS' WHEN 2 THEN 'IDMA_RESULT' "
      "WHEN 3 THEN 'CONSCIENCE_RESULT' WHEN 9 THEN 'ACTION_RESULT' ELSE 'LLM_CALL' END, i % 10, "
      "to_timestamp(1735689600 + (i / 10) * 30 + i % 10), format('agent-%s', lpad(((i / 10) % 50)::text, 2, '0')), "
      "format('hash-%s', lpad(((i / 10) % 50)::text, 2, '0')), 'generic', "
      "(CASE i % 10 WHEN 0 THEN '{{\"thought_type\":\"standard\",\"thought_depth\":1,\"task_description\":\"t\"}}' "
      "WHEN 1 THEN '{{\"csdma_plausibility_score\":0.5,\"dsdma_domain_alignment\":0.7}}' "
      "WHEN 3 THEN '{{\"conscience_passed\":true,\"coherence_passed\":true}}' "
      "WHEN 9 THEN '{{\"action_executed\":\"speak\",\"success\":true}}' ELSE '{{}}' END)::jsonb, 2, 300, 'sig', 'key', "
      "true, '2.0', CASE (i / 10) % 5 WHEN 0 THEN 'self' WHEN 1 THEN 'family' ELSE 'federation' END, "
      "CASE (i / 10) % 5 WHEN 0 THEN format('hash-%s', lpad(((i / 10) % 50)::text, 2, '0')) "
      "WHEN 1 THEN format('fam-%s', (i / 10) % 10) END FROM generate_series(0, {0} * 10 - 1) AS i; "
      "INSERT INTO vistrel.trace_llm_calls (trace_id, thought_id, task_id, parent_event_type, parent_attempt_index, "
      "attempt_index, ts, duration_ms, handler_name, service_name, model, status, prompt) "
      "SELECT format('trace-%s', lpad((i / 2)::text, 7, '0')), format('thought-%s', lpad((i / 2)::text, 7, '0')), "
      "format('task-%s', lpad((i / 4)::text, 6, '0')), 'LLM_CALL', 4, i % 2, "
      "to_timestamp(1735689600 + (i / 2) * 30 + 4 + i % 2), 10.0, 'h', 's', 'model-a', 'ok', 'prompt' "
      "FROM generate_series(0, {0} * 2 - 1) AS i; "
      "INSERT INTO vistrel.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
      "asserted_at, daskor_row_hash) VALUES ('hash-01', 'occ-01', 'agent', '2024-01-01T00:00:00Z', 'h'); "
      "INSERT INTO vistrel.federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
      "daskor_row_hash) VALUES ('fam-1', 'f', '[{{\"key_id\":\"hash-01\"}}]', '2024-01-01T00:00:00Z', 'majority', "
      "'h'); ANALYZE;",
      traces());
}

struct Corpus {
  std::shared_ptr<store::SqliteBackend> sqlite;
  std::shared_ptr<store::PostgresBackend> postgres;
  std::string deep_trace;  // a trace id in the middle of the listing
};

// Owns a temporary directory and the SQLite backend opened in it. The constructor does all the
// loading and aborts the process on failure, so an object that exists has a complete corpus.
class SqliteCorpus {
 public:
  SqliteCorpus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-read-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it needs the mutable
    // buffer, and dir_ may be taken from pattern only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    // The directory path is absolute, so the DSN ends up with four slashes: three from the prefix
    // and one that starts the path.
    auto opened = store::SqliteBackend::open(runtime(), "sqlite:///" + (dir_ / "reads.db").string(), false);
    if (!opened) std::abort();
    backend_ = *opened;
    // The rows go in around ingest, so the per-trace table is folded after.
    auto built = run(backend_->run([](store::SqliteConnection& c) -> store::SqliteResult<void> {
      // Each step returns its error at once, and the checks below then print it. The fold must
      // follow the inserts, because it builds the per-trace rows from the events they wrote.
      if (auto done = c.execute_batch(sqlite_corpus()); !done) return done;
      if (auto done = store::rebuild_trace_heads(c); !done) return done;
      // The ANALYZE that ends the corpus batch ran before the fold, so the planner's statistics
      // for trace_heads have to be gathered again now that it is filled.
      return c.execute_batch("ANALYZE trace_heads;");
    }));
    if (!built) {
      fmt::print(stderr, "corpus: {}\n", built.error().message());
      std::abort();
    }
  }
  // Gives up this object's hold on the backend before deleting the directory, which takes along
  // whatever else was written beside reads.db.
  ~SqliteCorpus() {
    backend_.reset();
    std::filesystem::remove_all(dir_);
  }
  const std::shared_ptr<store::SqliteBackend>& backend() const { return backend_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::SqliteBackend> backend_;
};

// An unset variable and an empty one both mean that the PostgreSQL half is left out.
std::optional<std::string> pg_server() {
  const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

// Swaps the database name in a DSN and keeps its query part: with db "b",
// ".../main?sslmode=disable" becomes ".../b?sslmode=disable". The DSN must be in URL form and
// already name a database, since the text after the last slash is what gets replaced.
std::string with_database(const std::string& dsn, const std::string& db) {
  const auto q = dsn.find('?');
  // The query is cut off before the search for the last slash, because a parameter such as a
  // socket directory can hold slashes of its own. Without a query q is npos and substr gives the
  // whole DSN.
  const std::string base = dsn.substr(0, q);
  const auto slash = base.rfind('/');
  return base.substr(0, slash + 1) + db + (q == std::string::npos ? "" : dsn.substr(q));
}

// Owns a database on the given server from its creation to its drop. As with the SQLite corpus, a
// failed step ends the process.
class PostgresCorpus {
 public:
  explicit PostgresCorpus(const std::string& server) : server_(server) {
    // The process id keeps runs at the same time on one server apart. The name holds only
    // lower-case letters, digits and underscores, so it can stand unquoted in the SQL.
    name_ = fmt::format("vistrel_read_bench_{}", ::getpid());
    admin(fmt::format("CREATE DATABASE {}", name_));
    // Opened before the seeding: the inserts go into vistrel tables, and no statement in this
    // class creates those in the new database.
    auto opened = run(store::open_postgres_backend(runtime(), with_database(server_, name_)));
    if (!opened) std::abort();
    backend_ = *opened;
    auto seed = store::PgConnection::connect(with_database(server_, name_));
    // The || chain runs left to right and stops at the first failure, which gives the order
    // connect, insert, fold, then ANALYZE of the table the fold has just filled.
    if (!seed || !seed->execute_batch(postgres_corpus()) || !store::rebuild_trace_heads(*seed) ||
        !seed->execute_batch("ANALYZE vistrel.trace_heads")) {
      fmt::print(stderr, "postgres corpus failed\n");
      std::abort();
    }
  }
  ~PostgresCorpus() {
    // The registered benchmarks hold copies of this pointer, so reset() alone need not destroy the
    // backend; close() is called explicitly before the database goes.
    backend_->close();
    backend_.reset();
    // FORCE ends sessions still connected to the database, which would otherwise make the DROP
    // fail.
    admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
  }
  const std::shared_ptr<store::PostgresBackend>& backend() const { return backend_; }

 private:
  // Connects to the server's original database for each statement, because PostgreSQL refuses to
  // drop the database that the session itself is connected to.
  void admin(const std::string& sql) {
    auto c = store::PgConnection::connect(server_);
    if (!c || !c->execute_batch(sql)) std::abort();
  }
  std::string server_;
  std::string name_;
  std::shared_ptr<store::PostgresBackend> backend_;
};

// Both callers need static storage: the benchmarks capture their addresses and read them when they
// run, long after register_reads has returned.
const std::optional<std::string> kNoCaller;
// The corpus makes occ-01 an occurrence of hash-01, and hash-01 the one member of fam-1. Traces
// scoped to fam-1 are those whose numbers end in 1, a tenth of the corpus. No self trace belongs
// to hash-01, since self traces have numbers divisible by five.
const std::optional<std::string> kFamilyCaller = std::string("occ-01");

// Registers the same reads for either backend, under names such as
// "sqlite/count_traces/anonymous". The lambdas copy the shared_ptr, so the backend stays alive for
// as long as the benchmarks are registered.
template <class Backend>
void register_reads(const std::string& prefix, std::shared_ptr<Backend> backend) {
  for (const auto* caller : {&kNoCaller, &kFamilyCaller}) {
    // The test is on the optional behind the pointer, not on the pointer, which is never null
    // here.
    const std::string who = *caller ? "/caller" : "/anonymous";
    benchmark::RegisterBenchmark((prefix + "/count_traces" + who).c_str(), [backend, caller](benchmark::State& s) {
      for (auto _ : s) {
        auto n = run(store::count_traces(backend, {}, *caller));
        if (!n) s.SkipWithError(n.error().message().c_str());
        benchmark::DoNotOptimize(n);
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "/list_trace_summaries_first" + who).c_str(), [backend,
                                                                                          caller](benchmark::State& s) {
      for (auto _ : s) {
        auto p = run(store::list_trace_summaries(backend, {}, std::nullopt, 100, *caller));
        if (!p) s.SkipWithError(p.error().message().c_str());
        benchmark::DoNotOptimize(p);
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "/list_trace_summaries_deep" + who).c_str(), [backend,
                                                                                         caller](benchmark::State& s) {
      // A cursor half way down the listing.
      const common::UtcTime middle = common::UtcTime::from_unix_seconds(1735689600 + traces() / 2 * 30);
      // Built with the corpus's own arithmetic so that it points at a trace that exists: with
      // 100,000 traces it is trace-0050000, 1,500,000 s after the base instant. Halving before
      // multiplying by 30 keeps the instant on a trace's start for odd counts too.
      const read::TraceCursor cursor{"v1", middle, fmt::format("trace-{:07}", traces() / 2)};
      for (auto _ : s) {
        auto p = run(store::list_trace_summaries(backend, {}, cursor, 100, *caller));
        if (!p) s.SkipWithError(p.error().message().c_str());
        benchmark::DoNotOptimize(p);
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "/get_trace_detail" + who).c_str(), [backend, caller](benchmark::State& s) {
      // With the default corpus this is trace-0050001, which is scoped to fam-1. The caller run
      // thus asks for a trace of its own family, while the anonymous run asks for one outside its
      // scope.
      const std::string id = fmt::format("trace-{:07}", traces() / 2 + 1);
      for (auto _ : s) {
        auto d = run(store::get_trace_detail(backend, id, *caller));
        if (!d) s.SkipWithError(d.error().message().c_str());
        benchmark::DoNotOptimize(d);
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "/list_tasks" + who).c_str(), [backend, caller](benchmark::State& s) {
      for (auto _ : s) {
        auto p = run(store::list_tasks(backend, {}, std::nullopt, 100, *caller));
        if (!p) s.SkipWithError(p.error().message().c_str());
        benchmark::DoNotOptimize(p);
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "/list_llm_calls" + who).c_str(), [backend, caller](benchmark::State& s) {
      for (auto _ : s) {
        auto p = run(store::list_llm_calls(backend, {}, std::nullopt, 100, *caller));
        if (!p) s.SkipWithError(p.error().message().c_str());
        benchmark::DoNotOptimize(p);
      }
    })->Unit(benchmark::kMillisecond);
  }
  // Takes no caller, so it is registered once per backend, outside the loop. One iteration reads
  // the whole event table, hence the fixed count of one.
  benchmark::RegisterBenchmark((prefix + "/fetch_trace_events_page_walk").c_str(),
                               [backend](benchmark::State& s) {
                                 for (auto _ : s) {
                                   // The walk resumes by event id and not by offset, so a late
                                   // page need not step over the rows before it. Starting from 0
                                   // relies on the ids being positive.
                                   std::int64_t after = 0;
                                   std::size_t rows = 0;
                                   for (;;) {
                                     auto page =
                                         run(store::fetch_trace_events_page(backend, after, 10000, std::nullopt));
                                     if (!page) {
                                       s.SkipWithError(page.error().c_str());
                                       break;
                                     }
                                     // An empty page is the normal end. The default million events
                                     // fill 100 pages of 10,000, and one more fetch finds nothing.
                                     if (page->empty()) break;
                                     rows += page->size();
                                     // Taking the last row's id as the next start relies on the
                                     // page being sorted by event_id in ascending order.
                                     after = page->back().event_id;
                                   }
                                   // Lets the reader check that the walk was complete: ten times
                                   // the trace count is expected.
                                   s.counters["rows"] = static_cast<double>(rows);
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

// A main of its own is needed because the benchmarks can be registered only once their backends
// exist. Flags are parsed first, before the costly corpus is built.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Declared in main so that both corpora outlive the run. On return they are destroyed in reverse
  // order, which drops the database and deletes the temporary directory.
  std::optional<SqliteCorpus> sqlite;
  std::optional<PostgresCorpus> postgres;
  sqlite.emplace();
  register_reads("sqlite", sqlite->backend());
  if (auto server = pg_server()) {
    postgres.emplace(*server);
    register_reads("postgres", postgres->backend());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
