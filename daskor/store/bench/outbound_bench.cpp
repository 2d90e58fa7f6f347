// The durable outbound queue, each run beside the floor of the same
// statements run bare in the same process.
//
//   BM_CycleSqlite/0 / BM_CyclePostgres/0   one dispatcher cycle per iteration: 32 envelopes
//                          enqueued, claimed as one batch of 32, each reported delivered,
//                          through OutboundQueue (every operation its own task on the
//                          store's lane, as the Engine methods run them), one at a time
//   BM_CycleSqlite/1 / BM_CyclePostgres/1   the same with the 32 enqueues and the 32 reports
//                          each made at once, as 32 sends in flight make them: the queue
//                          writes them in groups (changes_per_group)
//   BM_FloorSqlite/0 / BM_FloorPostgres/0   the queue's own 32 inserts, claim statement and
//                          32 delivery updates (outbound_queue.hpp) with the same values,
//                          run one after another in one lane job per cycle, the claimed
//                          rows read for their ids alone (no checks, no row mapping)
//   BM_FloorSqlite/1 / BM_FloorPostgres/1   the same, each statement a lane job of its own
//                          (the hand-over to the lane that every operation pays, and
//                          nothing of the queue's own work)
//   BM_AckCycleSqlite/0 / BM_AckCyclePostgres/0   the same cycle of envelopes that want an
//                          acknowledgement, each then matched to its acknowledgement and
//                          reported acknowledged (match_ack_to_outbound, mark_ack_received)
//   BM_AckCycleSqlite/1 / BM_AckCyclePostgres/1   its enqueues, reports and acknowledgements
//                          (acknowledge_outbound) each made 32 at once
//   BM_AckFloorSqlite/0 / BM_AckFloorPostgres/0 (and /1)   its statements bare, as the floor
//                          above, the matched rows read for their ids alone
//   BM_ClaimSqlite / BM_ClaimPostgres   one claim of 32 with 100,000 pending rows due; the
//                          claimed rows are put back, untimed, between iterations
//   BM_LedgerSqlite/N / BM_LedgerPostgres/N   one record of a handled message into the receiver's
//                          ledger, full at a capacity of N (filled, untimed, by as many records
//                          made 256 at a time), each message sent after those before it: every
//                          record of a full ledger makes a row go, one at a time or a batch at a
//                          time; p50_us, p99_us and max_us of one record, cpu_us the process's
//                          CPU time a record (every thread; on PostgreSQL none of the server's),
//                          rows_held at the end
//   BM_LedgerFloorSqlite / BM_LedgerFloorPostgres   the record's insert alone, bare, a lane job
//                          of its own, into a table that keeps every row
//
// items_per_second is rows per second (records for the ledger); written_B_per_row is what the process
// wrote per row (write calls: SQLite's WAL and its checkpoints; PostgreSQL
// writes in its own processes, so there it counts nothing of the server's); the claim benchmarks add p50_ms and
// p99_ms of one claim. Goals: a claim under 5 ms with 100,000 pending rows on
// SQLite; a cycle within 1.5x of its floor. PostgreSQL runs need
// VISTREL_TEST_PG_DSN (a superuser DSN); a database is made and dropped by
// the run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/store/outbound/handled_messages.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "outbound_envelope.hpp"
#include "outbound_store.hpp"
#include "postgres/postgres_backend.hpp"
#include "process_use.hpp"
#include "sql/postgres_db.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

using daskor::db::Db;
using daskor::db::DbLane;
using daskor::db::SqlDialect;
using daskor::db::SqlValues;
using daskor::store::OutboundQueue;

constexpr int kBatch = 32;
constexpr int kPendingRows = 100000;

std::shared_ptr<common::Runtime> bench_runtime() {
  static auto runtime = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return runtime;
}

const char* pg_dsn() {
  const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
  return dsn != nullptr && *dsn != '\0' ? dsn : nullptr;
}

// `dsn` naming database `name` instead, as keyword text (libpq reads URIs and
// keyword texts alike).
std::string dsn_for_database(const std::string& dsn, const std::string& name) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &error);
  if (error) PQfreemem(error);
  if (options == nullptr) throw std::runtime_error("VISTREL_TEST_PG_DSN does not parse");
  std::string out = fmt::format("dbname={}", name);
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::string_view(o->keyword) == "dbname") continue;
    std::string value;
    for (const char c : std::string_view(o->val)) {
      if (c == '\'' || c == '\\') value += '\\';
      value += c;
    }
    out += fmt::format(" {}='{}'", o->keyword, value);
  }
  PQconninfoFree(options);
  return out;
}

