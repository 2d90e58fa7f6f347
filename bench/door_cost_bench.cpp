// What one call through the engine's door costs beside the work under it,
// each case one operation per iteration, so that an instruction count of a
// run of N iterations and of 2N (valgrind --tool=callgrind) gives the cost of
// one operation with the set-up cancelled:
//
//   BM_PutAttestation/engine   ops::put_attestation on an engine cell on
//                              SQLite: the service's rules, the store's
//                              admission steps, the row hash, the insert
//   BM_PutAttestation/store    the store directory's own put over a bare lane
//                              (what the engine's door adds on top of it)
//   BM_PutAttestation/floor    the bare INSERT of the same row through a bare
//                              lane, one statement per row
//   BM_InboundEnvelope/stored  dispatch_inbound of one hybrid-signed
//                              ContentMiss, the sender's keys read from the
//                              engine's directory, taken by a handler and
//                              acknowledged to an in-memory sink (an
//                              ephemeral text is not acknowledged)
//   BM_InboundEnvelope/memory  the same, the keys held in memory
//   BM_InboundEnvelope/floor   parse, canonical bytes, hybrid verification and
//                              the acknowledgement's signing and writing alone
//
// Every call is awaited from the benchmark's thread, as a Python or C caller
// waits: each operation pays its hand-offs to the runtime and back, and so
// does each floor. The rows and envelopes are made before a case of their
// kind first runs, VISTREL_BENCH_POOL of them (default 2000), whatever the
// iteration count, so that they cancel with the rest of the set-up; each case
// takes fresh ones from the pool (a row id or nonce used once is refused
// after), and a case that would run past the pool fails. Every case runs
// VISTREL_BENCH_ITERATIONS iterations (default 500: four repetitions fit the
// pool), never a count chosen by time, which would use the pool up and under
// valgrind take hours. Each case calls measured_loop_starts() once its
// fixture is ready: the ML-DSA signatures of the envelope pool take a
// varying number of rounds, so under callgrind the set-up's count differs from
// run to run, and --zero-before='*measured_loop_starts*' leaves it out.
//
// Read each case against the floor of its kind, in the same run: the
// engine's door against the store directory's put and the bare insert; a
// dispatch against the work no dispatch can skip (the inbound benchmark's
// goal, within 1.3x of it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "attestation_rows.hpp"
#include "bench_runtime.hpp"
#include "common/encoding.hpp"
#include "common/record_sql.hpp"
#include "common/runtime.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/ops/attestations.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/transport_stores.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "inbound_keys.hpp"
#include "key_records.hpp"
#include "scratch_engine.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

using namespace daskor;
using bench_support::fail;
using bench_support::KeysDirectory;
using bench_support::seed;

// Out of line and never folded away, so that a profiler can zero its counts
// when a case's loop begins.
[[gnu::noinline]] void measured_loop_starts() { asm volatile("" ::: "memory"); }

long env_count(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atol(v) > 0 ? std::atol(v) : fallback;
}

std::size_t pool_size() {
  static const auto n = static_cast<std::size_t>(env_count("VISTREL_BENCH_POOL", 2000));
  return n;
}

bench_support::ScratchEngine& bench_engine() {
  static bench_support::ScratchEngine engine("door-cost-bench", [] {
    engine::EngineSeams seams;
    seams.runtime = {.worker_threads = 2, .blocking_threads = 2};
    return seams;
  }());
  return engine;
}

const std::shared_ptr<common::Runtime>& bench_runtime() { return bench_engine().cell()->runtime(); }

template <class T>
T run(common::Task<T> task) {
  return bench_runtime()->block_on(std::move(task));
}

// Hands out the pool's items in order, each once.
class Cursor {
 public:
  std::optional<std::size_t> take(benchmark::State& state) {
    if (next_ >= pool_size()) {
      state.SkipWithError("the pool is used up: raise VISTREL_BENCH_POOL");
      return std::nullopt;
    }
    return next_++;
  }

 private:
  std::size_t next_ = 0;
};

// --- put_attestation ----------------------------------------------------------------------------------------------

// A bare SQLite file beside the engine's, with the two keys the rows name.
std::shared_ptr<db::DbLane> bare_lane(const std::string& file) {
  auto opened =
      db::SqliteBackend::open(bench_runtime(), "sqlite:///" + (bench_engine().folder() / file).string(), false);
  if (!opened) fail("open", opened.error().message());
  auto lane = db::make_sqlite_lane(*opened);
  bench_support::add_attestation_keys(*lane, *bench_runtime());
  return lane;
}

