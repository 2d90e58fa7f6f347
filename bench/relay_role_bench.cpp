// Accord event batches through the relay beside the engine's own ingest of
// the same batches, on one SQLite engine in one process.
//
//   BM_RelayedBatch             10 hybrid-signed AccordEventsBatch envelopes of
//                               100 signed traces each through dispatch_inbound
//                               of a Wendril object carrying the relay handler:
//                               envelope checks, hybrid verification through the
//                               engine's directory, the handler's re-serialising,
//                               the ingest (every trace verified, scrubbed,
//                               stored), the signed acknowledgement to an
//                               in-memory sink
//   BM_ReceiveAndPersistFloor   the same batch bodies through the engine's
//                               receive_and_persist
//
// Each iteration sends batches of traces never seen before, so both sides
// write every row. items_per_second is batches per second. Goal: the relay
// within 1.3x of the floor's time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/trace_writes.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/trace/batch.hpp"
#include "key_records.hpp"
#include "scratch_engine.hpp"
#include "trace_batches.hpp"
#include "vistrel_core/role/roles.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

// Both benchmarks use this as the batches made per iteration, the count of successes they require
// and the factor for items processed, so changing it keeps items_per_second a per-batch rate.
constexpr int kBatches = 10;

// Gives 32 consecutive byte values starting at `first`, wrapping past 255: seed(1) is 1 to 32,
// seed(90) is 90 to 121. A different start gives a different key, even where the ranges overlap.
std::vector<std::uint8_t> seed(std::uint8_t first) {
  std::vector<std::uint8_t> s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

// Shared by both benchmarks, so they write to the same database and draw from the same trace
// counter. The constructor body relies on `engine`, `agent` and `pq_seed`, which their default
// initialisers set before it runs.
struct Fixture {
  Fixture() {
    const auto& cell = engine.cell();
    sender = wendril::model::KeyPairSigner::from_seeds("sender-node", seed(1), std::span<const std::uint8_t>(pq_seed))
                 .value();
    auto& runtime = *cell->runtime();
    (void)runtime.block_on(daskor::engine::store_key_record(
        cell, bench_support::key_record("sender-node", common::base64_encode(sender->ed25519_public_key()),
                                        "ref-sender-node", common::base64_encode(sender->mldsa65_public_key()))));
    (void)runtime.block_on(daskor::engine::store_key_record(
        cell, bench_support::key_record("agent-key", common::base64_encode(agent.public_key()), "agent-hash")));

    // The relay's signer loads its key from a folder, so the seed has to be on disk, and the file
    // closed, before the builder below calls from_seed_dir.
    const auto seeds = engine.folder() / "seeds";
    std::filesystem::create_directories(seeds);
    const auto path = seeds / "ed25519.seed";
    FILE* f = std::fopen(path.c_str(), "wb");
    const auto s = seed(90);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    sink = wendril::runtime::MemoryTransport::sink("mem");
    sink->set_recording(false);
    w.emplace(wendril::runtime::Wendril::builder()
                  .directory(wendril::runtime::engine_verify_directory(cell->directory()))
                  .queue(std::make_shared<const daskor::engine::OutboundService>(cell))
                  .signer(wendril::runtime::LocalSigner::from_seed_dir(seeds, "relay-node").value())
                  .runtime(cell->runtime())
                  .transport(sink)
                  .build()
                  .value());
    // The handler has to be in place before the first dispatch. No benchmark state exists here to
    // report a failure through, so a failure ends the process.
    if (!runtime.block_on(vistrel_core::role::relay::run(*w, cell))) std::abort();
  }
  // Drops the Wendril object while the engine, sink and signer are still alive. Reverse member
  // order would do so too; the explicit reset keeps it true if the declarations are rearranged.
  ~Fixture() { w.reset(); }

  // kBatches batch bodies of traces no earlier call made.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (int b = 0; b < kBatches; ++b) {
      daskor::trace::BatchEnvelope envelope;
      for (int i = 0; i < bench_traces::kTracesPerBatch; ++i) {
        // The counter is never reset. With 100 traces a batch, the first call takes numbers 0 to
        // 999 and the second 1000 to 1999, whichever benchmark makes it.
        auto t = std::move(
            *daskor::trace::CompleteTrace::from_json_text(bench_traces::trace_text(std::to_string(next_trace++))));
        // The signature is made over these bytes, so the trace must be complete before this point;
        // only its signature field is set afterwards.
        const std::string bytes = *daskor::ingest::signed_trace_bytes(t);
        t.signature = common::base64_encode(agent.sign(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        daskor::trace::BatchEvent event;
        event.trace = std::move(t);
        envelope.events.push_back(std::move(event));
      }
      envelope.trace_schema_version = daskor::trace::intern_trace_schema_version("2.7.0");
      out.push_back(envelope.to_json_text());
    }
    return out;
  }
  // The bodies as the sender's signed envelopes to the relay.
  std::vector<std::string> envelopes(const std::vector<std::string>& batch_bodies) const {
    std::vector<std::string> out;
    for (const auto& body : batch_bodies) {
      auto e = wendril::model::build_envelope(wendril::model::MessageType::AccordEventsBatch, "sender-node",
                                              "relay-node", *common::json::parse(body), std::nullopt)
                   .value();
      (void)wendril::model::sign_envelope(*sender, e);
      // Serialised only after signing, so that the bytes sent carry the signatures.
      out.push_back(wendril::model::write_envelope(e));
    }
    return out;
  }

  bench_support::ScratchEngine engine{"relay-bench"};
  const crypto::Ed25519SigningKey agent = bench_traces::agent_key();
  std::vector<std::uint8_t> pq_seed = seed(101);
  std::shared_ptr<const wendril::model::KeyPairSigner> sender;
  std::shared_ptr<wendril::runtime::MemoryTransport> sink;
  std::optional<wendril::runtime::Wendril> w;
  std::uint64_t next_trace = 0;
};

// Built on the first call, before that benchmark's timed loop, and kept until the process exits.
// Repeated runs of either benchmark therefore add to one growing database.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RelayedBatch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Making and signing the traces and envelopes is the sender's work, so it stays off the clock.
    state.PauseTiming();
    auto batch = f.envelopes(f.bodies());
    state.ResumeTiming();
    // The lambda captures nothing: its arguments are kept in the coroutine's own frame, so they
    // last across each suspension.
    const int stored =
        f.engine.cell()->runtime()->block_on([](Fixture& fx, std::vector<std::string> envelopes) -> common::Task<int> {
          int n = 0;
          for (auto& bytes : envelopes) {
            // Each envelope is awaited before the next is sent, so an iteration measures ten
            // dispatches in sequence, with no overlap between them.
            auto outcome = co_await wendril::runtime::dispatch_inbound(
                *fx.w, "mem", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), common::utc_now());
            if (outcome.end == wendril::runtime::DispatchOutcome::End::delivered) ++n;
          }
          co_return n;
        }(f, std::move(batch)));
    if (stored != kBatches) state.SkipWithError("a batch was not delivered");
  }
  state.SetItemsProcessed(state.iterations() * kBatches);
}
// Wall time is used because the calling thread blocks in block_on, and its own CPU time would miss
// work done on other threads.
BENCHMARK(BM_RelayedBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveAndPersistFloor(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.bodies();
    state.ResumeTiming();
    const int stored = f.engine.cell()->runtime()->block_on(
        [](std::shared_ptr<daskor::engine::EngineCell> cell, std::vector<std::string> bodies) -> common::Task<int> {
          int n = 0;
          for (auto& body : bodies) {
            auto summary = co_await daskor::engine::receive_and_persist(
                cell, std::vector<std::uint8_t>(body.begin(), body.end()), false);
            // A batch counts only if it inserted at least one row. Resending stored traces could
            // insert none and fail the check below, which is why each iteration needs fresh ones.
            if (summary && summary->trace_events_inserted > 0) ++n;
          }
          co_return n;
        }(f.engine.cell(), std::move(batch)));
    if (stored != kBatches) state.SkipWithError("a batch was not stored");
  }
  state.SetItemsProcessed(state.iterations() * kBatches);
}
// Same unit and clock as the relay benchmark, so the two times can be divided directly to check
// the 1.3x goal.
BENCHMARK(BM_ReceiveAndPersistFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
