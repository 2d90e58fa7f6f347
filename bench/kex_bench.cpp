// Key exchange per handshake: both sides of the hybrid and classical suites,
// a full hybrid handshake through the engine's text operations, and the key
// grants' wrap and unwrap.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/encoding.hpp"
#include "crypto/kex.hpp"
#include "crypto/kex_json.hpp"
#include "crypto/key_grant.hpp"

namespace kex = crypto::hybrid_kex;
namespace grant = crypto::key_grant;

namespace {

// Both key pairs are generated when the object is constructed. The benchmarks construct it before
// their loops, so key generation isn't timed, and each run works with new keys.
struct Recipient {
  crypto::X25519KeyPair x25519 = crypto::x25519_generate();
  crypto::MlKem768KeyPair mlkem = crypto::mlkem768_generate();
};

void BM_HybridKex_Initiate(benchmark::State& state) {
  const Recipient r;
  for (auto _ : state) {
    // The initiating side needs just the recipient's two public halves; no secret of the recipient
    // enters here.
    auto initiation = kex::initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    benchmark::DoNotOptimize(initiation);
  }
}
BENCHMARK(BM_HybridKex_Initiate);

void BM_HybridKex_Respond(benchmark::State& state) {
  const Recipient r;
  // One message is made up front and answered in every iteration, which leaves the responder's
  // work alone in the timing. If it can't be made, the function returns before the loop, where the
  // message is dereferenced.
  const auto initiation = kex::initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
  if (!initiation) {
    state.SkipWithError("initiate failed");
    return;
  }
  for (auto _ : state) {
    // The responder passes its own encapsulation key along with the decapsulation key, so a caller
    // has to keep both halves of the ML-KEM pair.
    auto key = kex::respond_hybrid(r.x25519.secret_key, r.mlkem.decapsulation_key, r.mlkem.encapsulation_key,
                                   initiation->message);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_HybridKex_Respond);

// Both sides, one handshake per iteration.
void BM_HybridKex_Handshake(benchmark::State& state) {
  const Recipient r;
  for (auto _ : state) {
    auto initiation = kex::initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    auto key = kex::respond_hybrid(r.x25519.secret_key, r.mlkem.decapsulation_key, r.mlkem.encapsulation_key,
                                   initiation->message);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_HybridKex_Handshake);

// The same through base64 and JSON, as the engine's methods run it.
void BM_HybridKex_HandshakeAsText(benchmark::State& state) {
  const Recipient r;
  // The recipient's keys are encoded once, outside the loop. What an iteration adds to
  // BM_HybridKex_Handshake is the handling of text: keys passed as base64 and the initiation
  // handed over as text.
  const std::string pub = common::base64_encode(r.x25519.public_key);
  const std::string priv = common::base64_encode(r.x25519.secret_key);
  const std::string mlkem_pub = common::base64_encode(r.mlkem.encapsulation_key);
  const std::string mlkem_priv = common::base64_encode(r.mlkem.decapsulation_key);
  for (auto _ : state) {
    auto initiation = kex::initiate_hybrid_kex_b64(pub, mlkem_pub);
    auto key = kex::respond_hybrid_kex_b64(priv, mlkem_priv, mlkem_pub, *initiation);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_HybridKex_HandshakeAsText);

void BM_ClassicalKex_Handshake(benchmark::State& state) {
  // Uses the X25519 pair alone. The ML-KEM pair is generated too, but before the loop, so it
  // doesn't weigh on the comparison with the hybrid handshake.
  const Recipient r;
  for (auto _ : state) {
    auto initiation = kex::initiate_classical(r.x25519.public_key);
    auto key = kex::respond_classical(r.x25519.secret_key, initiation->message);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ClassicalKex_Handshake);

// The X25519 steps each handshake side runs, for scale.
void BM_X25519_Agreement(benchmark::State& state) {
  const Recipient r;
  // An agreement joins one party's secret key with the other's public key, hence a second
  // recipient.
  const Recipient peer;
  for (auto _ : state) {
    auto shared = crypto::x25519(r.x25519.secret_key, peer.x25519.public_key);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_X25519_Agreement);

void BM_X25519_PublicKey(benchmark::State& state) {
  const Recipient r;
  for (auto _ : state) {
    // Computes the public key from the secret alone, a multiplication of the curve's fixed base
    // point, where the agreement above multiplies a peer's point.
    auto pub = crypto::x25519_public_key(r.x25519.secret_key);
    benchmark::DoNotOptimize(pub);
  }
}
BENCHMARK(BM_X25519_PublicKey);

// The key to be wrapped, the same for both versions. The 32 values must fit grant::kDekSize: a
// smaller size fails to compile, a larger one fills the rest with zeros.
const std::array<std::uint8_t, grant::kDekSize> kDek{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_KeyGrantV1_WrapUnwrap(benchmark::State& state) {
  const Recipient r;
  for (auto _ : state) {
    // Wrapping and unwrapping are timed together, and each wrap is opened with the secret key that
    // matches the public key it was made for.
    auto wrap = grant::wrap_dek_for_recipient(r.x25519.public_key, kDek);
    auto dek = grant::unwrap_dek(r.x25519.secret_key, *wrap);
    benchmark::DoNotOptimize(dek);
  }
}
BENCHMARK(BM_KeyGrantV1_WrapUnwrap);

void BM_KeyGrantV2_WrapUnwrap(benchmark::State& state) {
  const Recipient r;
  for (auto _ : state) {
    // Takes the ML-KEM encapsulation key besides the X25519 one, and the unwrap needs both secret
    // halves. Against the V1 benchmark this shows the price of the post-quantum half.
    auto wrap = grant::wrap_dek_for_recipient_v2(r.x25519.public_key, r.mlkem.encapsulation_key, kDek);
    auto dek = grant::unwrap_dek_v2(r.x25519.secret_key, r.mlkem.decapsulation_key, r.mlkem.encapsulation_key, *wrap);
    benchmark::DoNotOptimize(dek);
  }
}
BENCHMARK(BM_KeyGrantV2_WrapUnwrap);

}  // namespace
