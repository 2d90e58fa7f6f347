// Envelopes built and signed, and parsed and verified, each beside its floor:
// the bare hybrid signature (Ed25519, then ML-DSA-65 over the bytes and the
// Ed25519 signature) and the bare hybrid verification of the same canonical
// bytes. Each envelope result carries its time as a multiple of its floor
// (x_hybrid_sign_floor, x_hybrid_verify_floor); the goal is 1.2 or less.
// The floor runs interleaved with the envelope operation, one of each per
// iteration, and both are timed on the thread's CPU clock, so that a loaded
// machine slows both alike.
//
// ML-DSA-65 signing time varies with the message (rejection rounds), so the
// signing floor signs the canonical bytes of the envelope just built, and the
// verification loop cycles through 64 signed envelopes and their bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"

namespace {

using namespace wendril::model;
namespace json = common::json;

constexpr std::size_t kEnvelopes = 64;

std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(b + i * 3);
  return s;
}

// A text message of typical size.
json::Value sample_body(std::size_t i) {
  std::string text = "status report " + std::to_string(i) + ": ";
  while (text.size() < 400) text += "all queues drained, peers reachable; ";
  return to_value(InlineText{text});
}

struct Fixture {
  std::shared_ptr<const KeyPairSigner> signer;
  crypto::Ed25519SigningKey ed_key = *crypto::Ed25519SigningKey::from_seed(seed(1));
  crypto::MlDsa65SigningKey pq_key = *crypto::mldsa65_signing_key_from_seed(seed(2));
  std::string ed_pub_b64, pq_pub_b64;
  std::vector<json::Value> bodies;
  std::vector<std::string> canonical;  // of the signed envelopes below
  std::vector<std::string> wire;       // the signed envelopes
  std::vector<crypto::HybridSignature> floor_signatures;

  Fixture() {
    const auto ed = seed(1), pq = seed(2);
    signer = *KeyPairSigner::from_seeds("node-a", ed, std::span<const std::uint8_t>(pq));
    ed_pub_b64 = common::base64_encode(signer->ed25519_public_key());
    pq_pub_b64 = common::base64_encode(signer->mldsa65_public_key());
    for (std::size_t i = 0; i < kEnvelopes; ++i) {
      bodies.push_back(sample_body(i));
      WendrilEnvelope e = *build_envelope(MessageType::InlineText, "node-a", "node-b", bodies.back(), std::nullopt);
      if (!sign_envelope(*signer, e)) std::abort();
      canonical.push_back(*canonical_bytes(e));
      wire.push_back(write_envelope(e));
      floor_signatures.push_back(crypto::hybrid_sign(ed_key, pq_key, common::bytes_of(canonical.back())));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void floor_verify(const Fixture& f, std::size_t i) {
  const crypto::HybridSignature& s = f.floor_signatures[i % kEnvelopes];
  auto ok = crypto::verify_ed25519_mldsa65_pair(common::bytes_of(f.canonical[i % kEnvelopes]), s.classical.signature,
                                                s.classical.public_key, s.pqc.signature, s.pqc.public_key);
  if (!ok) std::abort();
}

// Nanoseconds of CPU time this thread has used.
std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Runs `op` and its floor once per iteration, the floor over the same bytes
// as the envelope just handled (`op` hands back their index or the bytes),
// and reports the ratio of their CPU times; the benchmark's own time covers
// both and what lies between them.
template <class Op, class Floor>
void run_beside_floor(benchmark::State& state, Op op, Floor floor, const char* counter) {
  const Fixture& f = fixture();
  std::int64_t op_ns = 0, floor_ns = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::int64_t t0 = thread_cpu_ns();
    auto handled = op(f, i);
    const std::int64_t t1 = thread_cpu_ns();
    if (!handled) state.SkipWithError("the envelope operation failed");
    const std::int64_t t2 = thread_cpu_ns();
    floor(f, *handled);
    const std::int64_t t3 = thread_cpu_ns();
    op_ns += t1 - t0;
    floor_ns += t3 - t2;
    ++i;
  }
  state.counters[counter] = static_cast<double>(op_ns) / static_cast<double>(floor_ns);
  state.counters["envelopes_per_cpu_second"] = 1e9 * static_cast<double>(i) / static_cast<double>(op_ns);
  state.counters["floor_per_cpu_second"] = 1e9 * static_cast<double>(i) / static_cast<double>(floor_ns);
}

// Keeps the envelope it signed, whose canonical bytes the floor then signs:
// ML-DSA-65 takes a varying number of rounds per message, so the floor must
// sign the very same bytes.
void BM_EnvelopeBuildSignWrite(benchmark::State& state) {
  run_beside_floor(
      state,
      [](const Fixture& f, std::size_t i) -> std::optional<WendrilEnvelope> {
        auto e = build_envelope(MessageType::InlineText, "node-a", "node-b", f.bodies[i % kEnvelopes], std::nullopt);
        if (!e || !sign_envelope(*f.signer, *e)) return std::nullopt;
        benchmark::DoNotOptimize(write_envelope(*e));
        return std::move(*e);
      },
      [](const Fixture& f, const WendrilEnvelope& e) {
        const std::string bytes = *canonical_bytes(e);
        benchmark::DoNotOptimize(crypto::hybrid_sign(f.ed_key, f.pq_key, common::bytes_of(bytes)));
      },
      "x_hybrid_sign_floor");
}
BENCHMARK(BM_EnvelopeBuildSignWrite);

void BM_EnvelopeParseVerify(benchmark::State& state) {
  const auto policy = verification::HybridPolicy::strict();
  run_beside_floor(
      state,
      [&policy](const Fixture& f, std::size_t i) -> std::optional<std::size_t> {
        auto e = read_envelope(f.wire[i % kEnvelopes]);
        if (!e) return std::nullopt;
        auto outcome = verify_envelope_signatures(*e, f.ed_pub_b64, f.pq_pub_b64, policy);
        benchmark::DoNotOptimize(outcome);
        if (!outcome) return std::nullopt;
        return i;
      },
      floor_verify, "x_hybrid_verify_floor");
}
BENCHMARK(BM_EnvelopeParseVerify);

// What every received envelope costs before its signatures are checked: its
// strict reading (the repeated-name check included) and its canonical bytes.
void BM_EnvelopeReadCanonicalBytes(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& wire = f.wire[i++ % kEnvelopes];
    auto e = read_envelope(wire);
    if (!e) state.SkipWithError(e.error().to_string().c_str());
    auto canonical = canonical_bytes(*e);
    benchmark::DoNotOptimize(canonical);
    bytes += wire.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EnvelopeReadCanonicalBytes);

}  // namespace
