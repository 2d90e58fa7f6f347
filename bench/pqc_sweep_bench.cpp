// The post-quantum completion sweep on SQLite beside its floor, all run in
// this process over the same rows:
//
// - floor: ML-DSA-65 signing of each row's signed bytes (the canonical
//   envelope followed by its Ed25519 signature), one row after another, as
//   the sweep signs them;
// - the engine's sweep as a client runs it (run_pqc_sweep, batch 1000,
//   called until nothing is left) over VISTREL_BENCH_ROWS (default 10,000)
//   pending attestations of the engine's local key: listing, signing, the
//   attach's classical check (the local key signs the row's bytes again) and
//   its guarded update, each chunk attached while the next is signed;
// - for comparison, the path that halves from outside take: each row's
//   half made the same way and handed to the engine's verifying attach
//   (attach_attestation_pqc_signature, the half verified before it is
//   stamped), one row a call, over a second engine holding the same rows.
//
// Prints the figures and the ratios, the sweep's with the goal it answers to.
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_runtime.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/engine/ops/attestations.hpp"
#include "daskor/engine/pqc_sweep.hpp"
#include "keyring/pqc.hpp"
#include "local_identity.hpp"
#include "scratch_engine.hpp"
#include "scratch_rows.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "verification/python_canonical.hpp"

namespace {

using namespace daskor;
using bench_support::Clock;
using bench_support::fail;
using bench_support::run;
using bench_support::runtime;
using bench_support::seconds_since;

struct LocalKeys {
  std::shared_ptr<const engine::LocalSigner> local;  // "local": its Ed25519 key and ML-DSA-65 signer
  std::shared_ptr<const keyring::PqcSigner> pqc;
};

LocalKeys local_keys() {
  auto ed = crypto::Ed25519SigningKey::from_seed(bench_support::local_ed25519_seed());
  auto pqc = keyring::MlDsa65SoftwareSigner::from_seed(bench_support::local_ml_dsa_seed(), "bench-pq", std::nullopt);
  if (!ed || !pqc) fail("keys", "seed");
  std::shared_ptr<const keyring::PqcSigner> pq = std::make_shared<keyring::MlDsa65SoftwareSigner>(std::move(*pqc));
  return {std::make_shared<const engine::LocalSigner>("local", std::move(*ed), pq), pq};
}

// A pending attestation as its half's maker sees it.
struct PendingRow {
  std::string attestation_id;
  common::json::Value envelope;
  std::string classical_base64;
  std::string signed_bytes;  // what the ML-DSA-65 half signs
};

// The local key's row, complete, and `rows` attestations it signed without
// their post-quantum half.
std::vector<PendingRow> fill(db::DbLane& lane, const LocalKeys& keys, long rows) {
  auto key = run(lane.run([&](db::Db& db) -> db::DbResult<std::int64_t> {
    if (auto local = bench_support::insert_local_key_row(db); !local) return local;
    return bench_support::insert_key_row(db, "subject", common::base64_encode(keys.local->public_key()), std::nullopt);
  }));
  if (!key || !*key) fail("keys", key ? key->error().message() : key.error().message());
  std::vector<directory::Attestation> pending;
  std::vector<PendingRow> made;
  for (long i = 0; i < rows; ++i) {
    directory::Attestation a;
    a.attestation_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    a.attesting_key_id = "local";
    a.attested_key_id = "subject";
    a.attestation_type = "scores";
    a.asserted_at = common::UtcTime::from_unix_millis(1'767'225'600'000 + i);
    common::json::Object envelope;
    envelope.insert_or_assign("dimension", common::json::Value(std::string("quality:helpfulness:v1")));
    envelope.insert_or_assign("score", common::json::Value(std::to_string(i % 7)));
    envelope.insert_or_assign("id", common::json::Value(a.attestation_id));
    a.attestation_envelope = common::json::Value(std::move(envelope));
    const std::string canonical = verification::to_canonical_bytes(a.attestation_envelope);
    const auto classical = keys.local->sign(common::bytes_of(canonical));
    a.original_content_hash = common::hex_encode(crypto::sha256(common::bytes_of(canonical)));
    a.scrub_signature_classical = common::base64_encode(classical);
    a.scrub_key_id = "local";
    a.scrub_timestamp = a.asserted_at;
    a.daskor_row_hash = "h";
    made.push_back({a.attestation_id, a.attestation_envelope, a.scrub_signature_classical,
                    canonical + std::string(reinterpret_cast<const char*>(classical.data()), classical.size())});
    pending.push_back(std::move(a));
  }
  bench_support::insert_rows(*runtime(), lane, "federation_attestations", pending);
  return made;
}

// The walk as it was before the sweep trusted its own halves: each half
// made and handed to the verifying attach.
std::uint64_t verified_walk(const std::shared_ptr<engine::EngineCell>& cell, const std::vector<PendingRow>& rows,
                            const keyring::PqcSigner& signer) {
  std::uint64_t signed_rows = 0;
  for (const auto& row : rows) {
    auto half = engine::cold_path_pqc_sign(signer, row.envelope, row.classical_base64);
    if (!half) fail("verified walk", half.error().message());
    auto attached = cell->runtime()->block_on(
        engine::ops::attach_attestation_pqc_signature(cell, row.attestation_id, std::move(half->signature_base64)));
    if (!attached) fail("verified walk", attached.error().message());
    ++signed_rows;
  }
  return signed_rows;
}

}  // namespace

