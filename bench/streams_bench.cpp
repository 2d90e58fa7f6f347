// Stream proofs and appends on SQLite. The log of a stream is kept as it
// grows, so a proof reads O(log n) nodes: an inclusion or consistency proof
// over 1,000,000 chunks should cost at most 3x one over 1,000. Each proof
// benchmark times the same proof over the 1,000-chunk stream in the same
// process afterwards and reports the ratio (ratio_to_1k); the append
// benchmarks report appends per second and the ratio of appending to a
// 1,000,000-chunk stream against appending to a fresh one.
//
// Set-up writes the chunk rows in one transaction and builds each stream's
// kept log from them (the same path an older stream takes on its next append).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha.hpp"
#include "daskor/store/sql/db_lanes.hpp"
#include "daskor/store/streams.hpp"
#include "scratch_sqlite.hpp"

namespace {

namespace store = daskor::store;

constexpr std::uint64_t kSizes[] = {1'000, 100'000, 1'000'000};

struct Fixture {
  bench_support::ScratchSqlite sqlite{"vistrel-streams-bench"};
  std::unique_ptr<store::Db> db = store::borrow_db(sqlite.conn());
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string stream_name(std::uint64_t n) { return fmt::format("s{}", n); }

void die(std::string_view what, const std::string& text) {
  fmt::print(stderr, "{}: {}\n", what, text);
  std::abort();
}

void build_stream(std::uint64_t n) {
  auto& db = *fixture().db;
  const auto started = std::chrono::steady_clock::now();
  if (auto begun = db.begin(); !begun) die("begin", begun.error().message());
  const std::string stream = stream_name(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    store::SqlValues row;
    row.text(stream);
    row.int64(static_cast<std::int64_t>(i));
    const std::string label = fmt::format("{}:{}", stream, i);
    row.blob(crypto::sha256(std::string_view(label)));
    row.int64(0);
    row.int64(1024);
    auto inserted = db.execute(
        "INSERT INTO vistrel.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) "
        "VALUES ($1, $2, $3, $4, $5)",
        row);
    if (!inserted) die("chunk row", inserted.error().message());
  }
  auto head = store::rebuild_stream_log(db, stream);
  if (!head) die("rebuild", head.error().message());
  if (auto committed = db.commit(); !committed) die("commit", committed.error().message());
  fmt::print(stderr, "stream of {} chunks built in {:.1f} s\n", n,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// One proof of the kind over a stream of n chunks, at a leaf chosen by `pick`.
using Proof = void (*)(std::uint64_t n, std::uint64_t pick);

void inclusion(std::uint64_t n, std::uint64_t pick) {
  auto proof = store::stream_inclusion_proof(*fixture().db, stream_name(n), pick % n, n);
  if (!proof || !*proof) die("inclusion", proof ? "none" : proof.error().message());
  benchmark::DoNotOptimize(proof);
}

void consistency(std::uint64_t n, std::uint64_t pick) {
  auto proof = store::stream_consistency_proof(*fixture().db, stream_name(n), 1 + pick % (n - 1), n);
  if (!proof || !*proof) die("consistency", proof ? "none" : proof.error().message());
  benchmark::DoNotOptimize(proof);
}

void root_gate(std::uint64_t n, std::uint64_t pick) {
  store::SignedTreeHead sth;
  sth.tree_size = n - pick % 2;
  auto gate = store::check_sth_root(*fixture().db, sth, stream_name(n));  // refused: the root is wrong
  benchmark::DoNotOptimize(gate);
}

double seconds_per(Proof proof, std::uint64_t n, std::uint64_t count, std::mt19937_64& picks) {
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i) proof(n, picks());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / static_cast<double>(count);
}

void proof_benchmark(benchmark::State& state, Proof proof, std::uint64_t n) {
  std::mt19937_64 picks(n);
  std::uint64_t count = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    proof(n, picks());
    ++count;
  }
  const double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / static_cast<double>(count);
  std::mt19937_64 floor_picks(n);
  const double floor = seconds_per(proof, kSizes[0], count, floor_picks);
  state.counters["floor_us"] = floor * 1e6;
  state.counters["ratio_to_1k"] = per / floor;
}

// Appends chunks to `stream` (its own transaction each), from `next_seq` on.
double append_seconds(const std::string& stream, std::uint64_t& next_seq, std::uint64_t count) {
  auto& db = *fixture().db;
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

void append_benchmark(benchmark::State& state) {
  // Onto the largest stream, against appends onto a fresh one in the same process.
  // The benchmark runs several times; each run goes on where the last one stopped.
  static std::uint64_t next_seq = kSizes[2];
  static std::uint64_t runs = 0;
  std::uint64_t fresh_seq = 0;
  const std::string fresh = fmt::format("fresh-{}", runs++);
  std::uint64_t count = 0;
  double spent = 0;
  for (auto _ : state) {
    spent += append_seconds(stream_name(kSizes[2]), next_seq, 1);
    ++count;
  }
  const double floor = append_seconds(fresh, fresh_seq, count);
  state.counters["appends_per_s"] = static_cast<double>(count) / spent;
  state.counters["fresh_appends_per_s"] = static_cast<double>(count) / floor;
  state.counters["ratio_to_fresh"] = (spent / static_cast<double>(count)) / (floor / static_cast<double>(count));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto n : kSizes) build_stream(n);
  for (const auto n : kSizes) {
    benchmark::RegisterBenchmark(fmt::format("streams/inclusion_proof/{}", n).c_str(), [n](benchmark::State& s) {
      proof_benchmark(s, inclusion, n);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("streams/consistency_proof/{}", n).c_str(), [n](benchmark::State& s) {
      proof_benchmark(s, consistency, n);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("streams/tree_head_root_gate/{}", n).c_str(), [n](benchmark::State& s) {
      proof_benchmark(s, root_gate, n);
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("streams/append/1000000", append_benchmark)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
