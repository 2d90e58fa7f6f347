// Envelopes built and signed, and parsed and verified, each beside its floor:
// the bare hybrid signature (Ed25519, then ML-DSA-65 over the bytes and the
// Ed25519 signature) and the bare hybrid verification of the same canonical
// bytes. Each envelope result carries its time as a multiple of its floor
// (x_hybrid_sign_floor, x_hybrid_verify_floor), both measured in this process;
// the goal is 1.2 or less.
//
// ML-DSA-65 signing time varies with the message (rejection rounds), so every
// loop cycles through the same 64 envelopes' bytes rather than one message.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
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

using Clock = std::chrono::steady_clock;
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

void floor_sign(const Fixture& f, std::size_t i) {
  benchmark::DoNotOptimize(crypto::hybrid_sign(f.ed_key, f.pq_key, common::bytes_of(f.canonical[i % kEnvelopes])));
}

void floor_verify(const Fixture& f, std::size_t i) {
  const crypto::HybridSignature& s = f.floor_signatures[i % kEnvelopes];
  auto ok = crypto::verify_ed25519_mldsa65_pair(common::bytes_of(f.canonical[i % kEnvelopes]), s.classical.signature,
                                                s.classical.public_key, s.pqc.signature, s.pqc.public_key);
  if (!ok) std::abort();
}

// Nanoseconds of one floor operation, measured once over many rounds.
template <class Op>
double floor_ns(Op op) {
  const Fixture& f = fixture();
  constexpr std::size_t kRounds = 4 * kEnvelopes;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kRounds; ++i) op(f, i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

double sign_floor_ns() {
  static const double ns = floor_ns(floor_sign);
  return ns;
}
double verify_floor_ns() {
  static const double ns = floor_ns(floor_verify);
  return ns;
}

void report(benchmark::State& state, Clock::duration spent, double floor, const char* name) {
  const double per_op =
      std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(state.iterations());
  state.counters[name] = per_op / floor;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_HybridSignFloor(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) floor_sign(f, i++);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HybridSignFloor);

void BM_EnvelopeBuildSignWrite(benchmark::State& state) {
  const Fixture& f = fixture();
  const double floor = sign_floor_ns();
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto e = build_envelope(MessageType::InlineText, "node-a", "node-b", f.bodies[i++ % kEnvelopes], std::nullopt);
    if (!e || !sign_envelope(*f.signer, *e)) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(write_envelope(*e));
  }
  report(state, Clock::now() - start, floor, "x_hybrid_sign_floor");
}
BENCHMARK(BM_EnvelopeBuildSignWrite);

void BM_HybridVerifyFloor(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) floor_verify(f, i++);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HybridVerifyFloor);

void BM_EnvelopeParseVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  const double floor = verify_floor_ns();
  const auto policy = verification::HybridPolicy::strict();
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto e = read_envelope(f.wire[i++ % kEnvelopes]);
    if (!e) state.SkipWithError("parse failed");
    auto outcome = verify_envelope_signatures(*e, f.ed_pub_b64, f.pq_pub_b64, policy);
    if (!outcome) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(outcome);
  }
  report(state, Clock::now() - start, floor, "x_hybrid_verify_floor");
}
BENCHMARK(BM_EnvelopeParseVerify);

}  // namespace