int main() {
  {
    const long rows = bench_support::bench_rows(10'000);
    const auto keys = local_keys();
    // The rows go in through a lane of their own on each engine's file.
    const auto engine_lane = [](const bench_support::ScratchEngine& scratch) {
      auto opened =
          db::SqliteBackend::open(runtime(), "sqlite:///" + (scratch.folder() / "engine.db").string(), false);
      if (!opened) fail("open", opened.error().message());
      return db::make_sqlite_lane(*opened);
    };
    const bench_support::ScratchEngine scratch("pqc-sweep-bench", {}, bench_support::local_identity);
    const auto& cell = scratch.cell();
    const bench_support::ScratchEngine verified_scratch("pqc-verified-bench");
    const auto pending = fill(*engine_lane(scratch), keys, rows);
    fill(*engine_lane(verified_scratch), keys, rows);

    const auto floor_start = Clock::now();
    for (const auto& row : pending) {
      if (!keys.pqc->sign(common::bytes_of(row.signed_bytes))) fail("floor", "sign");
    }
    const double floor = seconds_since(floor_start);

    const auto sweep_start = Clock::now();
    std::uint64_t signed_rows = 0;
    for (;;) {
      const auto swept = cell->runtime()->block_on(engine::run_pqc_sweep(cell, 1000));
      if (!swept) fail("sweep", swept.error().message());
      const auto& report = *swept;
      if (report.total.failed != 0) fail("sweep", fmt::format("{} rows failed", report.total.failed));
      if (report.total.scanned == 0) break;
      signed_rows += report.total.signed_count;
    }
    const double sweep = seconds_since(sweep_start);
    if (signed_rows != static_cast<std::uint64_t>(rows)) fail("sweep", fmt::format("{} rows signed", signed_rows));

    const auto verified_start = Clock::now();
    const auto verified_rows = verified_walk(verified_scratch.cell(), pending, *keys.pqc);
    const double verified = seconds_since(verified_start);
    if (verified_rows != static_cast<std::uint64_t>(rows))
      fail("verified walk", fmt::format("{} rows signed", verified_rows));
    fmt::print(
        "sqlite     run_pqc_sweep over {} own pending rows {:.2f} s ({:.0f} rows/s)  floor ML-DSA-65 signing {:.2f} s "
        "({:.0f} rows/s)  sweep / floor {:.2f}x  (goal <= 1.5x)  the walk through the verifying attach {:.2f} s, "
        "{:.2f}x\n",
        rows, sweep, rows / sweep, floor, rows / floor, sweep / floor, verified, verified / floor);
  }
}
