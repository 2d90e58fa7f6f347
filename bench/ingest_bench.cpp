// The ingest's work per trace without storage: a batch of 100 signed traces
// of 8 components each, as an agent sends it.
//
//   BM_StrictVerifyFloor        strict Ed25519 over each trace's canonical bytes (bytes built beforehand)
//   BM_VerifyAndDecompose       shape + canonical bytes + strict verification + rows, per parsed trace
//   BM_ParseVerifyDecompose     the same from the batch body (parse and schema checks included)
//   BM_PipelineWithoutStorage   IngestPipeline end to end (NullScrubber, software scrub signer, an
//                               in-memory backend that only counts): the cost on top of the writes
//
// items_per_second is traces per second; one thread.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "crypto/primitives.hpp"
#include "daskor/ingest/batch_check.hpp"
#include "daskor/ingest/decompose.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/trace/batch.hpp"
#include "keyring/software.hpp"
#include "trace_batches.hpp"

namespace {

// Taken from the shared header so that building the batch, reserving rows, counting items and
// checking the pipeline's result agree on one number.
constexpr int kTraces = bench_traces::kTracesPerBatch;
using bench_traces::agent_key;

// traces and canonical run in parallel: canonical[i] holds the bytes that the signature in
// traces[i] covers. body is the JSON text of the same signed traces, and public_key verifies each
// of them.
struct Batch {
  std::vector<daskor::trace::CompleteTrace> traces;
  std::vector<std::string> canonical;
  std::vector<std::uint8_t> body;
  crypto::Ed25519PublicKey public_key{};
};

// Built once, on the first call, and shared read-only by the benchmarks. Each of them calls this
// before its timed loop, so parsing, signing and serialising the input stay out of the measured
// time.
const Batch& batch() {
  static const Batch b = [] {
    Batch out;
    const auto key = agent_key();
    out.public_key = key.public_key();
    daskor::trace::BatchEnvelope envelope;
    for (int i = 0; i < kTraces; ++i) {
      auto t = std::move(*daskor::trace::CompleteTrace::from_json_text(bench_traces::trace_text(std::to_string(i))));
      // The bytes are taken while the trace has no signature from this key yet, and the key signs
      // exactly these bytes. They are moved into canonical only after signing, since the span
      // above them points into this string.
      std::string bytes = *daskor::ingest::signed_trace_bytes(t);
      t.signature = common::base64_encode(
          key.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
      out.canonical.push_back(std::move(bytes));
      daskor::trace::BatchEvent event;
      // A copy, because the envelope and out.traces each need the trace; the second one takes it
      // by move below.
      event.trace = t;
      envelope.events.push_back(std::move(event));
      out.traces.push_back(std::move(t));
    }
    envelope.trace_schema_version = daskor::trace::intern_trace_schema_version("2.7.0");
    // Serialised last, once the events carry their signatures and the schema version is set, as
    // the body must hold both.
    const std::string text = envelope.to_json_text();
    out.body.assign(text.begin(), text.end());
    return out;
  }();
  return b;
}

void BM_StrictVerifyFloor(benchmark::State& state) {
  const Batch& b = batch();
  std::vector<std::vector<std::uint8_t>> signatures;
  // Decoded ahead of the loop, so the floor times the signature check without base64.
  // signatures[i] belongs to canonical[i].
  for (const auto& t : b.traces) signatures.push_back(*daskor::ingest::decode_signature_b64(t.signature));
  for (auto _ : state) {
    for (std::size_t i = 0; i < b.traces.size(); ++i) {
      const auto& bytes = b.canonical[i];
      bool ok = crypto::ed25519_verify_strict(
          b.public_key,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
          signatures[i]);
      // Keeps the result in use, so the compiler cannot drop the verification as dead work.
      benchmark::DoNotOptimize(ok);
    }
  }
  // One iteration handles the whole batch: 50 iterations of 100 traces count as 5,000 items.
  state.SetItemsProcessed(state.iterations() * kTraces);
}
BENCHMARK(BM_StrictVerifyFloor)->Unit(benchmark::kMillisecond);

void BM_VerifyAndDecompose(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    daskor::ingest::TraceRows rows;
    // Room for 100 × 8 = 800 event rows, so that appending up to that many does not regrow the
    // vector. The allocation itself is repeated, and timed, in each iteration.
    rows.events.reserve(kTraces * 8);
    for (std::size_t position = 0; position < b.traces.size(); ++position) {
      const auto& t = b.traces[position];
      // The canonical bytes are produced again from the trace here instead of being read from
      // b.canonical; that work is part of what separates this figure from the floor.
      auto verified = daskor::ingest::verify_trace_signature(t, daskor::ingest::trace_canonicalizer(t), b.public_key);
      if (!verified) state.SkipWithError("verification failed");
      auto trace_rows = daskor::ingest::decompose_trace(t, position);
      if (!trace_rows) state.SkipWithError("decompose failed");
      rows.append(std::move(*trace_rows));
    }
    benchmark::DoNotOptimize(rows.events.data());
  }
  state.SetItemsProcessed(state.iterations() * kTraces);
}
BENCHMARK(BM_VerifyAndDecompose)->Unit(benchmark::kMillisecond);

void BM_ParseVerifyDecompose(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    // Parsed afresh in each iteration, so building and freeing the parsed batch are both in the
    // measured time.
    auto parsed = daskor::ingest::parse_trace_schema_version(b.body);
    if (!parsed) state.SkipWithError("parse failed");
    daskor::ingest::TraceRows rows;
    rows.events.reserve(kTraces * 8);
    for (std::size_t position = 0; position < parsed->events.size(); ++position) {
      // A reference into parsed, which has to outlive the loop over its events.
      const auto& t = parsed->events[position].trace;
      auto verified = daskor::ingest::verify_trace_signature(t, daskor::ingest::trace_canonicalizer(t), b.public_key);
      if (!verified) state.SkipWithError("verification failed");
      rows.append(std::move(*daskor::ingest::decompose_trace(t, position)));
    }
    benchmark::DoNotOptimize(rows.events.data());
  }
  state.SetItemsProcessed(state.iterations() * kTraces);
}
BENCHMARK(BM_ParseVerifyDecompose)->Unit(benchmark::kMillisecond);

