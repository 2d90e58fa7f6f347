// The engine's blob operations against a floor of plain statements on the
// same bytes, on an engine over SQLite and (when VISTREL_TEST_PG_DSN names a
// server) over PostgreSQL, the floor through a lane of its own on the
// engine's database:
//   - put and get of 1 MiB blobs (hash check, row insert; read with its
//     access count) beside an INSERT and a SELECT of the same bytes in a
//     table of two columns;
//   - put of a 1 MiB blob with the local key's holder claim (the claim
//     signed, the blob and the claim written in one transaction) beside an
//     INSERT of the same bytes and one of a claim's size, in one transaction;
//   - get of a stored 1 MiB blob (read, address check, access count) beside
//     a SELECT of the same bytes and their SHA-256;
//   - a chunked upload of 64 MiB (64 chunks of 1 MiB, each hashed and
//     checked against the manifest, one transaction) beside 64 INSERTs in
//     one transaction;
//   - random 256 KiB ranges of that upload (the covered pieces of each chunk
//     read, hashed and counted) beside SELECTs of substr() of the rows the
//     range covers (ratio), and beside SELECTs of those rows whole
//     (ratio_rows).
// Each iteration times the floor and the blob operation on the same bytes;
// the counters report both in MB/s and the ratio blob time / floor time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/content/manifest.hpp"
#include "daskor/content/upload.hpp"
#include "daskor/engine/blob_holdings.hpp"
#include "daskor/engine/ops/blobs.hpp"
#include "daskor/engine/transport_services.hpp"
#include "floor_engine.hpp"
#include "local_identity.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using daskor::content::Sha256;
using daskor::db::Db;
using daskor::db::SqlValues;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kChunks = 64;
constexpr std::size_t kRange = 256 * 1024;

// An engine of either dialect in a place of its own, with the floor's table
// beside the engine's in the same database.
class BenchStore {
 public:
  // `signing`: with a local identity "local" (its seeds in the folder),
  // which signs holder claims.
  explicit BenchStore(bool postgres, bool signing = false)
      : engine_("blobs_bench", postgres, seams(),
                signing ? bench_support::local_identity : bench_support::ScratchEngine::Configure{}) {
    const char* table = postgres ? "CREATE TABLE bench_floor (k BYTEA PRIMARY KEY, v BYTEA NOT NULL)"
                                 : "CREATE TABLE bench_floor (k BLOB PRIMARY KEY, v BLOB NOT NULL)";
    run([table](Db& db) { return db.execute_batch(table).has_value(); });
    if (signing) run([](Db& db) { return bench_support::insert_local_key_row(db).has_value(); });
  }

  const std::shared_ptr<daskor::engine::EngineCell>& cell() const { return engine_.cell(); }
  // A whole body, as the transport answers a fetch (counts an access).
  auto get_blob(const Sha256& sha) const {
    return cell()->transport_services().held_content->get_blob(sha);
  }

  template <class T>
  T wait(common::Task<T> task) {
    return engine_.run(std::move(task));
  }
  // body(Db&) on the floor's lane; aborts when it fails.
  template <class Body>
  void run(Body body) {
    auto ran = wait(engine_.lane().run(std::move(body)));
    if (!ran || !*ran) std::abort();
  }

  // The floor: one plain row per key.
  void floor_insert(const std::vector<std::pair<Sha256, const Bytes*>>& rows) {
    run([&rows](Db& db) {
      auto written = db.transaction([&](Db& t) -> daskor::db::DbResult<bool> {
        for (const auto& [key, bytes] : rows) {
          SqlValues v;
          v.blob(key);
          v.blob(*bytes);
          if (auto r = t.execute("INSERT INTO bench_floor (k, v) VALUES ($1, $2)", v); !r)
            return common::make_unexpected(std::move(r).error());
        }
        return true;
      });
      return written.has_value();
    });
  }
  std::size_t floor_select(const Sha256& key, std::int64_t from, std::int64_t length) {
    std::size_t got = 0;
    run([&](Db& db) {
      SqlValues v;
      v.blob(key);
      v.int64(from + 1);
      v.int64(length);
      auto row = db.query_one<Bytes>("SELECT substr(v, $2::int4, $3::int4) AS v FROM bench_floor WHERE k = $1", v,
                                     [](daskor::db::DbRow& r) { return r.blob("v"); });
      if (row) got = row->size();
      return row.has_value();
    });
    return got;
  }

 private:
  static daskor::engine::EngineSeams seams() {
    daskor::engine::EngineSeams seams;
    seams.runtime = {.worker_threads = 2, .blocking_threads = 2};
    return seams;
  }

  bench_support::FloorEngine engine_;
};

