// Inbound dispatch of verified inline texts beside the work no dispatch can
// skip, and the replay window's memory.
//
//   BM_DispatchInlineText   1,000 hybrid-signed InlineText envelopes through
//                           dispatch_inbound: size, strict parse, destination,
//                           age, replay look-up and record, canonical bytes,
//                           hybrid verification through an in-memory
//                           directory, one subscriber, the signed
//                           acknowledgement sent to an in-memory sink
//   BM_VerifyFloor          the same envelopes: parse, canonical bytes and
//                           hybrid verification alone (/0), and with the
//                           acknowledgement's signing and writing (/1)
//   BM_DispatchStoredKeys   the same 1,000 envelopes delivered and acknowledged,
//                           the sender's keys read from the engine's directory
//                           on SQLite (an engine cell's): once, the signer check handing its keys
//                           to the signature check (/1), or twice, the
//                           signature check looking the signer up again (/0)
//   BM_ReplayWindowEntry    memory per remembered pair (counter bytes_per_entry)
//                           and the window after 300 s at 1,000 envelopes per
//                           second (counter window_mb for 300,000 pairs)
//
// items_per_second is envelopes per second. Goal: dispatch within 1.3x of
// the floor's time (BM_DispatchInlineText/1 against BM_VerifyFloor/1, and /0
// against /0). The directory is in memory so that both sides verify
// against the same keys at the same cost; a database look-up is the
// directory's cost, measured with the directory's own benchmarks and, per
// envelope, by BM_DispatchStoredKeys/1 against /0.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "inbound_keys.hpp"
#include "key_records.hpp"
#include "scratch_engine.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

using bench_support::KeysDirectory;
using bench_support::seed;

constexpr int kEnvelopes = 1000;

// The engine every benchmark here runs on; its runtime is the benchmarks'.
bench_support::ScratchEngine& bench_engine() {
  static bench_support::ScratchEngine engine("inbound-bench", [] {
    daskor::engine::EngineSeams seams;
    seams.runtime = {.worker_threads = 2, .blocking_threads = 2};
    return seams;
  }());
  return engine;
}

const std::shared_ptr<common::Runtime>& bench_runtime() { return bench_engine().cell()->runtime(); }

// A directory whose signer check hands no keys on, so that the signature
// check looks the signer up again: what dispatch cost before the check's keys
// were reused.
class LookingUpTwice final : public wendril::runtime::VerifyDirectory {
 public:
  explicit LookingUpTwice(std::shared_ptr<VerifyDirectory> inner) : inner_(std::move(inner)) {}
  common::Task<common::Result<std::optional<wendril::runtime::SignerKeys>, verification::HybridVerifyError>>
  find_signer(std::string key_id) override {
    auto found = co_await inner_->find_signer(std::move(key_id));
    if (!found) co_return tl::unexpected(std::move(found.error()));
    co_return std::optional<wendril::runtime::SignerKeys>();
  }
  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> bytes, std::string key_id, std::string ed_sig, std::optional<std::string> pq_sig,
      verification::HybridPolicy policy, std::optional<verification::HybridDuration> age) override {
    return inner_->verify_hybrid_via_directory(std::move(bytes), std::move(key_id), std::move(ed_sig),
                                               std::move(pq_sig), std::move(policy), age);
  }
  common::Task<common::Result<std::vector<wendril::runtime::AccordHolderKey>, wendril::model::VerifyError>>
  list_accord_holders() override {
    return inner_->list_accord_holders();
  }
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string key_id) override {
    return inner_->lookup_public_key(std::move(key_id));
  }

 private:
  std::shared_ptr<VerifyDirectory> inner_;
};

