// Inbound dispatch of verified envelopes beside the work no dispatch can
// skip, and the replay window's memory.
//
//   BM_DispatchInlineText   1,000 hybrid-signed ephemeral InlineText envelopes
//                           through dispatch_inbound: size, strict parse,
//                           destination, age, replay look-up and record,
//                           canonical bytes, hybrid verification through an
//                           in-memory directory, then one subscriber (/1:
//                           handed over; its acknowledgement waits for the
//                           subscriber's answer, which is not timed) or
//                           nobody (/0: refused as no_consumer, which its
//                           sender retries)
//   BM_DispatchAcknowledged 1,000 ContentMiss envelopes the same way, taken by
//                           a handler and acknowledged (signed, and sent to an
//                           in-memory sink on a task of its own)
//   BM_VerifyFloor          the same envelopes: parse, canonical bytes and
//                           hybrid verification alone (/0), and with the
//                           acknowledgement's signing and writing (/1)
//   BM_DispatchStoredKeys   1,000 acknowledged envelopes, the sender's keys
//                           read from the engine's directory on SQLite (an
//                           engine cell's): once, the signer check handing its
//                           keys to the signature check (/1), or twice, the
//                           signature check looking the signer up again (/0)
//   BM_DispatchBurst        1,000 texts of one sender through a running
//                           object's run loop over an in-memory pair, the
//                           sender keeping N texts sent but not yet at the
//                           receiver's subscriber (/16), against the same
//                           with one (its floor, in the same iteration), and
//                           against N direct dispatches: the same texts
//                           handed to dispatch_inbound on tasks of their own,
//                           N not yet at the subscriber, no transport and no
//                           run loop (direct_per_s; to_direct: the direct
//                           time over its own, goal at least 0.7), with the
//                           process's CPU time and context switches per text
//                           of both (cpu_us_per_text, direct_cpu_us_per_text,
//                           cpu_ratio; switches_per_text,
//                           direct_switches_per_text)
//   BM_ReplayWindowEntry    memory per remembered pair (counter bytes_per_entry)
//                           and the window after 300 s at 1,000 envelopes per
//                           second (counter window_mb for 300,000 pairs)
//
// items_per_second is envelopes per second. Each dispatch case runs its floor
// in the same iteration and reports it (floor_per_s) and the ratio of their
// times (ratio; for the burst, speedup: the floor's time over its own). Goal:
// dispatch within 1.3x of the floor's time (BM_DispatchInlineText and
// BM_DispatchAcknowledged against BM_VerifyFloor/0 and /1). The directory is
// in memory so that both sides verify against the same keys at the same
// cost; a database look-up is the directory's cost, measured with the
// directory's own benchmarks and, per envelope, by BM_DispatchStoredKeys/1
// against /0.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "inbound_keys.hpp"
#include "key_records.hpp"
#include "process_use.hpp"
#include "scratch_engine.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

using bench_support::KeysDirectory;
using bench_support::ProcessUse;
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

using wendril::model::MessageType;
using End = wendril::runtime::DispatchOutcome::End;

