// Stream proofs and appends through the engine's stream operations, on an
// engine over SQLite and, when VISTREL_TEST_PG_DSN names a server, over a
// PostgreSQL database of its own. The log of a stream is kept as
// it grows, so a proof reads O(log n) nodes: an inclusion or consistency
// proof over the largest stream (1,000,000 chunks on SQLite, 100,000 on
// PostgreSQL, where set-up pays a round trip per batch) should cost at most
// 3x one over 1,000. Each proof benchmark times the same proof over the
// 1,000-chunk stream of the same database in the same process afterwards
// and reports the ratio (ratio_to_1k); the append benchmarks report appends
// per second and the ratio of appending to the largest stream against
// appending to a fresh one.
//
// Set-up writes the chunk rows in one transaction on a lane of its own and
// appends one chunk through the engine, whose append builds the stream's
// kept log from them (the path an older stream takes on its next append);
// each stream of n chunks so holds n + 1, and its proofs are asked at size n.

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
#include "daskor/engine/streams.hpp"
#include "floor_engine.hpp"

namespace {

namespace db = daskor::db;
namespace engine = daskor::engine;

void die(std::string_view what, const std::string& text) {
  fmt::print(stderr, "{}: {}\n", what, text);
  std::abort();
}

// One engine the benchmarks drive; sizes[0] is the stream every ratio is
// taken against.
struct Target {
  std::string name;
  std::vector<std::uint64_t> sizes;
  std::unique_ptr<bench_support::FloorEngine> engine;
  std::uint64_t largest() const { return sizes.back(); }
  const std::shared_ptr<engine::EngineCell>& cell() const { return engine->cell(); }
  template <class T>
  T run(common::Task<T> task) const {
    return engine->run(std::move(task));
  }
};

daskor::content::BlobBody chunk_body(std::uint64_t seq) {
  daskor::content::InlineBytes bytes(1024, static_cast<std::uint8_t>(seq));
  bytes[0] = static_cast<std::uint8_t>(seq >> 8);
  bytes[1] = static_cast<std::uint8_t>(seq >> 16);
  return daskor::content::BlobBody(std::move(bytes));
}

std::string stream_name(std::uint64_t n) { return fmt::format("s{}", n); }

void build_stream(Target& t, std::uint64_t n) {
  const auto started = std::chrono::steady_clock::now();
  const std::string stream = stream_name(n);
  auto written = t.run(t.engine->lane().run([&stream, n](db::Db& db) -> db::DbResult<bool> {
    return db.transaction([&](db::Db& c) -> db::DbResult<bool> {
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
        if (auto inserted = c.execute(sql, rows); !inserted) return common::make_unexpected(std::move(inserted).error());
      }
      return true;
    });
  }));
  if (!written) die("chunk rows", written.error().message());
  if (!*written) die("chunk rows", written->error().message());
  auto appended = t.run(engine::put_blob_chunk(t.cell(), stream, n, chunk_body(n), 0));
  if (!appended) die("first append", appended.error().message());
  fmt::print(stderr, "{}: stream of {} chunks built in {:.1f} s\n", t.name, n,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// One proof of the kind over a stream of n chunks, at a leaf chosen by `pick`.
using Proof = void (*)(const Target& t, std::uint64_t n, std::uint64_t pick);

void inclusion(const Target& t, std::uint64_t n, std::uint64_t pick) {
  auto proof = t.run(engine::stream_inclusion_proof(t.cell(), stream_name(n), pick % n, n));
  if (!proof || !*proof) die("inclusion", proof ? "none" : proof.error().message());
  benchmark::DoNotOptimize(proof);
}

void consistency(const Target& t, std::uint64_t n, std::uint64_t pick) {
  auto proof = t.run(engine::stream_consistency_proof(t.cell(), stream_name(n), 1 + pick % (n - 1), n));
  if (!proof || !*proof) die("consistency", proof ? "none" : proof.error().message());
  benchmark::DoNotOptimize(proof);
}

// A head whose root is wrong, refused at the root gate, before any key is
// looked up.
void root_gate(const Target& t, std::uint64_t n, std::uint64_t pick) {
  engine::SignedTreeHead sth;
  sth.log_id = "stream:" + stream_name(n);
  sth.tree_size = n - pick % 2;
  auto gate = t.run(engine::put_stream_sth(t.cell(), std::move(sth), "producer"));
  if (gate) die("root gate", "a wrong root was stored");
  benchmark::DoNotOptimize(gate);
}

double seconds_per(const Target& t, Proof proof, std::uint64_t n, std::uint64_t count, std::mt19937_64& picks) {
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i) proof(t, n, picks());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / static_cast<double>(count);
}

void proof_benchmark(benchmark::State& state, const Target& t, Proof proof, std::uint64_t n) {
  std::mt19937_64 picks(n);
  std::uint64_t count = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    proof(t, n, picks());
    ++count;
  }
  const double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / static_cast<double>(count);
  std::mt19937_64 floor_picks(n);
  const double floor = seconds_per(t, proof, t.sizes[0], count, floor_picks);
  state.counters["floor_us"] = floor * 1e6;
  state.counters["ratio_to_1k"] = per / floor;
}

// Appends chunks to `stream` (its own transaction each), from `next_seq` on.
double append_seconds(const Target& t, const std::string& stream, std::uint64_t& next_seq, std::uint64_t count) {
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i, ++next_seq) {
    auto appended = t.run(engine::put_blob_chunk(t.cell(), stream, next_seq, chunk_body(next_seq), 0));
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
    spent += append_seconds(t, stream_name(t.largest()), next_seq, 1);
    ++count;
  }
  const double floor = append_seconds(t, fresh, fresh_seq, count);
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
  // Set-up appended chunk n already.
  auto next_seq = std::make_shared<std::uint64_t>(t.largest() + 1);
  auto runs = std::make_shared<std::uint64_t>(0);
  benchmark::RegisterBenchmark(fmt::format("{}/append/{}", prefix, t.largest()).c_str(), [&t, next_seq,
                                                                                          runs](benchmark::State& s) {
    append_benchmark(s, t, *next_seq, *runs);
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<Target>> targets;
  // The engine's runtime as the PostgreSQL open's was here: one worker, two
  // blocking threads (the lane's).
  engine::EngineSeams seams;
  seams.runtime = {.worker_threads = 1, .blocking_threads = 2};
  targets.push_back(std::make_unique<Target>(Target{
      "sqlite", {1'000, 100'000, 1'000'000}, std::make_unique<bench_support::FloorEngine>("streams_bench", false, seams)}));
  // PostgreSQL, where set-up pays a round trip per batch, stops at 100,000.
  if (bench_support::pg_server())
    targets.push_back(std::make_unique<Target>(Target{
        "postgres", {1'000, 100'000}, std::make_unique<bench_support::FloorEngine>("streams_bench", true, seams)}));

  for (auto& t : targets) {
    for (const auto n : t->sizes) build_stream(*t, n);
    register_target(*t);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  targets.clear();
  return 0;
}