struct Fixture {
  Fixture() {
    sender =
        wendril::model::KeyPairSigner::from_seeds("node-a", seed(1), std::span<const std::uint8_t>(pq_seed)).value();
    const auto ed = sender->ed25519_public_key();
    directory =
        std::make_shared<KeysDirectory>(common::base64_encode(ed), common::base64_encode(sender->mldsa65_public_key()));
    const auto& cell = bench_engine().cell();
    auto queue = std::make_shared<const daskor::engine::OutboundService>(cell);
    auto local = bench_support::receiver_signer(bench_engine().folder());
    sink = wendril::runtime::MemoryTransport::sink("mem");
    sink->set_recording(false);
    if (!bench_runtime()->block_on(daskor::engine::store_key_record(
            cell, bench_support::key_record("node-a", common::base64_encode(ed), "ref-node-a",
                                            common::base64_encode(sender->mldsa65_public_key())))))
      std::abort();
    auto stored = wendril::runtime::engine_verify_directory(cell->directory());
    auto object = [&](std::shared_ptr<wendril::runtime::VerifyDirectory> keys) {
      return bench_support::receiving_object(std::move(keys), queue, local, bench_runtime(), sink);
    };
    w.emplace(object(directory));
    std::tie(subscription_id, subscription) = w->inline_text_subscribers().subscribe();
    stored_once.emplace(object(stored));
    stored_twice.emplace(object(std::make_shared<LookingUpTwice>(stored)));
    for (const auto* o : {&*stored_once, &*stored_twice})
      stored_subscriptions.push_back(o->inline_text_subscribers().subscribe().second);
  }
  ~Fixture() {
    w.reset();
    stored_once.reset();
    stored_twice.reset();
  }
  std::vector<std::string> envelopes() const {
    std::vector<std::string> out;
    common::json::Object body;
    body.insert_or_assign("text", common::json::Value("a short inline text of the usual size"));
    const common::json::Value value(std::move(body));
    for (int i = 0; i < kEnvelopes; ++i) {
      auto e = wendril::model::build_envelope(wendril::model::MessageType::InlineText, "node-a", "node-b", value,
                                              std::nullopt)
                   .value();
      (void)wendril::model::sign_envelope(*sender, e);
      out.push_back(wendril::model::write_envelope(e));
    }
    return out;
  }

  std::vector<std::uint8_t> pq_seed = seed(101);
  std::shared_ptr<const wendril::model::KeyPairSigner> sender;
  std::shared_ptr<KeysDirectory> directory;
  std::shared_ptr<wendril::runtime::MemoryTransport> sink;
  std::optional<wendril::runtime::Wendril> w;
  // Over the engine's directory: the signer's keys read once, and twice.
  std::optional<wendril::runtime::Wendril> stored_once, stored_twice;
  std::vector<std::shared_ptr<wendril::runtime::InlineTextStream>> stored_subscriptions;
  std::uint64_t subscription_id = 0;
  std::shared_ptr<wendril::runtime::InlineTextStream> subscription;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// How many of `envelopes` dispatch through `w` ended as `end`, acknowledged or not as `acked` says.
int dispatched(const wendril::runtime::Wendril& w, std::vector<std::string> envelopes,
               wendril::runtime::DispatchOutcome::End end, bool acked) {
  return bench_runtime()->block_on([](const wendril::runtime::Wendril& object, std::vector<std::string> batch,
                                      wendril::runtime::DispatchOutcome::End want, bool ack) -> common::Task<int> {
    int n = 0;
    for (auto& bytes : batch) {
      auto outcome = co_await wendril::runtime::dispatch_inbound(
          object, "mem", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), common::utc_now());
      if (outcome.end == want && outcome.acknowledged == ack) ++n;
    }
    co_return n;
  }(w, std::move(envelopes), end, acked));
}