// A migrated store of either dialect holding the two federation keys the
// queue's rows name: a SQLite file in a temporary folder, or a PostgreSQL
// database made for the run.
class ScratchStore {
 public:
  // body(Db&)'s result, run on the store's lane.
  template <class Body>
  auto on_lane(Body body) {
    return bench_runtime()->block_on(lane_->run(std::move(body))).value();
  }

  explicit ScratchStore(SqlDialect dialect) : dialect_(dialect) {
    const auto runtime = bench_runtime();
    if (dialect == SqlDialect::sqlite) {
      sqlite_.emplace(runtime, "vistrel-outbound-bench");
      lane_ = sqlite_->lane();
    } else {
      admin_ = daskor::db::PgConnection::connect(pg_dsn()).value();
      database_ = fmt::format("vistrel_outbound_bench_{}", ::getpid());
      (void)admin_->execute_batch(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_));
      if (auto made = admin_->execute_batch(fmt::format("CREATE DATABASE {}", database_)); !made)
        throw std::runtime_error(made.error().message());
      postgres_ =
          runtime->block_on(daskor::db::open_postgres_backend(runtime, dsn_for_database(pg_dsn(), database_))).value();
      lane_ = daskor::db::make_postgres_lane(postgres_);
      bench_outbound::add_queue_keys(*runtime, *lane_);
    }
  }
  ~ScratchStore() {
    lane_.reset();
    if (sqlite_) {
      sqlite_.reset();
    } else {
      postgres_->close();
      postgres_.reset();
      (void)admin_->execute_batch(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_));
    }
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  SqlDialect dialect() const { return dialect_; }
  const std::shared_ptr<DbLane>& lane() const { return lane_; }
  OutboundQueue queue() const { return OutboundQueue(lane_); }

 private:
  SqlDialect dialect_;
  std::optional<bench_outbound::SqliteQueueStore> sqlite_;
  std::shared_ptr<daskor::db::PostgresBackend> postgres_;
  std::optional<daskor::db::PgConnection> admin_;
  std::string database_;
  std::shared_ptr<DbLane> lane_;
};

daskor::outbound::OutboundEnqueue envelope(int n, bool wants_ack = false) {
  daskor::outbound::OutboundEnqueue r;
  r.sender_key_id = "sender";
  r.destination_key_id = "peer";
  r.message_type = "accord_event_batch";
  r.wendril_schema_version = "2";
  bench_outbound::fill_envelope(r, n);
  r.max_attempts = 5;
  r.ttl_seconds = 3600;
  r.next_attempt_after = common::UtcTime::from_unix_millis(common::utc_now().unix_millis());
  if (wants_ack) {
    r.requires_ack = true;
    r.ack_timeout_seconds = 3600;
  }
  return r;
}

// The acknowledgement envelope a receiver sends back, of a usual size.
const std::vector<std::uint8_t>& ack_bytes() {
  static const std::vector<std::uint8_t> bytes(700, 'a');
  return bytes;
}

// The bytes this process has handed to write calls so far.
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

void count_written(benchmark::State& state, std::uint64_t since) {
  const double rows = static_cast<double>(state.iterations()) * kBatch;
  state.counters["written_B_per_row"] = rows > 0 ? static_cast<double>(written_bytes() - since) / rows : 0;
}

bool skip_without_postgres(benchmark::State& state, SqlDialect dialect) {
  if (dialect == SqlDialect::sqlite || pg_dsn() != nullptr) return false;
  state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
  for (auto _ : state) {
  }
  return true;
}

// Runs op(i) for every i in [0, n) as tasks of their own, all started at
// once, and waits for them all: as many callers as sends in flight.
template <class Op>
void all_at_once(common::Runtime& runtime, int n, Op op) {
  std::latch done(n);
  for (int i = 0; i < n; ++i) {
    auto one = [](Op& o, int k, std::latch& d) -> common::Task<void> {
      co_await o(k);
      d.count_down();
    };
    if (!runtime.spawn(one(op, i, done))) done.count_down();
  }
  done.wait();
}

