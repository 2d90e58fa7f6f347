// The ingest with its storage: 100-trace batches of 8 components, strict
// verification, no scrubber, beside the floor of the same run.
//
//   BM_IngestSqlite        IngestPipeline on a SQLite file (WAL), one thread, one batch at a time
//   BM_FloorSqlite         strict Ed25519 of the same traces + one prepared insert of the same rows
//                          (built beforehand) in one transaction
//   BM_IngestPostgres      IngestPipeline on the test PostgreSQL, 4 batches in flight
//   BM_FloorPostgres/N     strict Ed25519 + the same rows in one transaction (one prepared INSERT
//                          of array parameters per table), N batches in flight
//
// items_per_second is traces per second. Counters: p50_ms / p99_ms of one
// batch, statements per batch (the ingest's, counted from what it sends:
// key lookups, BEGIN/COMMIT, inserts, the feature write-back), and on SQLite
// cpu_ms_per_batch, the CPU time of every thread of the process per batch. PostgreSQL
// runs need VISTREL_TEST_PG_DSN (a superuser DSN); a database is made and
// dropped by the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "daskor/ingest/decompose.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/store/postgres_ingest_backend.hpp"
#include "daskor/store/sqlite_ingest_backend.hpp"
#include "daskor/trace/batch.hpp"
#include "keyring/software.hpp"
#include "trace_batches.hpp"