bool skip_without_server(benchmark::State& state) {
  if (state.range(0) == 0) return false;
  if (bench_support::pg_server()) return false;
  state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
  for (auto _ : state) {
  }
  return true;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, double bytes, double floor_s, double blob_s) {
  state.counters["floor_MBps"] = bytes / floor_s / 1e6;
  state.counters["blob_MBps"] = bytes / blob_s / 1e6;
  state.counters["ratio"] = blob_s / floor_s;
}

void BM_PutGet1MiB(benchmark::State& state) {
  if (skip_without_server(state)) return;
  BenchStore store(state.range(0) == 1);
  std::mt19937_64 rng(1);
  double floor_s = 0, blob_s = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes data = random_bytes(rng, kMiB);
    const Sha256 sha = crypto::sha256(data);
    auto t0 = Clock::now();
    store.floor_insert({{sha, &data}});
    benchmark::DoNotOptimize(store.floor_select(sha, 0, kMiB));
    auto t1 = Clock::now();
    if (!store.wait(daskor::engine::ops::store_blob_local(store.cell(), daskor::content::DecodedBlob{sha, data, std::nullopt}))) std::abort();
    auto body = store.wait(store.get_blob(sha));
    if (!body || !*body) std::abort();
    auto t2 = Clock::now();
    floor_s += seconds(t1 - t0);
    blob_s += seconds(t2 - t1);
    bytes += 2.0 * kMiB;
    state.SetIterationTime(seconds(t2 - t1));
  }
  report(state, bytes, floor_s, blob_s);
}
BENCHMARK(BM_PutGet1MiB)->ArgName("postgres")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A put with the local key's holder claim beside its floor: the same bytes
// and a row of a signed claim's size (its envelope and both signatures,
// some 5 KiB) inserted in one transaction.
void BM_PutSigned1MiB(benchmark::State& state) {
  if (skip_without_server(state)) return;
  BenchStore store(state.range(0) == 1, true);
  std::mt19937_64 rng(2);
  constexpr std::size_t kClaimBytes = 5 * 1024;
  double floor_s = 0, blob_s = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes data = random_bytes(rng, kMiB);
    const Sha256 sha = crypto::sha256(data);
    const Bytes claim = random_bytes(rng, kClaimBytes);
    const Sha256 claim_key = crypto::sha256(claim);
    common::Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    auto t0 = Clock::now();
    store.floor_insert({{sha, &data}, {claim_key, &claim}});
    auto t1 = Clock::now();
    auto put = store.wait(daskor::engine::put_blob_signing(
        store.cell(),
        daskor::content::DecodedPutBlobSigning{daskor::content::DecodedBlob{sha, data, std::nullopt}, "local",
                                               common::utc_now(), id}));
    if (!put) state.SkipWithError(put.error().message().c_str());
    auto t2 = Clock::now();
    floor_s += seconds(t1 - t0);
    blob_s += seconds(t2 - t1);
    bytes += kMiB;
    state.SetIterationTime(seconds(t2 - t1));
  }
  report(state, bytes, floor_s, blob_s);
}
BENCHMARK(BM_PutSigned1MiB)->ArgName("postgres")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A read of a stored 1 MiB blob beside its floor: the same bytes selected
// from the floor's table and checked against their SHA-256.
void BM_Get1MiB(benchmark::State& state) {
  if (skip_without_server(state)) return;
  BenchStore store(state.range(0) == 1);
  std::mt19937_64 rng(4);
  constexpr int kBlobs = 16;
  std::vector<Sha256> shas;
  for (int i = 0; i < kBlobs; ++i) {
    const Bytes data = random_bytes(rng, kMiB);
    shas.push_back(crypto::sha256(data));
    store.floor_insert({{shas.back(), &data}});
    if (!store.wait(daskor::engine::ops::store_blob_local(store.cell(), daskor::content::DecodedBlob{shas.back(), data, std::nullopt})))
      std::abort();
  }
  double floor_s = 0, blob_s = 0, bytes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const Sha256& sha = shas[i++ % kBlobs];
    auto t0 = Clock::now();
    Bytes got;
    store.run([&](Db& db) {
      SqlValues v;
      v.blob(sha);
      auto row = db.query_one<Bytes>("SELECT v FROM bench_floor WHERE k = $1", v,
                                     [](daskor::db::DbRow& r) { return r.blob("v"); });
      if (row) got = std::move(*row);
      return row.has_value();
    });
    if (crypto::sha256(got) != sha) std::abort();
    auto t1 = Clock::now();
    auto body = store.wait(store.get_blob(sha));
    auto t2 = Clock::now();
    if (!body || !*body) std::abort();
    floor_s += seconds(t1 - t0);
    blob_s += seconds(t2 - t1);
    bytes += static_cast<double>(kMiB);
    state.SetIterationTime(seconds(t2 - t1));
  }
  report(state, bytes, floor_s, blob_s);
}
BENCHMARK(BM_Get1MiB)->ArgName("postgres")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One 64 MiB upload per process, shared by the range benchmark.
struct Upload {
  std::vector<Bytes> chunks;
  daskor::content::DecodedChunkUpload upload;
};