// With `acknowledged` each envelope wants an acknowledgement, and each is
// then matched to it and reported acknowledged. With `together` the 32
// enqueues, the 32 reports and the 32 acknowledgements of a cycle are each
// made at once, as a dispatcher with 32 sends in flight makes them (the
// acknowledgement's match and mark one call), and the queue writes each such
// burst in one transaction; changes_per_group counts how many it took
// together.
void run_cycle(benchmark::State& state, SqlDialect dialect, bool acknowledged = false) {
  if (skip_without_postgres(state, dialect)) return;
  const bool together = state.range(0) != 0;
  ScratchStore store(dialect);
  const OutboundQueue queue = store.queue();
  const auto runtime = bench_runtime();
  std::atomic<int> n{0};
  std::atomic<bool> failed{false};
  const std::uint64_t written = written_bytes();
  for (auto _ : state) {
    if (together) {
      all_at_once(*runtime, kBatch, [&](int) -> common::Task<void> {
        auto request = envelope(n++, acknowledged);
        if (!co_await queue.enqueue_outbound(std::move(request))) failed = true;
      });
    } else {
      for (int i = 0; i < kBatch; ++i)
        (void)runtime->block_on(queue.enqueue_outbound(envelope(n++, acknowledged))).value();
    }
    auto claimed = runtime->block_on(queue.claim_pending_outbound(kBatch, 30, "bench")).value();
    if (claimed.size() != static_cast<std::size_t>(kBatch)) state.SkipWithError("short claim");
    if (together) {
      all_at_once(*runtime, kBatch, [&](int i) -> common::Task<void> {
        if (!co_await queue.mark_transport_delivered(claimed[static_cast<std::size_t>(i)].queue_id, "https"))
          failed = true;
      });
      if (acknowledged)
        all_at_once(*runtime, kBatch, [&](int i) -> common::Task<void> {
          auto settled = co_await queue.acknowledge_outbound(claimed[static_cast<std::size_t>(i)].body_sha256,
                                                             std::string("peer"), ack_bytes());
          if (!settled || !*settled) failed = true;
        });
      if (failed) state.SkipWithError("a change failed");
      continue;
    }
    for (const auto& row : claimed)
      if (!runtime->block_on(queue.mark_transport_delivered(row.queue_id, "https"))) state.SkipWithError("report");
    if (!acknowledged) continue;
    for (const auto& row : claimed) {
      auto matched = runtime->block_on(queue.match_ack_to_outbound(row.body_sha256, std::string("peer")));
      if (!matched || !*matched) {
        state.SkipWithError("no match");
        break;
      }
      if (!runtime->block_on(queue.mark_ack_received((*matched)->queue_id, ack_bytes()))) state.SkipWithError("ack");
    }
  }
  count_written(state, written);
  const auto groups = queue.grouped_counts();
  state.counters["changes_per_group"] =
      groups.groups > 0 ? static_cast<double>(groups.changes) / static_cast<double>(groups.groups) : 0;
  state.SetItemsProcessed(state.iterations() * kBatch);
}