struct AttestationFixture {
  AttestationFixture() : floor_lane(bare_lane("floor.db")), store_lane(bare_lane("store.db")) {
    store_directory = std::make_shared<store::federation::StoreDirectory>(store_lane);
    const auto& cell = bench_engine().cell();
    // Both keys hold the attester's public key, under which the rows verify.
    const std::string ed = bench_support::attester_public_base64();
    for (const char* key : {"attester", "subject"})
      if (auto stored =
              run(engine::store_key_record(cell, bench_support::key_record(key, ed, fmt::format("ref-{}", key))));
          !stored)
        fail(key, stored.error().message());
    for (std::size_t i = 0; i < pool_size(); ++i) rows.push_back(bench_support::attestation_row(static_cast<long>(i)));
  }

  std::shared_ptr<db::DbLane> floor_lane, store_lane;
  std::shared_ptr<store::federation::StoreDirectory> store_directory;
  const std::string insert = bench_support::attestation_insert_text();
  std::vector<directory::Attestation> rows;
  Cursor engine_rows, store_rows, floor_rows;
};

AttestationFixture& attestations() {
  static AttestationFixture f;
  return f;
}

// One `write` of a fresh row per iteration; `write` answers whether the row
// went in.
template <class Write>
void write_each(benchmark::State& state, Cursor& rows, const char* refusal, Write write) {
  auto& f = attestations();
  measured_loop_starts();
  for (auto _ : state) {
    const auto i = rows.take(state);
    if (!i) break;
    if (!write(f.rows[*i])) {
      state.SkipWithError(refusal);
      break;
    }
  }
}

void BM_PutAttestationEngine(benchmark::State& state) {
  const auto& cell = bench_engine().cell();
  write_each(state, attestations().engine_rows, "put_attestation stored nothing",
             [&cell](const directory::Attestation& row) {
               auto stored = run(engine::ops::put_attestation(cell, row));
               return stored && *stored;
             });
}

void BM_PutAttestationStore(benchmark::State& state) {
  auto& f = attestations();
  write_each(state, f.store_rows, "put_attestation_if_new stored nothing", [&f](const directory::Attestation& row) {
    auto stored = run(f.store_directory->put_attestation_if_new(row));
    return stored && *stored;
  });
}

void BM_PutAttestationFloor(benchmark::State& state) {
  auto& f = attestations();
  write_each(state, f.floor_rows, "the insert failed", [&f](const directory::Attestation& row) {
    // A copy, as the puts take theirs.
    auto done = run(f.floor_lane->run([&f, copy = row](db::Db& db) {
      db::SqlValues v;
      if (!common::sql::bind_row(copy, v)) fail("bind", "row");
      return db.execute(f.insert, v);
    }));
    return done && *done;
  });
}

// --- inbound envelope ---------------------------------------------------------------------------------------------

// The transport's view of the engine's key directory. The engine's service
// where the cell hands it out; before the refit, the store's directory the
// engine handed the transport (looked up by argument, so that only the
// branch this build has is compiled).
template <class Cell>
std::shared_ptr<wendril::runtime::VerifyDirectory> stored_keys(const std::shared_ptr<Cell>& cell) {
  if constexpr (requires { wendril::runtime::engine_verify_directory(cell->directory()); })
    return wendril::runtime::engine_verify_directory(cell->directory());
  else
    return wendril::runtime::engine_verify_directory(transport_directory(*cell));
}

// Takes whatever reaches it, as a handler that keeps nothing.
common::Task<wendril::runtime::HandlerResult> taken(wendril::model::WendrilEnvelope, wendril::runtime::InboundContext,
                                                    wendril::runtime::Wendril) {
  co_return std::vector<std::uint8_t>{};
}

struct InboundFixture {
  InboundFixture() {
    sender =
        wendril::model::KeyPairSigner::from_seeds("node-a", seed(1), std::span<const std::uint8_t>(pq_seed)).value();
    const auto ed = common::base64_encode(sender->ed25519_public_key());
    const auto pq = common::base64_encode(sender->mldsa65_public_key());
    memory_keys = std::make_shared<KeysDirectory>(ed, pq);
    const auto& cell = bench_engine().cell();
    if (!run(engine::store_key_record(cell, bench_support::key_record("node-a", ed, "ref-node-a", pq))))
      fail("keys", "node-a");
    auto local = bench_support::receiver_signer(bench_engine().folder());
    sink = wendril::runtime::MemoryTransport::sink("mem");
    sink->set_recording(false);
    auto queue = std::make_shared<const engine::OutboundService>(cell);
    auto object = [&](std::shared_ptr<wendril::runtime::VerifyDirectory> keys) {
      return bench_support::receiving_object(std::move(keys), queue, local, bench_runtime(), sink);
    };
    in_memory.emplace(object(memory_keys));
    in_store.emplace(object(stored_keys(cell)));
    for (const auto* o : {&*in_memory, &*in_store})
      o->handlers().register_handler(wendril::model::MessageType::ContentMiss, taken);

    common::json::Object body;
    body.insert_or_assign("text", common::json::Value("a short inline text of the usual size"));
    const common::json::Value value(std::move(body));
    for (std::size_t i = 0; i < pool_size(); ++i) {
      auto e = wendril::model::build_envelope(wendril::model::MessageType::ContentMiss, "node-a", "node-b", value,
                                              std::nullopt)
                   .value();
      if (!wendril::model::sign_envelope(*sender, e)) fail("sign", "envelope");
      envelopes.push_back(wendril::model::write_envelope(e));
    }
  }
  ~InboundFixture() {
    in_memory.reset();
    in_store.reset();
  }

