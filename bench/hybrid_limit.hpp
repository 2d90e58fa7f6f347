// The crypto of a text's limit: what a hybrid-signed text cannot do without,
// one hybrid signature at the sender and its verification at the receiver,
// with nothing else of this system (no envelope, canonical form, base64,
// directory or dispatch). The floor of the send's benchmarks is a bare TLS
// request/response pair (bare_tls_pair.hpp) whose client signs each body's
// message this way and whose server verifies it before answering.
//
// The signature is the system's hybrid rule (Ed25519 over the message, then
// ML-DSA-65 over the message and the Ed25519 signature), from keys made from
// fixed seeds, so that the floor's two ends, in two processes, hold the same
// pair without exchanging it. The verifier holds the ML-DSA-65 key parsed
// once (its matrix expanded), as a receiver that knows its signer does. A signed body is the message followed by the
// 64 raw bytes of the Ed25519 signature and the 3,309 of the ML-DSA-65 one.
//
// Thread-safety: every function may be called from any thread at once (the
// keys are made once and immutable).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"

namespace bench_support {

struct LimitKeys {
  crypto::Ed25519SigningKey classical;
  crypto::MlDsa65SigningKey pqc;
  crypto::mldsa65::VerifyingKey pqc_verifying_key;
};

inline const LimitKeys& limit_keys() {
  static const LimitKeys keys = [] {
    std::array<std::uint8_t, 32> ed_seed{};
    std::array<std::uint8_t, 32> pqc_seed{};
    for (std::size_t i = 0; i < 32; ++i) {
      ed_seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
      pqc_seed[i] = static_cast<std::uint8_t>(i * 11 + 5);
    }
    auto classical = crypto::Ed25519SigningKey::from_seed(ed_seed);
    auto pqc = crypto::mldsa65_signing_key_from_seed(pqc_seed);
    if (!classical || !pqc) std::abort();
    auto verifying = crypto::mldsa65::VerifyingKey::from_bytes(crypto::mldsa65_public_key(*pqc));
    if (!verifying) std::abort();
    return LimitKeys{std::move(*classical), std::move(*pqc), std::move(*verifying)};
  }();
  return keys;
}

// `message` signed: the message, then both signatures.
inline std::vector<std::uint8_t> limit_signed_body(std::span<const std::uint8_t> message) {
  const LimitKeys& keys = limit_keys();
  const crypto::Ed25519Signature classical = keys.classical.sign(message);
  const crypto::mldsa65::Signature pqc = crypto::mldsa65_sign(keys.pqc, crypto::hybrid_pqc_message(message, classical));
  std::vector<std::uint8_t> body;
  body.reserve(message.size() + classical.size() + pqc.size());
  body.insert(body.end(), message.begin(), message.end());
  body.insert(body.end(), classical.begin(), classical.end());
  body.insert(body.end(), pqc.begin(), pqc.end());
  return body;
}

// Whether `body` is a message followed by both of its signatures.
inline bool limit_body_verifies(std::span<const std::uint8_t> body) {
  constexpr std::size_t kClassical = 64;
  constexpr std::size_t kPqc = crypto::mldsa65::kSignatureSize;
  if (body.size() < kClassical + kPqc) return false;
  const std::size_t message = body.size() - kClassical - kPqc;
  const LimitKeys& keys = limit_keys();
  const auto signed_message = body.first(message);
  const auto classical = body.subspan(message, kClassical);
  const auto verified = crypto::ed25519_verify(keys.classical.public_key(), signed_message, classical);
  if (!verified || !*verified) return false;
  return keys.pqc_verifying_key.verify(crypto::hybrid_pqc_message(signed_message, classical),
                                       body.subspan(message + kClassical));
}

// What a text's two signatures cover: the canonical bytes of an inline text
// from `signer` to `recipient` (its message for the limit).
inline std::vector<std::uint8_t> text_message(const wendril::model::EnvelopeSigner& signer,
                                              const std::string& recipient) {
  auto envelope = wendril::model::build_envelope(
      wendril::model::MessageType::InlineText, signer.key_id(), recipient,
      wendril::model::to_value(wendril::model::InlineText{"text 0", std::nullopt}), std::nullopt);
  if (!envelope) std::abort();
  auto bytes = wendril::model::canonical_bytes(*envelope);
  if (!bytes) std::abort();
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace bench_support