// Keys from memory, admits everything, stores nothing but counts.
class CountingBackend final : public daskor::ingest::IngestBackend {
 public:
  explicit CountingBackend(std::string key) : key_(std::move(key)) {}
  // Answers with the same key whatever key id and time are asked for, so a lookup here costs no
  // search and cannot miss.
  common::Task<tl::expected<std::optional<daskor::ingest::SignerKeyRow>, daskor::StoreError>> find_signer_key(
      std::string, common::UtcTime) const override {
    daskor::ingest::SignerKeyRow row;
    row.pubkey_ed25519_base64 = key_;
    co_return std::optional<daskor::ingest::SignerKeyRow>(std::move(row));
  }
  common::Task<tl::expected<daskor::ingest::SignerKeySample, daskor::StoreError>> sample_signer_keys(
      std::size_t, common::UtcTime) const override {
    co_return daskor::ingest::SignerKeySample{};
  }
  // An empty optional means no refusal. The row is left as it came, and the class holds no state,
  // so a new one for each batch is cheap.
  class Admit final : public daskor::ingest::WriteScopeAdmission {
   public:
    common::Task<tl::expected<std::optional<daskor::ScopeRefusalReason>, daskor::StoreError>> admit(
        daskor::trace::TraceEventRow&) override {
      co_return std::optional<daskor::ScopeRefusalReason>();
    }
  };
  std::unique_ptr<daskor::ingest::WriteScopeAdmission> begin_batch(std::string) const override {
    return std::make_unique<Admit>();
  }
  common::Task<tl::expected<daskor::ingest::StoredTraceBatch, daskor::StoreError>> store_trace_batch(
      const daskor::ingest::TraceRows& rows) const override {
    daskor::ingest::StoredTraceBatch out;
    // Reports each row handed in as inserted. Nothing is remembered between calls, so the same
    // body can be sent in every iteration without its rows counting as duplicates.
    out.events_inserted = rows.events.size();
    out.llm_calls_inserted = rows.llm_calls.size();
    co_return out;
  }
  common::Task<tl::expected<void, daskor::StoreError>> update_features_batch(
      std::vector<daskor::ingest::ExtractedFeatures>) const override {
    // Reports success without looking at the features.
    co_return tl::expected<void, daskor::StoreError>{};
  }

 private:
  std::string key_;
};

void BM_PipelineWithoutStorage(benchmark::State& state) {
  const Batch& b = batch();
  auto runtime = common::Runtime::create({.worker_threads = 1});
  // A fixed seed, so each run signs with the same scrub key.
  std::vector<std::uint8_t> seed(32, 3);
  std::shared_ptr<const keyring::HardwareSigner> signer(
      std::move(*keyring::Ed25519SoftwareSigner::import_key(seed, "engine-key")));
  // Made once, outside the loop: the iterations measure receiving batches, not setting up the
  // pipeline.
  daskor::ingest::IngestPipeline pipeline(std::make_shared<CountingBackend>(common::base64_encode(b.public_key)),
                                          daskor::scrub::null_scrubber(), signer, "engine-key");
  for (auto _ : state) {
    auto summary = runtime->block_on(pipeline.receive_and_persist(b.body, daskor::ingest::VerifyMode::Full));
    // The count is checked too, so a run that returned success but verified fewer signatures than
    // the batch holds is not reported as a valid time.
    if (!summary || summary->signatures_verified != kTraces) state.SkipWithError("ingest failed");
  }
  state.SetItemsProcessed(state.iterations() * kTraces);
}
// Wall time, because the pipeline may run on the runtime's worker thread, whose CPU time the
// benchmark thread's own clock does not include.
BENCHMARK(BM_PipelineWithoutStorage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