  std::vector<std::uint8_t> pq_seed = seed(101);
  std::shared_ptr<const wendril::model::KeyPairSigner> sender;
  std::shared_ptr<KeysDirectory> memory_keys;
  std::shared_ptr<wendril::runtime::MemoryTransport> sink;
  std::optional<wendril::runtime::Wendril> in_memory, in_store;
  std::vector<std::string> envelopes;
  Cursor memory_envelopes, stored_envelopes, floor_envelopes;
};

InboundFixture& inbound() {
  static InboundFixture f;
  return f;
}

void dispatch_each(benchmark::State& state, const wendril::runtime::Wendril& w, Cursor& cursor) {
  auto& f = inbound();
  measured_loop_starts();
  for (auto _ : state) {
    const auto i = cursor.take(state);
    if (!i) break;
    const std::string& text = f.envelopes[*i];
    const auto outcome = run(wendril::runtime::dispatch_inbound(
        w, "mem", std::vector<std::uint8_t>(text.begin(), text.end()), common::utc_now()));
    if (outcome.end != wendril::runtime::DispatchOutcome::End::delivered || !outcome.acknowledged) {
      state.SkipWithError("an envelope was not delivered and acknowledged");
      break;
    }
  }
}

void BM_InboundEnvelopeStored(benchmark::State& state) {
  dispatch_each(state, *inbound().in_store, inbound().stored_envelopes);
}

void BM_InboundEnvelopeMemory(benchmark::State& state) {
  dispatch_each(state, *inbound().in_memory, inbound().memory_envelopes);
}

void BM_InboundEnvelopeFloor(benchmark::State& state) {
  auto& f = inbound();
  const wendril::model::EnvelopeSigner& receiver = f.in_memory->envelope_signer();
  measured_loop_starts();
  for (auto _ : state) {
    const auto i = f.floor_envelopes.take(state);
    if (!i) break;
    // On a runtime worker, as dispatch runs; the text copied, as dispatch takes its own.
    const bool verified = run([](const InboundFixture& fx, std::string text,
                                 const wendril::model::EnvelopeSigner& signer) -> common::Task<bool> {
      auto e = wendril::model::read_envelope(text);
      if (!e) co_return false;
      auto canonical = wendril::model::canonical_bytes(*e);
      if (!canonical) co_return false;
      std::optional<std::string_view> pq;
      if (e->signature_pqc) pq = *e->signature_pqc;
      auto ok = verification::verify_hybrid(
          std::span(reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size()), e->signature, pq,
          fx.memory_keys->ed_, std::string_view(fx.memory_keys->pq_), verification::HybridPolicy::strict(),
          std::nullopt);
      auto record =
          wendril::model::attest_delivery(signer, e->body, wendril::model::TransportMedium::other, common::utc_now());
      auto reply = wendril::model::build_envelope(wendril::model::MessageType::DeliveryAttestation, signer.key_id(),
                                                  e->signing_key_id, wendril::model::to_value(*record),
                                                  wendril::model::body_sha256(*e));
      (void)wendril::model::sign_envelope(signer, *reply);
      benchmark::DoNotOptimize(wendril::model::write_envelope(*reply));
      co_return static_cast<bool>(ok);
    }(f, f.envelopes[*i], receiver));
    if (!verified) {
      state.SkipWithError("an envelope did not verify");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = env_count("VISTREL_BENCH_ITERATIONS", 500);
  const std::tuple<const char*, void (*)(benchmark::State&)> cases[] = {
      {"BM_PutAttestation/engine", BM_PutAttestationEngine},   {"BM_PutAttestation/store", BM_PutAttestationStore},
      {"BM_PutAttestation/floor", BM_PutAttestationFloor},     {"BM_InboundEnvelope/stored", BM_InboundEnvelopeStored},
      {"BM_InboundEnvelope/memory", BM_InboundEnvelopeMemory}, {"BM_InboundEnvelope/floor", BM_InboundEnvelopeFloor},
  };
  for (const auto& [name, body] : cases)
    benchmark::RegisterBenchmark(name, body)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(iterations);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