std::string floor_uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// The floor's cycle. With `job_per_statement` each statement is a lane job
// of its own, as each of the queue's operations is; without, the cycle is one
// job.
void run_floor(benchmark::State& state, SqlDialect dialect, bool acknowledged = false) {
  if (skip_without_postgres(state, dialect)) return;
  const bool job_per_statement = state.range(0) != 0;
  ScratchStore store(dialect);
  int n = 0;
  std::vector<std::string> ids;
  std::vector<std::vector<std::uint8_t>> digests;  // of the claimed rows' bodies
  common::UtcTime now;
  auto insert = [&](Db& db) {
    const auto r = envelope(n, acknowledged);
    SqlValues values;
    const auto sql = daskor::store::outbound_insert_statement(values, floor_uuid(n++), r, r.next_attempt_after);
    (void)db.execute(sql, values).value();
  };
  auto claim = [&](Db& db) {
    now = common::UtcTime::from_unix_millis(common::utc_now().unix_millis());
    SqlValues values;
    const std::string sql = daskor::store::outbound_claim_statement(db.dialect(), values, now, kBatch,
                                                                    *now.plus(std::chrono::seconds(30)), "bench");
    ids.clear();
    digests.clear();
    auto claimed = db.query(sql, values, [&](daskor::db::DbRow& row) -> daskor::db::DbResult<bool> {
      ids.push_back(row.text("queue_id").value());
      if (acknowledged) digests.push_back(row.blob("body_sha256").value());
      return true;
    });
    if (!claimed) throw std::runtime_error(claimed.error().message());
  };
  auto deliver = [&](Db& db, const std::string& id) {
    SqlValues values;
    const auto sql = daskor::store::outbound_delivered_statement(values, now, "https");
    values.text(id);
    (void)db.execute(sql, values).value();
  };
  // The acknowledgement of the row whose body hashes to `digest`: its match,
  // read for the id alone, and its report.
  auto acknowledge = [&](Db& db, const std::vector<std::uint8_t>& digest) {
    SqlValues match;
    const std::string& sql =
        daskor::store::outbound_match_ack_statement(db.dialect(), match, digest, std::string("peer"));
    std::string id;
    auto found = db.query(sql, match, [&id](daskor::db::DbRow& row) -> daskor::db::DbResult<bool> {
      id = row.text("queue_id").value();
      return false;
    });
    if (!found || id.empty()) throw std::runtime_error("no match");
    SqlValues values;
    const auto received = daskor::store::outbound_ack_received_statement(values, ack_bytes(), now);
    values.text(id);
    (void)db.execute(received, values).value();
  };
  auto run = [&](auto step) {
    store.on_lane([&](Db& db) {
      step(db);
      return 0;
    });
  };
  const std::uint64_t written = written_bytes();
  for (auto _ : state) {
    if (job_per_statement) {
      for (int i = 0; i < kBatch; ++i) run(insert);
      run(claim);
      for (const std::string& id : ids) run([&](Db& db) { deliver(db, id); });
      for (const auto& digest : digests) run([&](Db& db) { acknowledge(db, digest); });
    } else {
      run([&](Db& db) {
        for (int i = 0; i < kBatch; ++i) insert(db);
        claim(db);
        for (const std::string& id : ids) deliver(db, id);
        for (const auto& digest : digests) acknowledge(db, digest);
      });
    }
  }
  count_written(state, written);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void run_claim(benchmark::State& state, SqlDialect dialect) {
  if (skip_without_postgres(state, dialect)) return;
  ScratchStore store(dialect);
  // The pending rows in one statement, due over the past day.
  store.on_lane([&](Db& db) {
    const std::string rows =
        dialect == SqlDialect::sqlite
            ? "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < $1) "
              "SELECT printf('00000000-0000-4000-8000-%012x', i) AS id, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
              "printf('-%d seconds', i % 86400)) AS due FROM seq"
            : "SELECT format('00000000-0000-4000-8000-%s', lpad(to_hex(i), 12, '0'))::uuid AS id, "
              "now() - make_interval(secs => i % 86400) AS due FROM generate_series(1, $1) AS i";
    const std::string sql = fmt::format(
        "INSERT INTO vistrel.wendril_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
        "wendril_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
        "next_attempt_after, max_attempts, ttl_seconds, requires_ack) SELECT q.id, 'sender', 'peer', 'm', '2', $2, $3, "
        "1, 'pending', q.due, q.due, 5, 3600, {} FROM ({}) AS q",
        dialect == SqlDialect::sqlite ? "0" : "false", rows);
    SqlValues values;
    values.int64(kPendingRows);
    values.blob(std::vector<std::uint8_t>{1});
    values.blob(std::vector<std::uint8_t>(32, 1));
    (void)db.execute(sql, values).value();
    if (dialect == SqlDialect::postgres) (void)db.execute("ANALYZE vistrel.wendril_outbound_queue").value();
    return 0;
  });
  const OutboundQueue queue = store.queue();
  const auto runtime = bench_runtime();
  std::vector<double> claim_ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto claimed = runtime->block_on(queue.claim_pending_outbound(kBatch, 30, "bench")).value();
    claim_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    state.PauseTiming();
    if (claimed.size() != static_cast<std::size_t>(kBatch)) state.SkipWithError("short claim");
    store.on_lane([&](Db& db) {
      for (const auto& row : claimed) {
        SqlValues values;
        values.text(row.queue_id);
        (void)db
            .execute(
                "UPDATE vistrel.wendril_outbound_queue SET status = 'pending', attempt_count = 0, "
                "last_attempt_at = NULL, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $1::uuid",
                values)
            .value();
      }
      return 0;
    });
    state.ResumeTiming();
  }
  std::sort(claim_ms.begin(), claim_ms.end());
  auto at = [&](double q) {
    return claim_ms.empty() ? 0.0 : claim_ms[static_cast<std::size_t>(q * (claim_ms.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Message n of the ledger benchmarks: sent n milliseconds after the first,
// to be kept a day.
daskor::store::HandledMessage handled_message(std::int64_t n) {
  static const common::UtcTime first = common::UtcTime::from_unix_millis(common::utc_now().unix_millis());
  const common::UtcTime now = common::utc_now();
  std::vector<std::uint8_t> digest(32, 0);
  for (std::size_t i = 0; i < 8; ++i) digest[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return daskor::store::HandledMessage{"peer",
                                       floor_uuid(static_cast<int>(n)),
                                       std::move(digest),
                                       now,
                                       *now.plus(std::chrono::hours(24)),
                                       *first.plus(std::chrono::milliseconds(n))};
}

// The p-th fraction of `sorted` (ascending).
double quantile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void run_ledger(benchmark::State& state, SqlDialect dialect) {
  if (skip_without_postgres(state, dialect)) return;
  const std::int64_t capacity = state.range(0);
  ScratchStore store(dialect);
  const daskor::store::HandledMessages ledger(store.lane());
  const auto runtime = bench_runtime();
  std::atomic<bool> failed{false};
  for (std::int64_t filled = 0; filled < capacity; filled += 256) {
    const int chunk = static_cast<int>(std::min<std::int64_t>(256, capacity - filled));
    all_at_once(*runtime, chunk, [&](int i) -> common::Task<void> {
      if (!co_await ledger.record_handled(handled_message(filled + i), capacity)) failed = true;
    });
  }
  if (failed) state.SkipWithError("a record of the fill failed");
  std::int64_t n = capacity;
  std::vector<double> record_us;
  const auto use = bench_support::ProcessUse::now();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!runtime->block_on(ledger.record_handled(handled_message(n++), capacity))) {
      state.SkipWithError("a record failed");
      break;
    }
    record_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  const double cpu = bench_support::ProcessUse::since(use).cpu;
  std::sort(record_us.begin(), record_us.end());
  state.counters["cpu_us"] = record_us.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(record_us.size());
  state.counters["p50_us"] = quantile(record_us, 0.50);
  state.counters["p99_us"] = quantile(record_us, 0.99);
  state.counters["max_us"] = record_us.empty() ? 0.0 : record_us.back();
  state.counters["rows_held"] = static_cast<double>(runtime->block_on(ledger.handled_count()).value());
  state.SetItemsProcessed(state.iterations());
}

void run_ledger_floor(benchmark::State& state, SqlDialect dialect) {
  if (skip_without_postgres(state, dialect)) return;
  ScratchStore store(dialect);
  std::int64_t n = 0;
  for (auto _ : state) {
    store.on_lane([&](Db& db) {
      SqlValues row(SqlValues::Times::microseconds);
      (void)common::sql::bind_row(handled_message(n++), row);
      (void)db.execute("INSERT INTO vistrel.wendril_handled_messages (sender_key_id, message_id, body_sha256, "
                       "handled_at, expires_at, sent_at) VALUES ($1, $2, $3, $4, $5, $6)",
                       row)
          .value();
      return 0;
    });
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CycleSqlite(benchmark::State& state) { run_cycle(state, SqlDialect::sqlite); }
void BM_FloorSqlite(benchmark::State& state) { run_floor(state, SqlDialect::sqlite); }
void BM_CyclePostgres(benchmark::State& state) { run_cycle(state, SqlDialect::postgres); }
void BM_FloorPostgres(benchmark::State& state) { run_floor(state, SqlDialect::postgres); }
void BM_AckCycleSqlite(benchmark::State& state) { run_cycle(state, SqlDialect::sqlite, true); }
void BM_AckFloorSqlite(benchmark::State& state) { run_floor(state, SqlDialect::sqlite, true); }
void BM_AckCyclePostgres(benchmark::State& state) { run_cycle(state, SqlDialect::postgres, true); }
void BM_AckFloorPostgres(benchmark::State& state) { run_floor(state, SqlDialect::postgres, true); }
void BM_ClaimSqlite(benchmark::State& state) { run_claim(state, SqlDialect::sqlite); }
void BM_ClaimPostgres(benchmark::State& state) { run_claim(state, SqlDialect::postgres); }
void BM_LedgerSqlite(benchmark::State& state) { run_ledger(state, SqlDialect::sqlite); }
void BM_LedgerPostgres(benchmark::State& state) { run_ledger(state, SqlDialect::postgres); }
void BM_LedgerFloorSqlite(benchmark::State& state) { run_ledger_floor(state, SqlDialect::sqlite); }
void BM_LedgerFloorPostgres(benchmark::State& state) { run_ledger_floor(state, SqlDialect::postgres); }

BENCHMARK(BM_CycleSqlite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FloorSqlite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CyclePostgres)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FloorPostgres)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AckCycleSqlite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AckFloorSqlite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AckCyclePostgres)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AckFloorPostgres)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ClaimSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_ClaimPostgres)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
// 4,000 records: a dozen batches of a ledger of 10,000 (313 records each).
BENCHMARK(BM_LedgerSqlite)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(4000);
BENCHMARK(BM_LedgerPostgres)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(4000);
BENCHMARK(BM_LedgerFloorSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(4000);
BENCHMARK(BM_LedgerFloorPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(4000);

}  // namespace

VISTREL_FRAME_DELETE_WARNING_ON
