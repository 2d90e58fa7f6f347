// The directory's walks as a client asks them, through the engine's
// topology operations over an engine on SQLite (the rows are written
// straight into its database file, as a migration or replication would have
// left them):
//
// - Rooting/root_binding_64_links: a binding whose chain is 64 rows long,
//   beside Rooting/floor_64_lookups_64_verifications, the same 64 row reads
//   through the directory and 64 Ed25519 verifications over the same
//   canonical bytes, which any rooting must do. Goal: within 1.5x of it.
// - Graphs/*: the trust-topology query and the delegation walk over a
//   directory of 10,000 keys and 100,000 attestations (every key attests ten
//   keys: six scores, two delegations, a withdrawal and one other kind; the
//   key "hub" scores 1,000 keys besides; the delegations form a binary tree
//   from k0). Goal: each under 200 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/engine/ops/keys.hpp"
#include "daskor/engine/ops/topology.hpp"
#include "scratch_engine.hpp"
#include "scratch_rows.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

namespace {

using namespace daskor;

// An engine on a migrated SQLite file in a temporary folder that goes with
// the object, and a second connection to that file for the set-up rows.
class Store {
 public:
  Store() : engine_("topology-bench") {
    auto opened = db::SqliteBackend::open(engine_.cell()->runtime(),
                                          "sqlite:///" + (engine_.folder() / "engine.db").string(), false);
    if (!opened) std::abort();
    backend_ = *opened;
  }
  const std::shared_ptr<engine::EngineCell>& cell() const { return engine_.cell(); }

  template <class T>
  T run(common::Task<T> task) const {
    return engine_.cell()->runtime()->block_on(std::move(task));
  }

  void execute(const std::string& sql) {
    auto done = run(backend_->run([&sql](db::SqliteConnection& c) { return c.execute_batch(sql); }));
    if (!done) {
      fmt::print(stderr, "bench set-up: {}\n", done.error().message());
      std::abort();
    }
  }

  // Key rows as the records' own member lists map them.
  void insert(const std::vector<directory::KeyRecord>& keys) {
    bench_support::insert_rows(*engine_.cell()->runtime(), *db::make_sqlite_lane(backend_), "federation_keys", keys);
  }

 private:
  bench_support::ScratchEngine engine_;
  std::shared_ptr<db::SqliteBackend> backend_;
};

crypto::Ed25519SigningKey signing_key(std::uint8_t seed) {
  return std::move(*crypto::Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(32, seed)));
}

// k0 <- k1 <- ... <- k63, k63 a self-signed steward; every row signed by
// the next one's key over its envelope's canonical bytes.
struct Chain {
  Store store;
  std::vector<std::string> contents;  // the canonical bytes of each row
  std::vector<std::string> signatures;
  std::string pubkey;

  Chain() {
    const auto key = signing_key(7);
    pubkey = common::base64_encode(key.public_key());
    std::vector<directory::KeyRecord> rows;
    for (int i = 63; i >= 0; --i) {
      directory::KeyRecord k;
      k.key_id = fmt::format("k{}", i);
      k.pubkey_ed25519_base64 = pubkey;
      k.algorithm = "hybrid";
      k.identity_type = i == 63 ? "steward" : "agent";
      k.identity_ref = k.key_id;
      k.registration_envelope = *common::json::parse(fmt::format(R"({{"key_id":"{}","purpose":"bench"}})", k.key_id));
      const std::string content = verification::to_canonical_bytes(k.registration_envelope);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      k.original_content_hash = common::hex_encode(crypto::sha256(bytes));
      k.scrub_signature_classical = common::base64_encode(key.sign(bytes));
      k.scrub_key_id = i == 63 ? k.key_id : fmt::format("k{}", i + 1);
      k.daskor_row_hash = "h";
      contents.insert(contents.begin(), content);
      signatures.insert(signatures.begin(), k.scrub_signature_classical);
      rows.push_back(std::move(k));
    }
    store.insert(rows);
  }
};

Chain& chain() {
  static Chain c;
  return c;
}

void BM_RootBinding64Links(benchmark::State& state) {
  auto& c = chain();
  for (auto _ : state) {
    auto verdict = c.store.run(engine::ops::root_binding(c.store.cell(), "k0", c.pubkey));
    if (!verdict) state.SkipWithError(verdict.error().message().c_str());
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_RootBinding64Links)->Name("Rooting/root_binding_64_links")->Unit(benchmark::kMicrosecond);

// The 64 reads one after another in one task, as the walk makes them, each
// through the engine's own key lookup, and the 64 verifications.
common::Task<bool> floor_pass(const Chain& c) {
  for (std::size_t i = 0; i < 64; ++i) {
    auto row = co_await engine::ops::lookup_public_key(c.store.cell(), fmt::format("k{}", i));
    if (!row || !*row) co_return false;
    const auto& content = c.contents[i];
    auto ok = verification::verify_hybrid(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), c.signatures[i], std::nullopt,
        c.pubkey, std::nullopt, verification::HybridPolicy::ed25519_fallback(), std::nullopt);
    if (!ok) co_return false;
  }
  co_return true;
}

