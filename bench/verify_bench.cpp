// verify_hybrid on its two paths (hybrid-pending under the Ed25519 fallback,
// fully hybrid) beside OpenSSL Ed25519 verification as the yardstick; each
// result carries its time as a multiple of one OpenSSL verify. The fully
// hybrid path twice: from the keys' base64 texts, and with the keys decoded
// once (HybridPublicKeys, as the transport's directory keeps its signers').
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "verification/hybrid_verify.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Fixed bytes, so each run signs with the same keys: seed(1) is 1, 4, 7 and so on up to 94, and
// seed(2) is the same shifted by one. The cast wraps values above 255.
std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(b + i * 3);
  return s;
}

// A canonical record of typical size, signed with both halves.
struct Fixture {
  std::vector<std::uint8_t> message;
  crypto::Ed25519Signature ed_sig{};
  std::string ed_sig_b64, ed_pub_b64, pq_sig_b64, pq_pub_b64;
  std::array<std::uint8_t, 32> ed_pub{};

  // Keeps the Ed25519 signature and key twice: raw for OpenSSL, and as base64 for verify_hybrid,
  // so both check the very same signature.
  Fixture() : message(512) {
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>('a' + i % 26);
    const auto ed = *crypto::Ed25519SigningKey::from_seed(seed(1));
    const auto pq = *crypto::mldsa65_signing_key_from_seed(seed(2));
    ed_sig = ed.sign(message);
    ed_pub = ed.public_key();
    ed_sig_b64 = common::base64_encode(ed_sig);
    ed_pub_b64 = common::base64_encode(ed_pub);
    // The ML-DSA signature is made over the message combined with the Ed25519 signature, so ed_sig
    // must be filled in by now.
    pq_sig_b64 = common::base64_encode(crypto::mldsa65_sign(pq, crypto::hybrid_pqc_message(message, ed_sig)));
    pq_pub_b64 = common::base64_encode(crypto::mldsa65_public_key(pq));
  }
};

// Built on first use and then shared. The benchmarks fetch it before they start their clocks,
// which keeps key generation and signing out of the figures.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

bool openssl_verify(EVP_PKEY* key, const Fixture& f) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument must be null and the message goes in with a
  // single call. The context is created and freed for each verify, and the yardstick includes that
  // cost.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, f.ed_sig.data(), f.ed_sig.size(), f.message.data(), f.message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Nanoseconds of one OpenSSL Ed25519 verify, measured once.
double yardstick_ns() {
  // The static keeps one value for the whole process, so each ratio is divided by the same
  // yardstick. Key setup stays outside the timed rounds.
  static const double ns = [] {
    const Fixture& f = fixture();
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.ed_pub.data(), f.ed_pub.size());
    constexpr int kRounds = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(openssl_verify(key, f));
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    EVP_PKEY_free(key);
    return total / kRounds;
  }();
  return ns;
}

// Takes the time of the whole loop, so it must be called after the loop ends. For example, 2,000
// iterations in 200 ms are 100,000 ns each, and with a yardstick of 50,000 ns the counter shows 2.
void report_ratio(benchmark::State& state, Clock::duration spent) {
  const double per_op =
      std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(state.iterations());
  // The first call here also measures the yardstick. That does not distort the result, because the
  // caller worked out the elapsed time before the call.
  state.counters["x_openssl_ed25519_verify"] = per_op / yardstick_ns();
}

void BM_OpenSslEd25519Verify(benchmark::State& state) {
  const Fixture& f = fixture();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.ed_pub.data(), f.ed_pub.size());
  for (auto _ : state) benchmark::DoNotOptimize(openssl_verify(key, f));
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEd25519Verify);

// Leaves out both the ML-DSA signature and its key, which makes the record hybrid-pending; the
// fallback policy is what lets it pass on the Ed25519 half alone.
void BM_VerifyHybridPendingFallback(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto policy = verification::HybridPolicy::ed25519_fallback();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = verification::verify_hybrid(f.message, f.ed_sig_b64, std::nullopt, f.ed_pub_b64, std::nullopt, policy,
                                         std::nullopt);
    if (!r) state.SkipWithError("verify_hybrid refused a valid signature");
    benchmark::DoNotOptimize(r);
  }
  report_ratio(state, Clock::now() - start);
}
BENCHMARK(BM_VerifyHybridPendingFallback);

// Both halves go in as base64 text, so each iteration pays for decoding the keys as well as for
// the two verifications.
void BM_VerifyHybridFull(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto policy = verification::HybridPolicy::strict();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = verification::verify_hybrid(f.message, f.ed_sig_b64, f.pq_sig_b64, f.ed_pub_b64, f.pq_pub_b64, policy,
                                         std::nullopt);
    if (!r) state.SkipWithError("verify_hybrid refused a valid signature");
    benchmark::DoNotOptimize(r);
  }
  report_ratio(state, Clock::now() - start);
}
BENCHMARK(BM_VerifyHybridFull);

void BM_VerifyHybridFullDecodedKeys(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto policy = verification::HybridPolicy::strict();
  // Decoded once, before the clock starts. The signatures are still passed as base64, so the
  // difference from BM_VerifyHybridFull is the cost of handling the keys.
  const auto keys = verification::HybridPublicKeys::decode(f.ed_pub_b64, f.pq_pub_b64);
  if (!keys) state.SkipWithError("the keys did not decode");
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = verification::verify_hybrid(f.message, f.ed_sig_b64, f.pq_sig_b64, *keys, policy, std::nullopt);
    if (!r) state.SkipWithError("verify_hybrid refused a valid signature");
    benchmark::DoNotOptimize(r);
  }
  report_ratio(state, Clock::now() - start);
}
BENCHMARK(BM_VerifyHybridFullDecodedKeys);

}  // namespace