// Takes whatever reaches it, as a handler that keeps nothing.
common::Task<wendril::runtime::HandlerResult> taken(wendril::model::WendrilEnvelope, wendril::runtime::InboundContext,
                                                    wendril::runtime::Wendril) {
  co_return std::vector<std::uint8_t>{};
}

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
    auto object = [&](std::shared_ptr<wendril::runtime::VerifyDirectory> keys,
                      std::shared_ptr<wendril::runtime::MemoryTransport> transport) {
      auto o = bench_support::receiving_object(std::move(keys), queue, local, bench_runtime(), std::move(transport));
      o.handlers().register_handler(MessageType::ContentMiss, taken);
      return o;
    };
    w.emplace(object(directory, sink));
    std::tie(subscription_id, subscription) = w->inline_text_subscribers().subscribe();
    stored_once.emplace(object(stored, sink));
    stored_twice.emplace(object(std::make_shared<LookingUpTwice>(stored), sink));
    // The burst's receiver runs its loop over one end of an in-memory pair.
    std::tie(near, far) = wendril::runtime::MemoryTransport::pair("mem");
    far->set_recording(false);
    near->set_recording(false);
    running.emplace(object(directory, near));
    burst_texts = running->inline_text_subscribers().subscribe(2 * kEnvelopes).second;
    auto [stop_send, stop_watch] = common::make_watch();
    stop.emplace(std::move(stop_send));
    if (!bench_runtime()->spawn([](wendril::runtime::Wendril o, common::WatchReceiver watch,
                                   std::shared_ptr<std::atomic<bool>> done) -> common::Task<void> {
          co_await o.run(std::move(watch));
          *done = true;
        }(*running, std::move(stop_watch), ended)))
      std::abort();
    while (!near->listening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Fixture() {
    stop->send(true);
    while (!ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running.reset();
    w.reset();
    stored_once.reset();
    stored_twice.reset();
  }
  std::vector<std::string> envelopes(MessageType type = MessageType::InlineText) const {
    std::vector<std::string> out;
    common::json::Object body;
    body.insert_or_assign("text", common::json::Value("a short inline text of the usual size"));
    const common::json::Value value(std::move(body));
    for (int i = 0; i < kEnvelopes; ++i) {
      auto e = wendril::model::build_envelope(type, "node-a", "node-b", value, std::nullopt).value();
      (void)wendril::model::sign_envelope(*sender, e);
      out.push_back(wendril::model::write_envelope(e));
    }
    return out;
  }

  std::vector<std::uint8_t> pq_seed = seed(101);
  std::shared_ptr<const wendril::model::KeyPairSigner> sender;
  std::shared_ptr<KeysDirectory> directory;
  std::shared_ptr<wendril::runtime::MemoryTransport> sink, near, far;
  std::optional<wendril::runtime::Wendril> w;
  // Over the engine's directory: the signer's keys read once, and twice.
  std::optional<wendril::runtime::Wendril> stored_once, stored_twice;
  std::uint64_t subscription_id = 0;
  std::shared_ptr<wendril::runtime::InlineTextStream> subscription;
  // The running receiver of the burst.
  std::optional<wendril::runtime::Wendril> running;
  std::shared_ptr<wendril::runtime::InlineTextStream> burst_texts;
  std::optional<common::WatchSender> stop;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// How many of `envelopes` dispatch through `w` ended as `end`, acknowledged or not as `acked` says.
int dispatched(const wendril::runtime::Wendril& w, std::vector<std::string> envelopes, End end, bool acked) {
  return bench_runtime()->block_on([](const wendril::runtime::Wendril& object, std::vector<std::string> batch, End want,
                                      bool ack) -> common::Task<int> {
    int n = 0;
    for (auto& bytes : batch) {
      auto outcome = co_await wendril::runtime::dispatch_inbound(
          object, "mem", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), common::utc_now());
      if (outcome.end == want && outcome.acknowledged == ack) ++n;
    }
    co_return n;
  }(w, std::move(envelopes), end, acked));
}

// The floor: parse, canonical bytes and hybrid verification of each
// envelope, with the acknowledgement's signing and writing when `with_ack`;
// how many verified.
int floor_of(Fixture& f, std::vector<std::string> envelopes, bool with_ack) {
  const wendril::model::EnvelopeSigner& receiver = f.w->envelope_signer();
  // On a runtime worker, as dispatch runs.
  return bench_runtime()->block_on([](Fixture& fx, std::vector<std::string> batch, bool ack,
                                      const wendril::model::EnvelopeSigner& signer) -> common::Task<int> {
    int n = 0;
    for (const auto& bytes : batch) {
      auto e = wendril::model::read_envelope(bytes);
      auto canonical = wendril::model::canonical_bytes(*e);
      std::optional<std::string_view> pq;
      if (e->signature_pqc) pq = *e->signature_pqc;
      auto ok = verification::verify_hybrid(
          std::span(reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size()), e->signature, pq,
          fx.directory->ed_, std::string_view(fx.directory->pq_), verification::HybridPolicy::strict(), std::nullopt);
      if (ok) ++n;
      if (ack) {
        auto record =
            wendril::model::attest_delivery(signer, e->body, wendril::model::TransportMedium::other, common::utc_now());
        auto reply =
            wendril::model::build_envelope(MessageType::DeliveryAttestation, signer.key_id(), e->signing_key_id,
                                           wendril::model::to_value(*record), wendril::model::body_sha256(*e));
        (void)wendril::model::sign_envelope(signer, *reply);
        benchmark::DoNotOptimize(wendril::model::write_envelope(*reply));
      }
    }
    co_return n;
  }(f, std::move(envelopes), with_ack, receiver));
}

// A dispatch case beside its floor, both timed in each iteration (the
// floor first, on envelopes of its own): the benchmark's time is the
// dispatch's; counters floor_per_s and ratio (dispatch over floor).
template <class Dispatch>
void against_floor(benchmark::State& state, MessageType type, bool floor_with_ack, Dispatch dispatch) {
  Fixture& f = fixture();
  double dispatch_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto floor_batch = f.envelopes(type);
    auto batch = f.envelopes(type);
    auto t = std::chrono::steady_clock::now();
    if (floor_of(f, std::move(floor_batch), floor_with_ack) != kEnvelopes)
      state.SkipWithError("not every envelope verified");
    const double floor_here = seconds_since(t);
    t = std::chrono::steady_clock::now();
    if (dispatch(std::move(batch)) != kEnvelopes) state.SkipWithError("an envelope ended otherwise than expected");
    const double here = seconds_since(t);
    state.SetIterationTime(here);
    dispatch_s += here;
    floor_s += floor_here;
    // Each text settled handled, as a consumer that keeps up answers it.
    while (auto text = f.subscription->try_next())
      if (text->receipt) text->receipt->handled();
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
  state.counters["floor_per_s"] = static_cast<double>(state.iterations() * kEnvelopes) / floor_s;
  state.counters["ratio"] = dispatch_s / floor_s;
}

// Arg 1: handed to a subscriber (acknowledged once it answers, after the
// timed dispatch); arg 0: nobody takes the text, which is refused for now.
// The floor: verification alone.
void BM_DispatchInlineText(benchmark::State& state) {
  Fixture& f = fixture();
  const bool subscribed = state.range(0) == 1;
  if (!subscribed) f.w->inline_text_subscribers().unsubscribe(f.subscription_id);
  const End want = subscribed ? End::delivered : End::refused;
  against_floor(state, MessageType::InlineText, false,
                [&](std::vector<std::string> batch) { return dispatched(*f.w, std::move(batch), want, false); });
  if (!subscribed) std::tie(f.subscription_id, f.subscription) = f.w->inline_text_subscribers().subscribe();
}
BENCHMARK(BM_DispatchInlineText)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

// Taken by a handler and acknowledged; the floor: verification and the
// acknowledgement's signing.
void BM_DispatchAcknowledged(benchmark::State& state) {
  Fixture& f = fixture();
  against_floor(state, MessageType::ContentMiss, true, [&](std::vector<std::string> batch) {
    return dispatched(*f.w, std::move(batch), End::delivered, true);
  });
}
BENCHMARK(BM_DispatchAcknowledged)->Unit(benchmark::kMillisecond)->UseManualTime();

// Arg 1: the signer's keys read once; arg 0: twice.
void BM_DispatchStoredKeys(benchmark::State& state) {
  Fixture& f = fixture();
  const wendril::runtime::Wendril& object = state.range(0) == 1 ? *f.stored_once : *f.stored_twice;
  against_floor(state, MessageType::ContentMiss, true, [&](std::vector<std::string> batch) {
    return dispatched(object, std::move(batch), End::delivered, true);
  });
}
BENCHMARK(BM_DispatchStoredKeys)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

common::Task<void> dispatch_one(wendril::runtime::Wendril w, std::vector<std::uint8_t> bytes) {
  (void)co_await wendril::runtime::dispatch_inbound(w, "mem", std::move(bytes), common::utc_now());
}

// Sends `batch` to the running receiver keeping at most `window` texts sent
// and not yet at its subscriber; true once all arrived. `direct`: handed
// straight to its dispatch instead, each on a task of its own. Each text is
// taken from the subscriber and let go unsettled: the pair it came over has
// nobody listening for an acknowledgement, and the burst measures the
// hand-over alone.
bool burst(Fixture& f, std::vector<std::string> batch, int window, bool direct = false) {
  return bench_runtime()->block_on(
      [](Fixture& fx, std::vector<std::string> texts, int most, bool straight) -> common::Task<bool> {
        std::size_t arrived = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (i >= static_cast<std::size_t>(most)) {
            if (!co_await fx.burst_texts->next()) co_return false;
            ++arrived;
          }
          std::vector<std::uint8_t> bytes(texts[i].begin(), texts[i].end());
          if (straight) {
            if (!bench_runtime()->spawn(dispatch_one(*fx.running, std::move(bytes)))) co_return false;
          } else if (!co_await fx.far->send("node-b", std::move(bytes))) {
            co_return false;
          }
        }
        for (; arrived < texts.size(); ++arrived)
          if (!co_await fx.burst_texts->next()) co_return false;
        co_return true;
      }(f, std::move(batch), window, direct));
}

