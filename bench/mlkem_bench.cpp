// ML-KEM-768 per-operation times on the selected and the portable code, with
// an OpenSSL X25519 key agreement beside them as the yardstick.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "crypto/keccak.hpp"
#include "crypto/mlkem768.hpp"

namespace kem = crypto::mlkem768;
namespace keccak = crypto::keccak;

namespace {

// Selects the code under test for one benchmark run: arg 0 = automatic, 1 = portable.
void select_backend(const benchmark::State& state) {
  // Reads the argument that backends() registers, so a benchmark calling this must be registered
  // with Apply(backends). Both switches are set on each call, so a portable run's choice does not
  // carry over into a later automatic one.
  const bool portable = state.range(0) == 1;
  kem::set_backend(portable ? kem::Backend::portable : kem::Backend::automatic);
  keccak::set_x4_backend(portable ? keccak::Backend::portable : keccak::Backend::automatic);
}

// A fixed pattern, so each run works on the same key. The cast wraps modulo 256: byte 36 is 253,
// byte 37 is 260 - 256 = 4.
kem::Seed test_seed() {
  kem::Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return seed;
}

// Passed in as the encapsulation randomness, so each iteration repeats the same computation.
const std::array<std::uint8_t, 32> kRandom = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_MlKem768_KeyGen(benchmark::State& state) {
  select_backend(state);
  const auto seed = test_seed();
  for (auto _ : state) {
    // The 64-byte seed goes in as two halves, bytes 0 to 31 first and 32 to 63 second; swapping
    // them would give another key pair.
    auto pair = kem::keygen_internal(kem::Bytes32(seed.data(), 32), kem::Bytes32(seed.data() + 32, 32));
    benchmark::DoNotOptimize(pair);
  }
}

void BM_MlKem768_Encapsulate(benchmark::State& state) {
  select_backend(state);
  // Made after the backend is chosen and before the loop, so key generation stays out of the time.
  const auto ek = kem::keygen_from_seed(test_seed()).value();
  for (auto _ : state) {
    auto result = kem::encapsulate(ek, kRandom);
    benchmark::DoNotOptimize(result);
  }
}

// The way this system decapsulates: expand the 64-byte seed, then decapsulate.
void BM_MlKem768_DecapsulateFromSeed(benchmark::State& state) {
  select_backend(state);
  const auto seed = test_seed();
  // Encapsulated to the key of this same seed, so the loop decapsulates a ciphertext that matches
  // its key.
  const auto ct = kem::encapsulate(kem::keygen_from_seed(seed).value(), kRandom).value().ciphertext;
  for (auto _ : state) {
    auto ss = kem::decapsulate_from_seed(seed, ct);
    benchmark::DoNotOptimize(ss);
  }
}

// Key expansion happens before the loop here, so the gap to the from-seed benchmark is roughly
// what expansion costs.
void BM_MlKem768_DecapsulateExpanded(benchmark::State& state) {
  select_backend(state);
  const auto seed = test_seed();
  const auto pair = kem::keygen_internal(kem::Bytes32(seed.data(), 32), kem::Bytes32(seed.data() + 32, 32));
  const auto ct = kem::encapsulate(pair.encapsulation_key, kRandom).value().ciphertext;
  for (auto _ : state) {
    auto ss = kem::decapsulate(pair.decapsulation_key, ct);
    benchmark::DoNotOptimize(ss);
  }
}

// Encapsulation plus seed decapsulation: one full key exchange's ML-KEM work.
void BM_MlKem768_EncapsulatePlusDecapsulate(benchmark::State& state) {
  select_backend(state);
  const auto seed = test_seed();
  const auto ek = kem::keygen_from_seed(seed).value();
  for (auto _ : state) {
    auto sent = kem::encapsulate(ek, kRandom).value();
    auto ss = kem::decapsulate_from_seed(seed, sent.ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}

// Each pass permutes the previous pass's output. Takes no argument and leaves the backend
// selection alone.
void BM_Shake128Block(benchmark::State& state) {
  keccak::State s{};
  for (auto _ : state) {
    keccak::permute(s);
    benchmark::DoNotOptimize(s);
  }
}

void BM_KeccakX4Permutation(benchmark::State& state) {
  select_backend(state);
  keccak::StateX4 s{};
  for (auto _ : state) {
    keccak::permute_x4(s);
    benchmark::DoNotOptimize(s);
  }
}

// The yardstick: one X25519 shared-secret derivation through OpenSSL's EVP.
void BM_OpenSslX25519Derive(benchmark::State& state) {
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY *ours = nullptr, *theirs = nullptr;
  EVP_PKEY_keygen_init(gen);
  EVP_PKEY_keygen(gen, &ours);
  EVP_PKEY_keygen(gen, &theirs);
  // OpenSSL needs this order: init, then the peer key, then derive. Setup is done once, so the
  // loop times the derivation alone.
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(ours, nullptr);
  EVP_PKEY_derive_init(derive);
  EVP_PKEY_derive_set_peer(derive, theirs);
  std::array<std::uint8_t, 32> secret;
  for (auto _ : state) {
    // In and out parameter: the buffer's capacity going in, the bytes written coming out, so it is
    // set afresh for each call.
    std::size_t len = secret.size();
    if (EVP_PKEY_derive(derive, secret.data(), &len) != 1) state.SkipWithError("X25519 derive failed");
    benchmark::DoNotOptimize(secret);
  }
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(ours);
  EVP_PKEY_CTX_free(gen);
}

// Two runs per benchmark, shown as portable:0 and portable:1; select_backend reads the value as
// range(0).
void backends(benchmark::internal::Benchmark* b) { b->ArgName("portable")->Arg(0)->Arg(1); }

BENCHMARK(BM_MlKem768_KeyGen)->Apply(backends);
BENCHMARK(BM_MlKem768_Encapsulate)->Apply(backends);
BENCHMARK(BM_MlKem768_DecapsulateFromSeed)->Apply(backends);
BENCHMARK(BM_MlKem768_DecapsulateExpanded)->Apply(backends);
BENCHMARK(BM_MlKem768_EncapsulatePlusDecapsulate)->Apply(backends);
BENCHMARK(BM_Shake128Block);
BENCHMARK(BM_KeccakX4Permutation)->Apply(backends);
BENCHMARK(BM_OpenSslX25519Derive);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