void BM_RootingFloor(benchmark::State& state) {
  auto& c = chain();
  for (auto _ : state)
    if (!c.store.run(floor_pass(c))) state.SkipWithError("floor");
}
BENCHMARK(BM_RootingFloor)->Name("Rooting/floor_64_lookups_64_verifications")->Unit(benchmark::kMicrosecond);

// 10,000 keys k0..k9999; attestation i is issued by k(i / 10), its kind
// by i % 10; a key j delegates to k(2j + 1) and k(2j + 2), so that a walk
// from k0 reaches every key within 14 levels; the other rows name
// k((i * 7919 + 1) % 10000).
Store& graph_store() {
  static Store* store = [] {
    auto* s = new Store();
    s->execute(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, daskor_row_hash) SELECT 'k' || i, 'AAAA', 'hybrid', 'agent', 'ref-' || i, "
        "'2026-01-01T00:00:00+00:00', '{}', zeroblob(32), 'c2ln', 'k' || i, '2026-01-01T00:00:00+00:00', 'h' FROM n;"
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, daskor_row_hash) VALUES ('hub', 'AAAA', 'hybrid', 'agent', 'hub', "
        "'2026-01-01T00:00:00+00:00', '{}', zeroblob(32), 'c2ln', 'hub', '2026-01-01T00:00:00+00:00', 'h');"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
        "weight, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, daskor_row_hash) SELECT 'a' || i, 'k' || (i / 10), "
        "'k' || (CASE WHEN i % 10 IN (6, 7) THEN (i / 10 * 2 + i % 10 - 5) ELSE i * 7919 + 1 END % 10000), "
        "CASE WHEN i % 10 < 6 THEN 'scores' WHEN i % 10 < 8 THEN 'delegates_to' WHEN i % 10 = 8 THEN 'withdraws' "
        "ELSE 'vouches' END, 0.5, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i, 'unixepoch'), "
        "'{\"dimension\":\"d' || (i % 3) || '\",\"evidence_refs\":[\"r\"]}', zeroblob(32), 'c2ln', "
        "'k' || (i / 10), '2026-01-01T00:00:00+00:00', 'h' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
        "weight, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, daskor_row_hash) SELECT 'h' || i, 'hub', 'k' || (i * 10), 'scores', 1.0, "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i, 'unixepoch'), '{\"dimension\":\"quality\"}', "
        "zeroblob(32), 'c2ln', 'hub', '2026-01-01T00:00:00+00:00', 'h' FROM n;"
        "COMMIT; ANALYZE;");
    return s;
  }();
  return *store;
}

void topology_query(benchmark::State& state, read::FederationDirectoryFilter filter) {
  auto& s = graph_store();
  std::size_t edges = 0;
  for (auto _ : state) {
    auto topology = s.run(engine::ops::federation_directory_query(s.cell(), filter));
    if (!topology) state.SkipWithError(topology.error().message().c_str());
    edges = topology ? topology->edges.size() : 0;
  }
  state.counters["edges"] = static_cast<double>(edges);
}

void BM_TopologyOfHub(benchmark::State& state) { topology_query(state, {"hub", std::nullopt, std::nullopt, true}); }
BENCHMARK(BM_TopologyOfHub)->Name("Graphs/trust_topology_hub_1000_scores")->Unit(benchmark::kMillisecond);

void BM_TopologyOfGrantee(benchmark::State& state) { topology_query(state, {std::nullopt, "k10", std::nullopt, true}); }
BENCHMARK(BM_TopologyOfGrantee)->Name("Graphs/trust_topology_grantee")->Unit(benchmark::kMillisecond);

void BM_DelegationGraph(benchmark::State& state) {
  auto& s = graph_store();
  std::size_t edges = 0;
  for (auto _ : state) {
    auto graph =
        s.run(engine::ops::delegates_to_graph(s.cell(), "k0", static_cast<std::uint64_t>(state.range(0))));
    if (!graph) state.SkipWithError(graph.error().message().c_str());
    edges = graph ? graph->edges.size() : 0;
  }
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_DelegationGraph)->Name("Graphs/delegates_to_graph")->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