// Arg: the texts in flight. Its floors: the same with one in flight, and as
// many direct dispatches in flight.
void BM_DispatchBurst(benchmark::State& state) {
  Fixture& f = fixture();
  const int window = static_cast<int>(state.range(0));
  double own_s = 0, floor_s = 0, direct_s = 0;
  ProcessUse own_use, direct_use;
  for (auto _ : state) {
    auto floor_batch = f.envelopes();
    auto direct_batch = f.envelopes();
    auto batch = f.envelopes();
    auto t = std::chrono::steady_clock::now();
    if (!burst(f, std::move(floor_batch), 1)) state.SkipWithError("a text did not arrive");
    const double floor_here = seconds_since(t);
    auto use = ProcessUse::now();
    t = std::chrono::steady_clock::now();
    if (!burst(f, std::move(direct_batch), window, true)) state.SkipWithError("a text did not arrive");
    direct_s += seconds_since(t);
    direct_use += ProcessUse::since(use);
    use = ProcessUse::now();
    t = std::chrono::steady_clock::now();
    if (!burst(f, std::move(batch), window)) state.SkipWithError("a text did not arrive");
    const double here = seconds_since(t);
    own_use += ProcessUse::since(use);
    state.SetIterationTime(here);
    own_s += here;
    floor_s += floor_here;
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
  state.counters["floor_per_s"] = static_cast<double>(state.iterations() * kEnvelopes) / floor_s;
  state.counters["speedup"] = floor_s / own_s;
  state.counters["direct_per_s"] = static_cast<double>(state.iterations() * kEnvelopes) / direct_s;
  state.counters["to_direct"] = direct_s / own_s;
  const double texts = static_cast<double>(state.iterations() * kEnvelopes);
  state.counters["cpu_us_per_text"] = own_use.cpu * 1e6 / texts;
  state.counters["direct_cpu_us_per_text"] = direct_use.cpu * 1e6 / texts;
  state.counters["cpu_ratio"] = own_use.cpu / direct_use.cpu;
  state.counters["switches_per_text"] = own_use.switches / texts;
  state.counters["direct_switches_per_text"] = direct_use.switches / texts;
}
BENCHMARK(BM_DispatchBurst)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime();

// Arg 0: parse, canonical bytes and hybrid verification. Arg 1: also the
// acknowledgement's own work, which no dispatch of an acknowledged envelope
// can skip: the signed attestation record and its signed envelope, written out.
void BM_VerifyFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const bool with_ack = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.envelopes();
    state.ResumeTiming();
    if (floor_of(f, std::move(batch), with_ack) != kEnvelopes) state.SkipWithError("not every envelope verified");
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

VISTREL_FRAME_DELETE_WARNING_ON
