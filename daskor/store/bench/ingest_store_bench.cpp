// The ingest with its storage: 100-trace batches of 8 components, strict
// verification, no scrubber, beside the floor of the same run.
//
//   BM_IngestSqlite        IngestPipeline on a SQLite file (WAL), one thread, one batch at a time
//   BM_StoreSqlite         the ingest's storage step alone, on rows and features made beforehand
//   BM_FloorSqlite         strict Ed25519 of the same traces + one prepared insert per row of the
//                          rows the ingest stores (event rows with their features, LLM-call rows,
//                          the trace heads fold), values made beforehand, in one transaction; the
//                          run first checks on one batch that both store the same rows
//   BM_FloorSqliteEventsOnly  the first floor: the event rows alone, for comparison
//   BM_IngestAgainstFloorSqlite/<in_flight>  IngestPipeline on SQLite at 1 and 4 batches in flight
//                          against BM_FloorSqlite's floor at as many, in alternating rounds
//   BM_IngestPostgres      IngestPipeline on the test PostgreSQL, 4 batches in flight
//   BM_FloorPostgres       strict Ed25519 + the rows the ingest stores, made beforehand, in one
//                          transaction (one prepared INSERT of array parameters per table),
//                          in_flight batches at once; as_ingest_stores:0 leaves out the
//                          features and scrub provenance (the first floor, for comparison)
//   BM_FootprintSqlite/<page bytes>  10,000 traces (one agent, all at one instant) ingested into a new
//                          file made with that page size (0: the store's own), then the file's
//                          bytes per trace and the reads of that corpus
//   BM_FootprintPostgres   the same traces on PostgreSQL, and the bytes per trace of their tables
//
// items_per_second is traces per second. Counters: p50_ms / p99_ms of one
// batch, statements per batch (the ingest's, counted from what it sends:
// key lookups, BEGIN/COMMIT, inserts, the feature write-back, on PostgreSQL
// the trace_heads fold), and cpu_ms_per_batch, the CPU time of every thread
// of the process per batch (the client's alone on PostgreSQL). PostgreSQL
// runs need VISTREL_TEST_PG_DSN (a superuser DSN); a database is made and
// dropped by the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "daskor/ingest/batch_check.hpp"
#include "daskor/ingest/decompose.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/ingest/static_extract.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/reads/trace_rows.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "daskor/trace/batch.hpp"
#include "keyring/software.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_row_adapter.hpp"
#include "process_use.hpp"
#include "trace_batches.hpp"
#include "verification/python_canonical.hpp"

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
      batch.rows.append(std::move(*daskor::ingest::decompose_trace(t, static_cast<std::size_t>(i))));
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
// signer, BEGIN, the multi-row inserts (features included; kSqliteRowsPerInsert
// rows each, the rest by halves of that), the trace heads fold, then in the same
// transaction the feature write-back onto earlier rows of the same thoughts
// under its savepoint (SAVEPOINT, one UPDATE per trace, RELEASE), COMMIT.
double sqlite_inserts(std::size_t rows) {
  double statements = 0;
  for (std::size_t left = rows; left > 0;) {
    left -= left >= daskor::store::kSqliteRowsPerInsert ? daskor::store::kSqliteRowsPerInsert : std::bit_floor(left);
    ++statements;
  }
  return statements;
}
double sqlite_statements(const daskor::ingest::TraceRows& rows) {
  const double n = static_cast<double>(kTracesPerBatch);
  return 1 + 1 + sqlite_inserts(rows.events.size()) + sqlite_inserts(rows.llm_calls.size()) + 1 + (1 + n + 1) + 1;
}
// On PostgreSQL: BEGIN, the inserts (features in the event insert), the
// trace_heads fold, COMMIT; a batch of new thoughts has no feature
// write-back. The ingest adds the key lookup before them.
double postgres_store_statements(const daskor::ingest::TraceRows& rows) {
  const auto per = [](std::size_t count, std::size_t per_statement) {
    return static_cast<double>((count + per_statement - 1) / per_statement);
  };
  return 1 + per(rows.events.size(), daskor::store::kPgRowsPerStatement) +
         per(rows.llm_calls.size(), daskor::store::kPgRowsPerStatement) + 1 + 1;
}

