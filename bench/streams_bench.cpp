// Stream proofs and appends on SQLite and, when VISTREL_TEST_PG_DSN names a
// server, on a PostgreSQL database of its own. The log of a stream is kept as
// it grows, so a proof reads O(log n) nodes: an inclusion or consistency
// proof over the largest stream (1,000,000 chunks on SQLite, 100,000 on
// PostgreSQL, where set-up pays a round trip per batch) should cost at most
// 3x one over 1,000. Each proof benchmark times the same proof over the
// 1,000-chunk stream of the same database in the same process afterwards
// and reports the ratio (ratio_to_1k); the append benchmarks report appends
// per second and the ratio of appending to the largest stream against
// appending to a fresh one.
//
// Set-up writes the chunk rows in one transaction and builds each stream's
// kept log from them (the same path an older stream takes on its next append).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "crypto/sha.hpp"
#include "daskor/store/streams/streams.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_connection.hpp"
#include "postgres_dsn.hpp"
#include "scratch_sqlite.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"

namespace {

namespace db = daskor::db;
namespace store = daskor::store;

void die(std::string_view what, const std::string& text) {
  fmt::print(stderr, "{}: {}\n", what, text);
  std::abort();
}

// One database the benchmarks drive through a Db on a connection of their
// own; sizes[0] is the stream every ratio is taken against.
struct Target {
  std::string name;
  std::vector<std::uint64_t> sizes;
  db::Db* db = nullptr;
  std::uint64_t largest() const { return sizes.back(); }
};

std::string stream_name(std::uint64_t n) { return fmt::format("s{}", n); }

void build_stream(Target& t, std::uint64_t n) {
  auto& db = *t.db;
  const auto started = std::chrono::steady_clock::now();
  if (auto begun = db.begin(); !begun) die("begin", begun.error().message());
  const std::string stream = stream_name(n);
  // 500 rows a statement: well under either dialect's bound on parameters.
  constexpr std::uint64_t kRowsPerInsert = 500;
  for (std::uint64_t first = 0; first < n; first += kRowsPerInsert) {
    const std::uint64_t last = std::min(n, first + kRowsPerInsert);
    db::SqlValues rows;
    std::string sql =
        "INSERT INTO vistrel.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) VALUES ";
    for (std::uint64_t i = first; i < last; ++i) {
      const std::string label = fmt::format("{}:{}", stream, i);
      if (i != first) sql += ',';
      sql += fmt::format("({}, {}, {}, {}, {})", rows.text(stream), rows.int64(static_cast<std::int64_t>(i)),
                         rows.blob(crypto::sha256(std::string_view(label))), rows.int64(0), rows.int64(1024));
    }
    auto inserted = db.execute(sql, rows);
    if (!inserted) die("chunk rows", inserted.error().message());
  }
  auto head = store::rebuild_stream_log(db, stream);
  if (!head) die("rebuild", head.error().message());
  if (auto committed = db.commit(); !committed) die("commit", committed.error().message());
  fmt::print(stderr, "{}: stream of {} chunks built in {:.1f} s\n", t.name, n,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// One proof of the kind over a stream of n chunks, at a leaf chosen by `pick`.
using Proof = void (*)(db::Db& db, std::uint64_t n, std::uint64_t pick);

void inclusion(db::Db& db, std::uint64_t n, std::uint64_t pick) {
  auto proof = store::stream_inclusion_proof(db, stream_name(n), pick % n, n);
  if (!proof || !*proof) die("inclusion", proof ? "none" : proof.error().message());
  benchmark::DoNotOptimize(proof);
}

void consistency(db::Db& db, std::uint64_t n, std::uint64_t pick) {
  auto proof = store::stream_consistency_proof(db, stream_name(n), 1 + pick % (n - 1), n);
  if (!proof || !*proof) die("consistency", proof ? "none" : proof.error().message());
  benchmark::DoNotOptimize(proof);
}

void root_gate(db::Db& db, std::uint64_t n, std::uint64_t pick) {
  store::SignedTreeHead sth;
  sth.tree_size = n - pick % 2;
  auto gate = store::check_sth_root(db, sth, stream_name(n));  // refused: the root is wrong
  benchmark::DoNotOptimize(gate);
}

double seconds_per(db::Db& db, Proof proof, std::uint64_t n, std::uint64_t count, std::mt19937_64& picks) {
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i) proof(db, n, picks());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / static_cast<double>(count);
}

void proof_benchmark(benchmark::State& state, const Target& t, Proof proof, std::uint64_t n) {
  std::mt19937_64 picks(n);
  std::uint64_t count = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    proof(*t.db, n, picks());
    ++count;
  }
  const double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / static_cast<double>(count);
  std::mt19937_64 floor_picks(n);
  const double floor = seconds_per(*t.db, proof, t.sizes[0], count, floor_picks);
  state.counters["floor_us"] = floor * 1e6;
  state.counters["ratio_to_1k"] = per / floor;
}

// Appends chunks to `stream` (its own transaction each), from `next_seq` on.
double append_seconds(db::Db& db, const std::string& stream, std::uint64_t& next_seq, std::uint64_t count) {
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i, ++next_seq) {
    daskor::content::InlineBytes bytes(1024, static_cast<std::uint8_t>(next_seq));
    bytes[0] = static_cast<std::uint8_t>(next_seq >> 8);
    bytes[1] = static_cast<std::uint8_t>(next_seq >> 16);
    auto appended = store::append_stream_chunk(db, stream, next_seq, daskor::content::BlobBody(std::move(bytes)), 0,
                                               store::kStreamInlineCap, common::utc_now());
    if (!appended) die("append", appended.error().message());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Onto the largest stream, against appends onto a fresh one in the same process.
// The benchmark runs several times; each run goes on where the last one stopped.
void append_benchmark(benchmark::State& state, const Target& t, std::uint64_t& next_seq, std::uint64_t& runs) {
  std::uint64_t fresh_seq = 0;
  const std::string fresh = fmt::format("fresh-{}", runs++);
  std::uint64_t count = 0;
  double spent = 0;
  for (auto _ : state) {
    spent += append_seconds(*t.db, stream_name(t.largest()), next_seq, 1);
    ++count;
  }
  const double floor = append_seconds(*t.db, fresh, fresh_seq, count);
  state.counters["appends_per_s"] = static_cast<double>(count) / spent;
  state.counters["fresh_appends_per_s"] = static_cast<double>(count) / floor;
  state.counters["ratio_to_fresh"] = (spent / static_cast<double>(count)) / (floor / static_cast<double>(count));
}

void register_target(Target& t) {
  // SQLite keeps its benchmarks' earlier names.
  const std::string prefix = t.name == "sqlite" ? "streams" : fmt::format("streams_{}", t.name);
  for (const auto n : t.sizes) {
    benchmark::RegisterBenchmark(fmt::format("{}/inclusion_proof/{}", prefix, n).c_str(), [&t, n](benchmark::State& s) {
      proof_benchmark(s, t, inclusion, n);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("{}/consistency_proof/{}", prefix, n).c_str(), [&t,
                                                                                             n](benchmark::State& s) {
      proof_benchmark(s, t, consistency, n);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("{}/tree_head_root_gate/{}", prefix, n).c_str(), [&t,
                                                                                               n](benchmark::State& s) {
      proof_benchmark(s, t, root_gate, n);
    })->Unit(benchmark::kMicrosecond);
  }
  auto next_seq = std::make_shared<std::uint64_t>(t.largest());
  auto runs = std::make_shared<std::uint64_t>(0);
  benchmark::RegisterBenchmark(fmt::format("{}/append/{}", prefix, t.largest()).c_str(), [&t, next_seq,
                                                                                          runs](benchmark::State& s) {
    append_benchmark(s, t, *next_seq, *runs);
  })->Unit(benchmark::kMicrosecond);
}

void admin(const std::string& server, const std::string& sql) {
  auto c = db::PgConnection::connect(server);
  if (!c) die("connect", c.error().message());
  if (auto done = c->execute_batch(sql); !done) die(sql, done.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<Target>> targets;

  bench_support::ScratchSqlite sqlite{"vistrel-streams-bench"};
  const auto sqlite_db = db::borrow_db(sqlite.conn());
  targets.push_back(std::make_unique<Target>(Target{"sqlite", {1'000, 100'000, 1'000'000}, sqlite_db.get()}));

  // PostgreSQL: the backend's open applies the migrations; the benchmarks
  // then run on one connection of their own, as the SQLite ones do.
  const char* server = std::getenv("VISTREL_TEST_PG_DSN");
  const std::string database = fmt::format("vistrel_streams_bench_{}", ::getpid());
  std::optional<db::PgConnection> pg_conn;
  std::unique_ptr<db::Db> pg_db;
  const bool postgres = server != nullptr && *server != '\0';
  if (postgres) {
    admin(server, fmt::format("CREATE DATABASE {}", database));
    const auto rt = common::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
    auto opened = rt->block_on(db::open_postgres_backend(rt, bench_support::with_database(server, database)));
    if (!opened) die("open postgres", opened.error().message());
    (*opened)->close();
    rt->shutdown();
    auto conn = db::PgConnection::connect(bench_support::with_database(server, database));
    if (!conn) die("connect", conn.error().message());
    pg_conn.emplace(std::move(*conn));
    pg_db = db::borrow_db(*pg_conn);
    targets.push_back(std::make_unique<Target>(Target{"postgres", {1'000, 100'000}, pg_db.get()}));
  }

  for (auto& t : targets) {
    for (const auto n : t->sizes) build_stream(*t, n);
    register_target(*t);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (postgres) {
    pg_db.reset();
    pg_conn.reset();
    admin(server, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database));
  }
  return 0;
}