namespace {

using bench_traces::kTracesPerBatch;
constexpr int kBatches = 40;  // each iteration stores a batch never stored before
constexpr int kInFlight = 4;

struct SignedBatch {
  std::vector<std::uint8_t> body;
  std::vector<std::string> canonical;  // per trace, for the floor
  std::vector<std::vector<std::uint8_t>> signatures;
  daskor::ingest::TraceRows rows;  // decomposed, for the floor
};

// `count` batches of distinct traces, signed.
std::vector<SignedBatch> make_batches(int count, int first) {
  const auto key = bench_traces::agent_key();
  std::vector<SignedBatch> out;
  for (int b = first; b < first + count; ++b) {
    SignedBatch batch;
    daskor::trace::BatchEnvelope envelope;
    for (int i = 0; i < kTracesPerBatch; ++i) {
      auto t = std::move(
          *daskor::trace::CompleteTrace::from_json_text(bench_traces::trace_text(std::to_string(b * 1000 + i))));
      std::string bytes = *daskor::ingest::signed_trace_bytes(t);
      auto signature =
          key.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      t.signature = common::base64_encode(signature);
      batch.signatures.emplace_back(signature.begin(), signature.end());
      batch.canonical.push_back(std::move(bytes));
      batch.rows.append(std::move(*daskor::ingest::decompose_trace(t)));
      daskor::trace::BatchEvent event;
      event.trace = std::move(t);
      envelope.events.push_back(std::move(event));
    }
    envelope.trace_schema_version = daskor::trace::intern_trace_schema_version("2.7.0");
    const std::string text = envelope.to_json_text();
    batch.body.assign(text.begin(), text.end());
    out.push_back(std::move(batch));
  }
  return out;
}

std::shared_ptr<const keyring::HardwareSigner> scrub_signer() {
  std::vector<std::uint8_t> seed(32, 3);
  return std::shared_ptr<const keyring::HardwareSigner>(
      std::move(*keyring::Ed25519SoftwareSigner::import_key(seed, "engine-key")));
}

const std::string& agent_public_key() {
  static const std::string key = common::base64_encode(bench_traces::agent_key().public_key());
  return key;
}

std::string key_sql(std::string_view prefix, std::string_view blob) {
  return fmt::format(
      "INSERT INTO {0}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, daskor_row_hash) VALUES ('agent-key', '{1}', 'hybrid', 'agent', 'agent-hash', "
      "'2025-01-01T00:00:00Z', '{{}}', {2}, 'sig', 'agent-key', '2025-01-01T00:00:00Z', 'hash')",
      prefix, agent_public_key(), blob);
}

void verify_strict(benchmark::State& state, const SignedBatch& batch) {
  const auto key = bench_traces::agent_key().public_key();
  for (std::size_t i = 0; i < batch.canonical.size(); ++i) {
    const std::string& bytes = batch.canonical[i];
    if (!crypto::ed25519_verify_strict(
            key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            batch.signatures[i]))
      state.SkipWithError("verification failed");
  }
}

// CPU time of the whole process (every thread), in milliseconds: on a
// shared machine the wall time of a batch swings with the load, its CPU
// cost much less.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void report(benchmark::State& state, std::vector<double> batch_ms, double statements, double cpu_ms = -1) {
  if (batch_ms.empty()) return;
  if (cpu_ms >= 0) state.counters["cpu_ms_per_batch"] = cpu_ms / static_cast<double>(batch_ms.size());
  std::sort(batch_ms.begin(), batch_ms.end());
  auto at = [&](double q) {
    return batch_ms[std::min(batch_ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(batch_ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["statements_per_batch"] = statements;
  state.SetItemsProcessed(static_cast<std::int64_t>(batch_ms.size()) * kTracesPerBatch);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// What the ingest sends per batch: one key lookup for the batch's one
// signer, BEGIN, the inserts (features included), then in the same
// transaction the feature write-back onto earlier rows of the same thoughts
// under its savepoint (SAVEPOINT, one UPDATE per trace, RELEASE), COMMIT.
double sqlite_statements(const daskor::ingest::TraceRows& rows) {
  const double n = static_cast<double>(kTracesPerBatch);
  return 1 + 1 + static_cast<double>(rows.events.size() + rows.llm_calls.size()) + (1 + n + 1) + 1;
}
double postgres_statements(const daskor::ingest::TraceRows& rows) {
  const auto per = [](std::size_t count, std::size_t per_statement) {
    return static_cast<double>((count + per_statement - 1) / per_statement);
  };
  return 1 + 1 + per(rows.events.size(), daskor::store::kPgEventRowsPerStatement) +
         per(rows.llm_calls.size(), daskor::store::kPgLlmCallRowsPerStatement) + 1 + 1;
}

// ---------------------------------------------------------------------------
// SQLite.

struct SqliteFile {
  std::filesystem::path folder;
  // The engine's runtime shape: a worker per core, over which the ingest
  // spreads a batch's signature work; the caller is still one thread.
  std::shared_ptr<common::Runtime> runtime = common::Runtime::create({.worker_threads = 0, .blocking_threads = 1});
  std::shared_ptr<daskor::store::SqliteBackend> backend;

  SqliteFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    backend = daskor::store::SqliteBackend::open(runtime, "sqlite:///" + (folder / "bench.db").string(), false).value();
    const std::string sql = key_sql("", "X'00'");
    auto body = [sql](daskor::store::SqliteConnection& c) { return c.execute_batch(sql); };
    (void)runtime->block_on(backend->run(std::move(body)));
  }
  ~SqliteFile() {
    backend.reset();
    runtime.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

void BM_IngestSqlite(benchmark::State& state) {
  const auto batches = make_batches(kBatches, 0);
  SqliteFile file;
  const daskor::ingest::IngestPipeline pipeline(std::make_shared<daskor::store::SqliteIngestBackend>(file.backend),
                                                daskor::scrub::null_scrubber(), scrub_signer(), "engine-key");
  std::vector<double> batch_ms;
  std::size_t next = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto summary =
        file.runtime->block_on(pipeline.receive_and_persist(batches[next].body, daskor::ingest::VerifyMode::Full));
    batch_ms.push_back(elapsed_ms(start));
    if (!summary || summary->trace_events_inserted != batches[next].rows.events.size())
      state.SkipWithError(summary ? "rows conflicted" : summary.error().message().c_str());
    ++next;
  }
  report(state, std::move(batch_ms), sqlite_statements(batches.front().rows), process_cpu_ms() - cpu_start);
}
BENCHMARK(BM_IngestSqlite)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

void BM_FloorSqlite(benchmark::State& state) {
  const auto batches = make_batches(kBatches, 100);
  SqliteFile file;
  std::vector<double> batch_ms;
  std::size_t next = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const SignedBatch& batch = batches[next++];
    verify_strict(state, batch);
    auto body = [&batch](daskor::store::SqliteConnection& c) -> daskor::store::SqliteResult<void> {
      return c.transaction([&](daskor::store::SqliteConnection& conn) -> daskor::store::SqliteResult<void> {
        for (const auto& e : batch.rows.events) {
          const std::string payload = common::json::to_string(common::json::Value(e.payload));
          const daskor::store::SqlParam params[] = {e.trace_id,
                                                    e.thought_id,
                                                    e.task_id,
                                                    e.step_point,
                                                    e.event_type.wire_name(),
                                                    e.attempt_index,
                                                    daskor::store::SqlParam::timestamp(e.ts),
                                                    e.agent_name,
                                                    e.agent_id_hash,
                                                    e.cognitive_state,
                                                    daskor::trace::as_str(e.trace_level),
                                                    payload,
                                                    e.cost_llm_calls,
                                                    e.cost_tokens,
                                                    e.cost_usd,
                                                    e.signature,
                                                    e.signing_key_id,
                                                    e.signature_verified,
                                                    e.schema_version,
                                                    e.pii_scrubbed,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    e.original_content_hash,
                                                    e.scrub_signature,
                                                    e.scrub_key_id,
                                                    nullptr,
                                                    e.agent_role,
                                                    e.agent_template,
                                                    e.deployment_domain,
                                                    e.deployment_type,
                                                    e.deployment_region,
                                                    e.deployment_trust_mode,
                                                    daskor::trace::as_str(e.verification_source),
                                                    e.cohort_scope,
                                                    e.cohort_target_id};
          if (auto ran = conn.run(daskor::store::kSqliteInsertTraceEventSql, params); !ran)
            return common::make_unexpected(std::move(ran).error());
        }
        return {};
      });
    };
    auto done = file.runtime->block_on(file.backend->run(std::move(body)));
    batch_ms.push_back(elapsed_ms(start));
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  report(state, std::move(batch_ms), 2 + static_cast<double>(batches.front().rows.events.size()),
         process_cpu_ms() - cpu_start);
}
BENCHMARK(BM_FloorSqlite)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

// ---------------------------------------------------------------------------
// PostgreSQL.

// A migrated database of this run, dropped at the end; none without a DSN.
struct PostgresDatabase {
  std::string admin_dsn;
  std::string name = fmt::format("vistrel_bench_{}", ::getpid());
  // The engine's runtime shape: a worker per core (the pool's connections
  // have a lane of their own).
  std::shared_ptr<common::Runtime> runtime = common::Runtime::create({.worker_threads = 0, .blocking_threads = 2});
  std::shared_ptr<daskor::store::PostgresBackend> backend;

  explicit PostgresDatabase(std::string dsn) : admin_dsn(std::move(dsn)) {
    auto admin = daskor::store::PgConnection::connect(admin_dsn).value();
    // Two texts: CREATE DATABASE may not share an implicit transaction.
    (void)admin.execute_batch(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    if (auto created = admin.execute_batch(fmt::format("CREATE DATABASE {}", name)); !created)
      throw std::runtime_error(created.error().message());
    backend = runtime->block_on(daskor::store::open_postgres_backend(runtime, database_dsn())).value();
    auto lease = runtime->block_on(daskor::store::pool_get_with_retry(backend->pool())).value();
    auto body = [sql = key_sql("vistrel.", "'\\x00'::bytea")](daskor::store::PgConnection& c) {
      return c.execute_batch(sql);
    };
    (void)runtime->block_on(lease.run(std::move(body)));
  }
  ~PostgresDatabase() {
    backend->close();
    backend.reset();
    runtime.reset();
    if (auto admin = daskor::store::PgConnection::connect(admin_dsn))
      (void)admin->execute_batch(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  }
  // The admin DSN naming this database instead (URI or keyword form).
  std::string database_dsn() const {
    if (admin_dsn.find("://") == std::string::npos) return admin_dsn + " dbname=" + name;
    const std::size_t query = admin_dsn.find('?');
    std::string base = admin_dsn.substr(0, query);
    const std::size_t slash = base.find('/', base.find("://") + 3);
    base = slash == std::string::npos ? base + "/" + name : base.substr(0, slash + 1) + name;
    return query == std::string::npos ? base : base + admin_dsn.substr(query);
  }
};

const char* pg_dsn() {
  const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
  return dsn != nullptr && *dsn != '\0' ? dsn : nullptr;
}

void BM_IngestPostgres(benchmark::State& state) {
  if (pg_dsn() == nullptr) {
    state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
    for (auto _ : state) {
    }
    return;
  }
  const auto batches = make_batches(kBatches * kInFlight, 200);
  PostgresDatabase db(pg_dsn());
  const daskor::ingest::IngestPipeline pipeline(std::make_shared<daskor::store::PostgresIngestBackend>(db.backend),
                                                daskor::scrub::null_scrubber(), scrub_signer(), "engine-key");
  std::vector<double> batch_ms;
  std::mutex mutex;
  std::size_t next = 0;
  for (auto _ : state) {
    // kInFlight batches at once, each from its own caller.
    std::vector<std::thread> callers;
    for (int k = 0; k < kInFlight; ++k) {
      const SignedBatch& batch = batches[next++];
      callers.emplace_back([&, &batch = batch] {
        const auto start = std::chrono::steady_clock::now();
        auto summary = db.runtime->block_on(pipeline.receive_and_persist(batch.body, daskor::ingest::VerifyMode::Full));
        const double ms = elapsed_ms(start);
        std::lock_guard lock(mutex);
        batch_ms.push_back(ms);
        if (!summary) state.SkipWithError(summary.error().message().c_str());
      });
    }
    for (auto& c : callers) c.join();
  }
  report(state, std::move(batch_ms), postgres_statements(batches.front().rows));
}
BENCHMARK(BM_IngestPostgres)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

// The floor at state.range(0) batches in flight, each from its own caller as
// in BM_IngestPostgres: what the database and the verification allow
// without the rest of the pipeline.
void BM_FloorPostgres(benchmark::State& state) {
  if (pg_dsn() == nullptr) {
    state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
    for (auto _ : state) {
    }
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const auto batches = make_batches(kBatches * static_cast<int>(in_flight), 400);
  PostgresDatabase db(pg_dsn());
  const auto writes = std::make_shared<daskor::store::PostgresIngestBackend>(db.backend);
  std::vector<double> batch_ms;
  std::mutex mutex;
  std::size_t next = 0;
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < in_flight; ++k) {
      const SignedBatch& batch = batches[next++];
      callers.emplace_back([&, &batch = batch] {
        const auto start = std::chrono::steady_clock::now();
        verify_strict(state, batch);
        auto stored = db.runtime->block_on(writes->store_trace_batch(batch.rows));
        const double ms = elapsed_ms(start);
        std::lock_guard lock(mutex);
        batch_ms.push_back(ms);
        if (!stored) state.SkipWithError(stored.error().message().c_str());
      });
    }
    for (auto& c : callers) c.join();
  }
  report(state, std::move(batch_ms), postgres_statements(batches.front().rows) - 1 - 1);
}
BENCHMARK(BM_FloorPostgres)->Arg(1)->Arg(kInFlight)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

}  // namespace