// Arg 1: delivered to a subscriber and acknowledged (the whole road); arg 0:
// nobody takes the text, so no acknowledgement is signed and sent.
void BM_DispatchInlineText(benchmark::State& state) {
  Fixture& f = fixture();
  const bool acknowledged = state.range(0) == 1;
  if (!acknowledged) f.w->inline_text_subscribers().unsubscribe(f.subscription_id);
  const auto want = acknowledged ? wendril::runtime::DispatchOutcome::End::delivered
                                 : wendril::runtime::DispatchOutcome::End::no_handler;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.envelopes();
    state.ResumeTiming();
    const int done = dispatched(*f.w, std::move(batch), want, acknowledged);
    if (done != kEnvelopes) state.SkipWithError("an envelope ended otherwise than expected");
    state.PauseTiming();
    while (f.subscription->try_next()) {
    }
    state.ResumeTiming();
  }
  if (!acknowledged) std::tie(f.subscription_id, f.subscription) = f.w->inline_text_subscribers().subscribe();
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}
BENCHMARK(BM_DispatchInlineText)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 1: the signer's keys read once; arg 0: twice.
void BM_DispatchStoredKeys(benchmark::State& state) {
  Fixture& f = fixture();
  const wendril::runtime::Wendril& object = state.range(0) == 1 ? *f.stored_once : *f.stored_twice;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.envelopes();
    state.ResumeTiming();
    if (dispatched(object, std::move(batch), wendril::runtime::DispatchOutcome::End::delivered, true) != kEnvelopes)
      state.SkipWithError("an envelope ended otherwise than expected");
    state.PauseTiming();
    for (const auto& subscription : f.stored_subscriptions)
      while (subscription->try_next()) {
      }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}
BENCHMARK(BM_DispatchStoredKeys)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: parse, canonical bytes and hybrid verification. Arg 1: also the
// acknowledgement's own work, which no dispatch of a delivered text can skip:
// the signed attestation record and its signed envelope, written out.
void BM_VerifyFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const bool with_ack = state.range(0) == 1;
  const wendril::model::EnvelopeSigner& receiver = f.w->envelope_signer();
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.envelopes();
    state.ResumeTiming();
    // On a runtime worker, as dispatch runs.
    const int verified =
        bench_runtime()->block_on([](Fixture& fx, std::vector<std::string> envelopes, bool ack,
                                     const wendril::model::EnvelopeSigner& signer) -> common::Task<int> {
          int n = 0;
          for (const auto& bytes : envelopes) {
            auto e = wendril::model::read_envelope(bytes);
            auto canonical = wendril::model::canonical_bytes(*e);
            std::optional<std::string_view> pq;
            if (e->signature_pqc) pq = *e->signature_pqc;
            auto ok = verification::verify_hybrid(
                std::span(reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size()), e->signature,
                pq, fx.directory->ed_, std::string_view(fx.directory->pq_), verification::HybridPolicy::strict(),
                std::nullopt);
            if (ok) ++n;
            if (ack) {
              auto record = wendril::model::attest_delivery(signer, e->body, wendril::model::TransportMedium::other,
                                                            common::utc_now());
              auto reply = wendril::model::build_envelope(
                  wendril::model::MessageType::DeliveryAttestation, signer.key_id(), e->signing_key_id,
                  wendril::model::to_value(*record), wendril::model::body_sha256(*e));
              (void)wendril::model::sign_envelope(signer, *reply);
              benchmark::DoNotOptimize(wendril::model::write_envelope(*reply));
            }
          }
          co_return n;
        }(f, std::move(batch), with_ack, receiver));
    if (verified != kEnvelopes) state.SkipWithError("not every envelope verified");
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}
BENCHMARK(BM_VerifyFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayWindowEntry(benchmark::State& state) {
  constexpr std::size_t kPairs = 300'000;  // 1,000 per second for 300 s
  double bytes_per_entry = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const auto before = mallinfo2().uordblks;
    {
      wendril::runtime::ReplayWindow window(kPairs);
      const auto now = common::utc_now();
      const auto until = *now.plus(std::chrono::seconds(300));
      wendril::model::Nonce nonce{};
      for (std::size_t i = 0; i < kPairs; ++i) {
        std::memcpy(nonce.data(), &i, sizeof i);
        // A typical key id: longer than the small-string buffer.
        (void)window.record("federation-key-0123456789abcdef", nonce, now, until);
      }
      const auto after = mallinfo2().uordblks;
      bytes_per_entry = static_cast<double>(after - before) / static_cast<double>(kPairs);
      benchmark::DoNotOptimize(window.size());
    }
  }
  state.counters["bytes_per_entry"] = bytes_per_entry;
  state.counters["window_mb"] = bytes_per_entry * 300'000 / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReplayWindowEntry)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