// ---------------------------------------------------------------------------
// SQLite.

struct SqliteFile {
  std::filesystem::path folder;
  // The engine's runtime shape: a worker per core, over which the ingest
  // spreads a batch's signature work; the caller is still one thread.
  std::shared_ptr<common::Runtime> runtime = common::Runtime::create({.worker_threads = 0, .blocking_threads = 1});
  std::shared_ptr<daskor::db::SqliteBackend> backend;

  // `page_size` 0 leaves the page size to the store's open; another makes
  // the file with it first (a page size holds from the first write on).
  explicit SqliteFile(long page_size = 0) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    if (page_size > 0) {
      auto made = daskor::db::SqliteConnection::open((folder / "bench.db").string());
      if (!made || !made->execute_batch(fmt::format("PRAGMA page_size = {}; PRAGMA journal_mode = WAL;", page_size)))
        throw std::runtime_error("page size");
    }
    backend = daskor::db::SqliteBackend::open(runtime, "sqlite:///" + (folder / "bench.db").string(), false).value();
    const std::string sql = key_sql("", "X'00'");
    auto body = [sql](daskor::db::SqliteConnection& c) { return c.execute_batch(sql); };
    (void)runtime->block_on(backend->run(std::move(body)));
  }
  ~SqliteFile() {
    backend.reset();
    runtime.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The scrub time every stored row of a run carries: the pipelines of the
// floor's check run on this clock, so that both stores hold the same rows.
common::UtcTime fixed_scrub_time() { return common::utc_now(); }

// A batch as the ingest stores it with no scrubber: its rows with their
// scrub provenance (the fingerprint and the engine key's signature of each
// component, as the pipeline makes them), and each trace's features text.
struct StoredForm {
  daskor::ingest::TraceRows rows;
  std::vector<daskor::ingest::ExtractedFeatures> features;
};

StoredForm stored_form(const SignedBatch& batch, const keyring::HardwareSigner& signer, common::UtcTime scrub_time) {
  StoredForm out;
  auto parsed = daskor::ingest::parse_trace_schema_version(batch.body);
  if (!parsed) throw std::runtime_error(parsed.error().message());
  for (std::size_t position = 0; position < parsed->events.size(); ++position) {
    const daskor::trace::CompleteTrace& t = parsed->events[position].trace;
    auto rows = std::move(*daskor::ingest::decompose_trace(t, position));
    for (std::size_t i = 0; i < rows.events.size(); ++i) {
      const common::json::Object& data = t.components[i].data;
      std::string canonical;
      verification::write_canonical_json(canonical, common::json::Value(data));
      auto signature = signer.sign(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
      daskor::trace::TraceEventRow& row = rows.events[i];
      row.original_content_hash = daskor::ingest::content_fingerprint(data);
      row.scrub_signature = common::base64_encode(signature.value());
      row.scrub_key_id = "engine-key";
      row.scrub_timestamp = scrub_time;
      row.verification_source = daskor::trace::VerificationSource::daskor;
    }
    out.rows.append(std::move(rows));
    out.features.push_back({t.agent_id_hash, t.trace_id, t.thought_id,
                            daskor::ingest::extract_features(t.to_json_value(), daskor::ingest::declared_axes(t))});
  }
  return out;
}

// The floor's one-row statements and their values, bound as the trace
// writes bind them, owned so that they outlive their binder.
std::vector<daskor::db::SqlParam> owned_params(const daskor::db::SqliteRowBinder& binder) {
  std::vector<daskor::db::SqlParam> out;
  for (const daskor::db::SqlParam& p : binder.params()) {
    if (const auto* view = std::get_if<std::string_view>(&p.value()))
      out.push_back(daskor::db::SqlParam::owned_text(std::string(*view)));
    else
      out.push_back(p);
  }
  return out;
}
std::vector<daskor::db::SqlParam> floor_event_values(const daskor::trace::TraceEventRow& e) {
  daskor::db::SqliteRowBinder binder;
  daskor::store::bind_trace_event_row(binder, e);
  return owned_params(binder);
}
std::vector<daskor::db::SqlParam> floor_call_values(const daskor::trace::LlmCallRow& call) {
  daskor::db::SqliteRowBinder binder;
  daskor::store::bind_llm_call_row(binder, call, call.parent_event_id);
  return owned_params(binder);
}
constexpr std::size_t kFloorParentEventIdValue = 3;
static_assert(daskor::store::kLlmCallColumns[kFloorParentEventIdValue] == "parent_event_id");
const std::string& floor_event_sql(bool with_features) {
  static const auto make = [](bool features) {
    return fmt::format(
        "INSERT INTO trace_events ({}{}) VALUES ({}) ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, "
        "attempt_index, ts) DO NOTHING",
        fmt::join(daskor::store::kTraceEventInsertColumns, ", "), features ? ", extracted_features" : "",
        daskor::db::sqlite_placeholders(daskor::store::kTraceEventInsertColumns.size() + (features ? 1 : 0)));
  };
  static const std::string with = make(true);
  static const std::string without = make(false);
  return with_features ? with : without;
}
const std::string& floor_call_sql() {
  static const std::string sql =
      fmt::format("INSERT INTO trace_llm_calls ({}) VALUES ({})", fmt::join(daskor::store::kLlmCallColumns, ", "),
                  daskor::db::sqlite_placeholders(daskor::store::kLlmCallColumns.size()));
  return sql;
}

std::shared_ptr<daskor::store::TraceWrites> sqlite_writes(std::shared_ptr<daskor::db::SqliteBackend> backend) {
  return std::make_shared<daskor::store::TraceWrites>(daskor::db::make_sqlite_lane(std::move(backend)));
}

// The floor's statements for one batch, every value bound beforehand: one
// prepared insert per event row (with its thought's features), one per
// LLM-call row, and the fold of the batch's rows into trace_heads.
struct FloorStatements {
  std::vector<std::vector<daskor::db::SqlParam>> events;
  std::vector<std::vector<daskor::db::SqlParam>> llm_calls;
  std::vector<std::string> feature_texts;  // owned here, bound by reference
};

FloorStatements floor_statements(const StoredForm& form) {
  FloorStatements out;
  out.feature_texts.reserve(form.features.size());
  for (const auto& f : form.features) out.feature_texts.push_back(f.features.to_json_text());
  std::size_t trace = 0;
  for (std::size_t i = 0; i < form.rows.events.size(); ++i) {
    const auto& e = form.rows.events[i];
    while (form.features[trace].trace_id != e.trace_id || form.features[trace].thought_id != e.thought_id) ++trace;
    auto values = floor_event_values(e);
    values.emplace_back(out.feature_texts[trace]);
    out.events.push_back(std::move(values));
  }
  for (const auto& call : form.rows.llm_calls) out.llm_calls.push_back(floor_call_values(call));
  return out;
}

daskor::db::SqliteResult<void> insert_floor(daskor::db::SqliteConnection& conn, const StoredForm& form,
                                            FloorStatements& statements) {
  return conn.transaction([&](daskor::db::SqliteConnection& c) -> daskor::db::SqliteResult<void> {
    std::vector<std::optional<std::int64_t>> ids;
    ids.reserve(statements.events.size());
    for (const auto& values : statements.events) {
      if (auto ran = c.run(floor_event_sql(true), values); !ran) return common::make_unexpected(std::move(ran).error());
      ids.push_back(sqlite3_last_insert_rowid(c.handle()));
    }
    for (std::size_t i = 0; i < statements.llm_calls.size(); ++i) {
      auto& values = statements.llm_calls[i];
      values[kFloorParentEventIdValue] = ids[form.rows.llm_call_event[i]];
      if (auto ran = c.run(floor_call_sql(), values); !ran) return common::make_unexpected(std::move(ran).error());
    }
    if (auto folded = daskor::store::record_trace_heads(*daskor::db::borrow_db(c), ids); !folded)
      return common::make_unexpected(
          daskor::db::SqliteError(daskor::db::SqliteError::Database{1, folded.error().message()}));
    return {};
  });
}

void BM_IngestSqlite(benchmark::State& state) {
  const auto batches = make_batches(kBatches, 0);
  SqliteFile file;
  const daskor::ingest::IngestPipeline pipeline(sqlite_writes(file.backend), daskor::scrub::null_scrubber(),
                                                scrub_signer(), "engine-key");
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

// The ingest's storage step alone: the rows and features of each batch,
// made beforehand, through the backend's one transaction.
void BM_StoreSqlite(benchmark::State& state) {
  const auto batches = make_batches(kBatches, 50);
  const auto signer = scrub_signer();
  const common::UtcTime scrub_time = fixed_scrub_time();
  std::vector<StoredForm> forms;
  for (const auto& b : batches) forms.push_back(stored_form(b, *signer, scrub_time));
  SqliteFile file;
  const daskor::store::TraceWrites writes(daskor::db::make_sqlite_lane(file.backend));
  std::vector<double> batch_ms;
  std::size_t next = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    StoredForm& form = forms[next++];
    const auto start = std::chrono::steady_clock::now();
    auto stored = file.runtime->block_on(writes.store_trace_batch_with_features(form.rows, std::move(form.features)));
    batch_ms.push_back(elapsed_ms(start));
    if (!stored || stored->stored.events_inserted != form.rows.events.size())
      state.SkipWithError(stored ? "rows conflicted" : stored.error().message().c_str());
  }
  report(state, std::move(batch_ms), sqlite_statements(batches.front().rows) - 1, process_cpu_ms() - cpu_start);
}
BENCHMARK(BM_StoreSqlite)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

// Whether the floor stores what the ingest stores: one batch through the
// pipeline into one file and through the floor's statements into another,
// then every stored column of both tables compared, as is the heads table.
std::string floor_mismatch(const SignedBatch& batch) {
  const common::UtcTime scrub_time = fixed_scrub_time();
  SqliteFile ingested;
  SqliteFile floored;
  const daskor::ingest::IngestPipeline pipeline(sqlite_writes(ingested.backend), daskor::scrub::null_scrubber(),
                                                scrub_signer(), "engine-key", [scrub_time] { return scrub_time; });
  auto summary = ingested.runtime->block_on(pipeline.receive_and_persist(batch.body, daskor::ingest::VerifyMode::Full));
  if (!summary) return summary.error().message();
  const StoredForm form = stored_form(batch, *scrub_signer(), scrub_time);
  FloorStatements statements = floor_statements(form);
  auto body = [&](daskor::db::SqliteConnection& c) { return insert_floor(c, form, statements); };
  if (auto done = floored.runtime->block_on(floored.backend->run(std::move(body))); !done)
    return done.error().message();
  const std::string other = (ingested.folder / "bench.db").string();
  auto compare = [other](daskor::db::SqliteConnection& c) -> daskor::db::SqliteResult<std::string> {
    if (auto attached = c.run("ATTACH DATABASE ?1 AS ingested", {daskor::db::SqlParam(other)}); !attached)
      return common::make_unexpected(std::move(attached).error());
    std::string differs;
    for (const char* table : {"trace_events", "trace_llm_calls", "trace_heads"}) {
      const std::string sql = fmt::format(
          "SELECT (SELECT count(*) FROM (SELECT * FROM main.{0} EXCEPT SELECT * FROM ingested.{0})) + (SELECT "
          "count(*) FROM (SELECT * FROM ingested.{0} EXCEPT SELECT * FROM main.{0})) + (SELECT count(*) FROM "
          "main.{0}) - (SELECT count(*) FROM ingested.{0}) + ((SELECT count(*) FROM main.{0}) = 0)",
          table);
      auto count = c.query_one(sql, {}, [](const daskor::db::SqliteRow& row) { return row.int64(0); });
      if (!count) return common::make_unexpected(std::move(count).error());
      if (*count != 0) differs += fmt::format("{} ", table);
    }
    (void)c.execute_batch("DETACH DATABASE ingested");
    return differs;
  };
  auto differs = floored.runtime->block_on(floored.backend->run(std::move(compare)));
  if (!differs) return differs.error().message();
  return differs->empty() ? std::string() : "the floor stores other rows than the ingest in " + *differs;
}

// What the floor stores of `batches`, made beforehand: each one's rows and
// features, and its statements' values.
struct FloorInput {
  std::vector<StoredForm> forms;
  std::vector<FloorStatements> statements;
};
FloorInput floor_input(const std::vector<SignedBatch>& batches) {
  const auto signer = scrub_signer();
  const common::UtcTime scrub_time = fixed_scrub_time();
  FloorInput input;
  for (const auto& b : batches) input.forms.push_back(stored_form(b, *signer, scrub_time));
  for (const auto& f : input.forms) input.statements.push_back(floor_statements(f));
  return input;
}

// The floor: strict Ed25519 of the same traces, then the rows the ingest
// stores (event rows with their features, LLM-call rows, trace heads) from
// values made beforehand, in one transaction.
void BM_FloorSqlite(benchmark::State& state) {
  const auto batches = make_batches(kBatches, 100);
  if (auto mismatch = floor_mismatch(make_batches(1, 99).front()); !mismatch.empty()) {
    state.SkipWithError(mismatch.c_str());
    for (auto _ : state) {
    }
    return;
  }
  FloorInput input = floor_input(batches);
  auto& forms = input.forms;
  auto& statements = input.statements;
  SqliteFile file;
  std::vector<double> batch_ms;
  std::size_t next = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t at = next++;
    verify_strict(state, batches[at]);
    auto body = [&](daskor::db::SqliteConnection& c) { return insert_floor(c, forms[at], statements[at]); };
    auto done = file.runtime->block_on(file.backend->run(std::move(body)));
    batch_ms.push_back(elapsed_ms(start));
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  report(state, std::move(batch_ms),
         2 + static_cast<double>(forms.front().rows.events.size() + forms.front().rows.llm_calls.size()) + 1,
         process_cpu_ms() - cpu_start);
}
BENCHMARK(BM_FloorSqlite)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

// The ingest on SQLite at state.range(0) batches in flight, each from its own
// caller, against the floor at as many in flight (each caller verifying
// strictly and storing its batch's rows, made beforehand, on the lane), in
// alternating rounds on two files of one process. Counters: ratio (the
// ingest's traces per second over the floor's: the goal is 0.95 or more),
// cpu_ratio (CPU per batch, ingest over floor), and lane_cpu_ms_per_batch
// for each (the SQLite lane thread's CPU: the database's share).
void BM_IngestAgainstFloorSqlite(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const auto ingested = make_batches(kBatches * static_cast<int>(in_flight), 500);
  const auto floored = make_batches(kBatches * static_cast<int>(in_flight), 600);
  FloorInput input = floor_input(floored);
  auto& forms = input.forms;
  auto& statements = input.statements;
  SqliteFile ingest_file;
  SqliteFile floor_file;
  const daskor::ingest::IngestPipeline pipeline(sqlite_writes(ingest_file.backend), daskor::scrub::null_scrubber(),
                                                scrub_signer(), "engine-key");
  struct Side {
    double seconds = 0, cpu_ms = 0, lane_ms = 0;
  } ingest, floor;
  // `store(k)` for in_flight batches at once, each on its own thread.
  auto round = [&](Side& side, const std::function<void(std::size_t)>& store, std::size_t first) {
    const double cpu = process_cpu_ms();
    const double lane = bench_support::threads_cpu_seconds("vis-sqlite");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < in_flight; ++k) callers.emplace_back([&, k] { store(first + k); });
    for (auto& c : callers) c.join();
    side.seconds += elapsed_ms(start) / 1e3;
    side.cpu_ms += process_cpu_ms() - cpu;
    // Both files' lane threads are idle in the other side's round.
    side.lane_ms += (bench_support::threads_cpu_seconds("vis-sqlite") - lane) * 1e3;
  };
  std::size_t next = 0;
  for (auto _ : state) {
    round(
        ingest,
        [&](std::size_t at) {
          auto summary = ingest_file.runtime->block_on(
              pipeline.receive_and_persist(ingested[at].body, daskor::ingest::VerifyMode::Full));
          if (!summary || summary->trace_events_inserted != ingested[at].rows.events.size())
            state.SkipWithError(summary ? "rows conflicted" : summary.error().message().c_str());
        },
        next);
    round(
        floor,
        [&](std::size_t at) {
          verify_strict(state, floored[at]);
          auto body = [&](daskor::db::SqliteConnection& c) { return insert_floor(c, forms[at], statements[at]); };
          if (auto done = floor_file.runtime->block_on(floor_file.backend->run(std::move(body))); !done)
            state.SkipWithError(done.error().message().c_str());
        },
        next);
    next += in_flight;
  }
  const double batches = static_cast<double>(next);
  state.counters["ingest_per_s"] = batches * kTracesPerBatch / ingest.seconds;
  state.counters["floor_per_s"] = batches * kTracesPerBatch / floor.seconds;
  state.counters["ratio"] = floor.seconds / ingest.seconds;
  state.counters["ingest_cpu_ms_per_batch"] = ingest.cpu_ms / batches;
  state.counters["floor_cpu_ms_per_batch"] = floor.cpu_ms / batches;
  state.counters["cpu_ratio"] = ingest.cpu_ms / floor.cpu_ms;
  state.counters["ingest_lane_cpu_ms_per_batch"] = ingest.lane_ms / batches;
  state.counters["floor_lane_cpu_ms_per_batch"] = floor.lane_ms / batches;
  state.SetItemsProcessed(static_cast<std::int64_t>(next) * kTracesPerBatch);
}
BENCHMARK(BM_IngestAgainstFloorSqlite)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(kInFlight)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kBatches)
    ->UseRealTime();