Upload make_upload(std::mt19937_64& rng) {
  Upload u;
  u.upload.manifest.total_size = kChunks * kMiB;
  for (std::size_t i = 0; i < kChunks; ++i) {
    u.chunks.push_back(random_bytes(rng, kMiB));
    const Sha256 sha = crypto::sha256(u.chunks.back());
    u.upload.manifest.entries.push_back(daskor::content::ManifestEntry{sha, static_cast<std::uint32_t>(kMiB)});
    u.upload.chunks.push_back(daskor::content::DecodedChunk{sha, u.chunks.back()});
  }
  return u;
}

void BM_ChunkedUpload64MiB(benchmark::State& state) {
  if (skip_without_server(state)) return;
  std::mt19937_64 rng(2);
  double floor_s = 0, blob_s = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchStore store(state.range(0) == 1);
      const Upload u = make_upload(rng);
    std::vector<std::pair<Sha256, const Bytes*>> rows;
    for (std::size_t i = 0; i < kChunks; ++i) rows.emplace_back(u.upload.chunks[i].sha, &u.chunks[i]);
    auto upload = u.upload;  // handed over whole, as a decoded payload is
    state.ResumeTiming();
    auto t0 = Clock::now();
    store.floor_insert(rows);
    auto t1 = Clock::now();
    if (!store.wait(daskor::engine::ops::put_blob_chunks(store.cell(), std::move(upload)))) std::abort();
    auto t2 = Clock::now();
    floor_s += seconds(t1 - t0);
    blob_s += seconds(t2 - t1);
    bytes += static_cast<double>(kChunks * kMiB);
    state.SetIterationTime(seconds(t2 - t1));
  }
  report(state, bytes, floor_s, blob_s);
}
BENCHMARK(BM_ChunkedUpload64MiB)
    ->ArgName("postgres")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_RandomRange256KiB(benchmark::State& state) {
  if (skip_without_server(state)) return;
  BenchStore store(state.range(0) == 1);
  std::mt19937_64 rng(3);
  const Upload u = make_upload(rng);
  std::vector<std::pair<Sha256, const Bytes*>> rows;
  for (std::size_t i = 0; i < kChunks; ++i) rows.emplace_back(u.upload.chunks[i].sha, &u.chunks[i]);
  store.floor_insert(rows);
  auto address = store.wait(daskor::engine::ops::put_blob_chunks(store.cell(), u.upload));
  if (!address) std::abort();
  std::uniform_int_distribution<std::uint64_t> offsets(0, kChunks * kMiB - kRange);
  double floor_s = 0, rows_s = 0, blob_s = 0, bytes = 0;
  for (auto _ : state) {
    const std::uint64_t start = offsets(rng), last = start + kRange - 1;
    auto t0 = Clock::now();
    // The floor reads the same one or two rows, cut by the database.
    std::size_t got = 0;
    for (std::uint64_t chunk = start / kMiB; chunk <= last / kMiB; ++chunk) {
      const std::uint64_t from = chunk == start / kMiB ? start % kMiB : 0;
      const std::uint64_t to = chunk == last / kMiB ? last % kMiB : kMiB - 1;
      got += store.floor_select(u.upload.chunks[chunk].sha, static_cast<std::int64_t>(from),
                                static_cast<std::int64_t>(to - from + 1));
    }
    auto t1 = Clock::now();
    for (std::uint64_t chunk = start / kMiB; chunk <= last / kMiB; ++chunk)
      benchmark::DoNotOptimize(store.floor_select(u.upload.chunks[chunk].sha, 0, kMiB));
    auto t2 = Clock::now();
    auto range = store.wait(daskor::engine::ops::get_blob_range(store.cell(), *address, start, last));
    auto t3 = Clock::now();
    if (got != kRange || !range || !*range || std::get<Bytes>(**range).size() != kRange) std::abort();
    floor_s += seconds(t1 - t0);
    rows_s += seconds(t2 - t1);
    blob_s += seconds(t3 - t2);
    bytes += static_cast<double>(kRange);
    state.SetIterationTime(seconds(t3 - t2));
  }
  report(state, bytes, floor_s, blob_s);
  state.counters["ratio_rows"] = blob_s / rows_s;
}
BENCHMARK(BM_RandomRange256KiB)->ArgName("postgres")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
