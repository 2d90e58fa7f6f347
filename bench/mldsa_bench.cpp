// ML-DSA-65 key generation, signing and verification on the selected and the
// portable code, beside OpenSSL Ed25519 as the yardstick. Each ML-DSA result
// carries counters with its time as a multiple of one Ed25519 sign / verify.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/keccak.hpp"
#include "crypto/mldsa65.hpp"

namespace mldsa = crypto::mldsa65;
namespace keccak = crypto::keccak;

namespace {

using Clock = std::chrono::steady_clock;

// Selects the code under test for one benchmark run: arg 0 = automatic, 1 = portable.
void select_backend(const benchmark::State& state) {
  const bool portable = state.range(0) == 1;
  mldsa::set_backend(portable ? mldsa::Backend::portable : mldsa::Backend::automatic);
  keccak::set_x4_backend(portable ? keccak::Backend::portable : keccak::Backend::automatic);
}

std::array<std::uint8_t, 32> test_seed() {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return seed;
}

// Signing time depends on the message (rejection loop), so signing
// benchmarks cycle through this many messages and report the mean.
constexpr std::size_t kMessages = 256;

std::vector<std::array<std::uint8_t, 32>> test_messages() {
  std::vector<std::array<std::uint8_t, 32>> msgs(kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    msgs[i].fill(0x5A);
    std::memcpy(msgs[i].data(), &i, sizeof i);
  }
  return msgs;
}

// ---------------------------------------------------------------- Ed25519 yardstick

struct Ed25519 {
  std::array<std::uint8_t, 32> public_key{};
  EVP_PKEY* private_key = nullptr;

  Ed25519() {
    const auto seed = test_seed();
    private_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t len = public_key.size();
    EVP_PKEY_get_raw_public_key(private_key, public_key.data(), &len);
  }
  ~Ed25519() { EVP_PKEY_free(private_key); }

  bool sign(const std::uint8_t* msg, std::size_t len, std::uint8_t* sig) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t sig_len = 64;
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, private_key) == 1 &&
                    EVP_DigestSign(ctx, sig, &sig_len, msg, len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  // As a verifier sees it: a 32-byte public key, a message and a signature.
  bool verify(const std::uint8_t* msg, std::size_t len, const std::uint8_t* sig) const {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }
};

// Mean nanoseconds of one Ed25519 sign and verify, measured once.
struct Yardstick {
  double sign_ns = 0, verify_ns = 0;
};

const Yardstick& yardstick() {
  static const Yardstick y = [] {
    Ed25519 ed;
    const auto msgs = test_messages();
    std::array<std::uint8_t, 64> sig{};
    ed.sign(msgs[0].data(), 32, sig.data());
    Yardstick result;
    // Best of several rounds to damp noise from other processes.
    for (int round = 0; round < 5; ++round) {
      constexpr int n = 2000;
      auto start = Clock::now();
      for (int i = 0; i < n; ++i) ed.sign(msgs[i % kMessages].data(), 32, sig.data());
      const double sign_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
      start = Clock::now();
      for (int i = 0; i < n; ++i) ed.verify(msgs[0].data(), 32, sig.data());
      const double verify_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
      if (round == 0 || sign_ns < result.sign_ns) result.sign_ns = sign_ns;
      if (round == 0 || verify_ns < result.verify_ns) result.verify_ns = verify_ns;
    }
    return result;
  }();
  return y;
}

// Times the loop body and reports its mean as multiples of the Ed25519 figures.
template <typename Body>
void run_with_ratios(benchmark::State& state, Body&& body) {
  const Yardstick& y = yardstick();
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) body(i++);
  const double ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_ed25519_sign"] = ns / y.sign_ns;
  state.counters["x_ed25519_verify"] = ns / y.verify_ns;
}

// ---------------------------------------------------------------- ML-DSA-65

void BM_MlDsa65_KeyGen(benchmark::State& state) {
  select_backend(state);
  const auto seed = test_seed();
  run_with_ratios(state, [&](std::size_t) {
    auto key = mldsa::SigningKey::from_seed(seed);
    benchmark::DoNotOptimize(key.public_key());
  });
}

// Deterministic pure signing with an already expanded key, mean over messages.
void BM_MlDsa65_Sign(benchmark::State& state) {
  select_backend(state);
  const auto key = mldsa::SigningKey::from_seed(test_seed());
  const auto msgs = test_messages();
  run_with_ratios(state, [&](std::size_t i) {
    auto sig = key.sign(msgs[i % kMessages]);
    benchmark::DoNotOptimize(sig);
  });
}

// Key expansion from the 32-byte seed plus one signature.
void BM_MlDsa65_SignFromSeed(benchmark::State& state) {
  select_backend(state);
  const auto seed = test_seed();
  const auto msgs = test_messages();
  run_with_ratios(state, [&](std::size_t i) {
    auto sig = mldsa::SigningKey::from_seed(seed).sign(msgs[i % kMessages]);
    benchmark::DoNotOptimize(sig);
  });
}

// As a verifier sees it: encoded public key, message and signature.
void BM_MlDsa65_Verify(benchmark::State& state) {
  select_backend(state);
  const auto key = mldsa::SigningKey::from_seed(test_seed());
  const auto msgs = test_messages();
  const auto sig = key.sign(msgs[0]).value();
  const mldsa::PublicKey pk = key.public_key();
  run_with_ratios(state, [&](std::size_t) {
    if (!mldsa::verify(pk, msgs[0], sig)) state.SkipWithError("verification failed");
  });
}

// Verification with the public key parsed (matrix expanded) once.
void BM_MlDsa65_VerifyParsedKey(benchmark::State& state) {
  select_backend(state);
  const auto key = mldsa::SigningKey::from_seed(test_seed());
  const auto msgs = test_messages();
  const auto sig = key.sign(msgs[0]).value();
  const auto verifier = mldsa::VerifyingKey::from_bytes(key.public_key()).value();
  run_with_ratios(state, [&](std::size_t) {
    if (!verifier.verify(msgs[0], sig)) state.SkipWithError("verification failed");
  });
}

// ---------------------------------------------------------------- Ed25519

void BM_Ed25519_Sign(benchmark::State& state) {
  const Ed25519 ed;
  const auto msgs = test_messages();
  std::array<std::uint8_t, 64> sig{};
  for (auto _ : state) {
    if (!ed.sign(msgs[0].data(), 32, sig.data())) state.SkipWithError("Ed25519 sign failed");
    benchmark::DoNotOptimize(sig);
  }
}

void BM_Ed25519_Verify(benchmark::State& state) {
  const Ed25519 ed;
  const auto msgs = test_messages();
  std::array<std::uint8_t, 64> sig{};
  ed.sign(msgs[0].data(), 32, sig.data());
  for (auto _ : state)
    if (!ed.verify(msgs[0].data(), 32, sig.data())) state.SkipWithError("Ed25519 verify failed");
}

void backends(benchmark::internal::Benchmark* b) { b->ArgName("portable")->Arg(0)->Arg(1); }

BENCHMARK(BM_Ed25519_Sign);
BENCHMARK(BM_Ed25519_Verify);
BENCHMARK(BM_MlDsa65_KeyGen)->Apply(backends);
BENCHMARK(BM_MlDsa65_Sign)->Apply(backends);
BENCHMARK(BM_MlDsa65_SignFromSeed)->Apply(backends);
BENCHMARK(BM_MlDsa65_Verify)->Apply(backends);
BENCHMARK(BM_MlDsa65_VerifyParsedKey)->Apply(backends);

}  // namespace

BENCHMARK_MAIN();