// The floor as it was first measured, for comparison: the event rows alone,
// without their features, the LLM-call rows or the heads, and without the
// scrub provenance; the payload texts made inside the timed region.
void BM_FloorSqliteEventsOnly(benchmark::State& state) {
  const auto batches = make_batches(kBatches, 150);
  SqliteFile file;
  std::vector<double> batch_ms;
  std::size_t next = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const SignedBatch& batch = batches[next++];
    verify_strict(state, batch);
    auto body = [&batch](daskor::db::SqliteConnection& c) -> daskor::db::SqliteResult<void> {
      return c.transaction([&](daskor::db::SqliteConnection& conn) -> daskor::db::SqliteResult<void> {
        for (const auto& e : batch.rows.events) {
          if (auto ran = conn.run(floor_event_sql(false), floor_event_values(e)); !ran)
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
BENCHMARK(BM_FloorSqliteEventsOnly)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

// The footprint of kFootprintTraces traces ingested into a new file at a
// page size of state.range(0) bytes (0: the store's own), and what that
// page size does to the ingest and to the reads of the stored corpus.
// Counters: bytes_per_trace (the database file after a checkpoint, over the
// traces), p50_ms / p99_ms of one batch, and the mean of a first summary
// page, a trace's detail and a trace count, each read 50 times after the
// ingest.
constexpr int kFootprintBatches = 100;

template <class Read>
double mean_read_ms(const Read& read) {
  constexpr int kReads = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) read();
  return elapsed_ms(start) / kReads;
}

// Each batch through the ingest, one after the other; the time of each.
std::vector<double> ingest_each(benchmark::State& state, common::Runtime& runtime,
                                const daskor::ingest::IngestPipeline& pipeline,
                                const std::vector<SignedBatch>& batches) {
  std::vector<double> batch_ms;
  for (const SignedBatch& batch : batches) {
    const auto start = std::chrono::steady_clock::now();
    auto summary = runtime.block_on(pipeline.receive_and_persist(batch.body, daskor::ingest::VerifyMode::Full));
    batch_ms.push_back(elapsed_ms(start));
    if (!summary) state.SkipWithError(summary.error().message().c_str());
  }
  return batch_ms;
}

void BM_FootprintSqlite(benchmark::State& state) {
  const auto batches = make_batches(kFootprintBatches, 2000);
  for (auto _ : state) {
    SqliteFile file(state.range(0));
    const daskor::ingest::IngestPipeline pipeline(sqlite_writes(file.backend), daskor::scrub::null_scrubber(),
                                                  scrub_signer(), "engine-key");
    std::vector<double> batch_ms = ingest_each(state, *file.runtime, pipeline, batches);
    auto checkpoint = [](daskor::db::SqliteConnection& c) {
      return c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    };
    (void)file.runtime->block_on(file.backend->run(std::move(checkpoint)));
    const double traces = static_cast<double>(batches.size()) * kTracesPerBatch;
    state.counters["bytes_per_trace"] =
        static_cast<double>(std::filesystem::file_size(file.folder / "bench.db")) / traces;
    const std::string middle = fmt::format("trace-{}", 2000 * 1000 + 50 * 1000 + 7);
    const daskor::store::TraceReadStore reads(daskor::db::make_sqlite_lane(file.backend));
    // A caller without a key: no directory look-up before the read.
    const daskor::store::ReaderAdmission keyless{
        std::nullopt, [](const daskor::store::ReaderFacts&) { return daskor::store::ReaderScope(); }};
    state.counters["read_first_page_ms"] =
        mean_read_ms([&] { (void)file.runtime->block_on(reads.list_trace_summaries({}, std::nullopt, 100, keyless)); });
    state.counters["read_detail_ms"] =
        mean_read_ms([&] { (void)file.runtime->block_on(reads.get_trace_detail(middle, keyless)); });
    state.counters["read_count_ms"] =
        mean_read_ms([&] { (void)file.runtime->block_on(reads.count_traces({}, keyless)); });
    report(state, std::move(batch_ms), sqlite_statements(batches.front().rows));
  }
}
BENCHMARK(BM_FootprintSqlite)
    ->Arg(0)
    ->Arg(4096)
    ->Arg(8192)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// PostgreSQL.

// A migrated database of this run, dropped at the end; none without a DSN.
struct PostgresDatabase {
  std::string admin_dsn;
  std::string name = fmt::format("vistrel_bench_{}", ::getpid());
  // The engine's runtime shape: a worker per core (the pool's connections
  // have a lane of their own).
  std::shared_ptr<common::Runtime> runtime = common::Runtime::create({.worker_threads = 0, .blocking_threads = 2});
  std::shared_ptr<daskor::db::PostgresBackend> backend;

  explicit PostgresDatabase(std::string dsn) : admin_dsn(std::move(dsn)) {
    auto admin = daskor::db::PgConnection::connect(admin_dsn).value();
    // Two texts: CREATE DATABASE may not share an implicit transaction.
    (void)admin.execute_batch(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    if (auto created = admin.execute_batch(fmt::format("CREATE DATABASE {}", name)); !created)
      throw std::runtime_error(created.error().message());
    backend = runtime->block_on(daskor::db::open_postgres_backend(runtime, database_dsn())).value();
    auto lease = runtime->block_on(daskor::db::pool_get_with_retry(backend->pool())).value();
    auto body = [sql = key_sql("vistrel.", "'\\x00'::bytea")](daskor::db::PgConnection& c) {
      return c.execute_batch(sql);
    };
    (void)runtime->block_on(lease.run(std::move(body)));
  }
  ~PostgresDatabase() {
    backend->close();
    backend.reset();
    runtime.reset();
    if (auto admin = daskor::db::PgConnection::connect(admin_dsn))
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
  const daskor::ingest::IngestPipeline pipeline(
      std::make_shared<daskor::store::TraceWrites>(daskor::db::make_postgres_lane(db.backend)),
      daskor::scrub::null_scrubber(), scrub_signer(), "engine-key");
  std::vector<double> batch_ms;
  std::mutex mutex;
  std::size_t next = 0;
  const double cpu_start = process_cpu_ms();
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
  report(state, std::move(batch_ms), 1 + postgres_store_statements(batches.front().rows), process_cpu_ms() - cpu_start);
}
BENCHMARK(BM_IngestPostgres)->Unit(benchmark::kMillisecond)->Iterations(kBatches)->UseRealTime();

// The floor at state.range(0) batches in flight, each from its own caller as
// in BM_IngestPostgres: what the database and the verification allow
// without the rest of the pipeline. With state.range(1) set it stores what
// the ingest stores (scrub provenance, each thought's features, made
// beforehand); without, the event rows as decomposed, with no features (the
// floor as first measured, for comparison).
void BM_FloorPostgres(benchmark::State& state) {
  if (pg_dsn() == nullptr) {
    state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
    for (auto _ : state) {
    }
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const bool as_ingest_stores = state.range(1) != 0;
  const auto batches = make_batches(kBatches * static_cast<int>(in_flight), 400);
  const auto signer = scrub_signer();
  const common::UtcTime scrub_time = fixed_scrub_time();
  std::vector<StoredForm> forms;
  for (const auto& b : batches) forms.push_back(stored_form(b, *signer, scrub_time));
  PostgresDatabase db(pg_dsn());
  const auto writes = std::make_shared<daskor::store::TraceWrites>(daskor::db::make_postgres_lane(db.backend));
  std::vector<double> batch_ms;
  std::mutex mutex;
  std::size_t next = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < in_flight; ++k) {
      StoredForm& form = forms[next];
      const SignedBatch& batch = batches[next++];
      callers.emplace_back([&, &batch = batch, &form = form] {
        const auto start = std::chrono::steady_clock::now();
        verify_strict(state, batch);
        auto stored =
            as_ingest_stores
                ? db.runtime->block_on(writes->store_trace_batch_with_features(form.rows, std::move(form.features)))
                : db.runtime->block_on(writes->store_trace_batch(batch.rows))
                      .map([](daskor::ingest::StoredTraceBatch rows) {
                        return daskor::ingest::StoredBatchWithFeatures{rows};
                      });
        const double ms = elapsed_ms(start);
        std::lock_guard lock(mutex);
        batch_ms.push_back(ms);
        if (!stored) state.SkipWithError(stored.error().message().c_str());
      });
    }
    for (auto& c : callers) c.join();
  }
  report(state, std::move(batch_ms), postgres_store_statements(batches.front().rows), process_cpu_ms() - cpu_start);
}
BENCHMARK(BM_FloorPostgres)
    ->ArgNames({"in_flight", "as_ingest_stores"})
    ->Args({1, 1})
    ->Args({kInFlight, 1})
    ->Args({kInFlight, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kBatches)
    ->UseRealTime();

}  // namespace

// The same corpus on PostgreSQL: bytes_per_trace is the size of the event,
// LLM-call and trace-heads tables with their indexes and TOAST, over the
// traces, after VACUUM.
void BM_FootprintPostgres(benchmark::State& state) {
  if (pg_dsn() == nullptr) {
    state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
    for (auto _ : state) {
    }
    return;
  }
  const auto batches = make_batches(kFootprintBatches, 2000);
  for (auto _ : state) {
    PostgresDatabase db(pg_dsn());
    const daskor::ingest::IngestPipeline pipeline(
        std::make_shared<daskor::store::TraceWrites>(daskor::db::make_postgres_lane(db.backend)),
        daskor::scrub::null_scrubber(), scrub_signer(), "engine-key");
    std::vector<double> batch_ms = ingest_each(state, *db.runtime, pipeline, batches);
    auto sizes = daskor::db::PgConnection::connect(db.database_dsn());
    if (!sizes || !sizes->execute_batch("VACUUM vistrel.trace_events, vistrel.trace_llm_calls, vistrel.trace_heads")) {
      state.SkipWithError("vacuum");
      continue;
    }
    auto total = sizes->query(
        "SELECT (pg_total_relation_size('vistrel.trace_events') + pg_total_relation_size('vistrel.trace_llm_calls') + "
        "pg_total_relation_size('vistrel.trace_heads'))::bigint AS bytes",
        {});
    if (!total || total->row_count() != 1) {
      state.SkipWithError("sizes");
      continue;
    }
    const double traces = static_cast<double>(batches.size()) * kTracesPerBatch;
    state.counters["bytes_per_trace"] = static_cast<double>((*total->rows().begin()).int64("bytes").value()) / traces;
    report(state, std::move(batch_ms), 1 + postgres_store_statements(batches.front().rows));
  }
}
BENCHMARK(BM_FootprintPostgres)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
