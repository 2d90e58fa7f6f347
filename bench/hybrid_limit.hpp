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
// 64 raw bytes of the Ed25519 signature and the 3,309 of the ML-DSA-65 one. Each post's message is another text
// (its number in the text's digits): ML-DSA-65's signing, deterministic here, runs its rejection loop as often as
// its message makes it, so that one message signed again and again costs the same unlucky or lucky number of rounds
// every time, where the project's texts, each of its own, cost the average.
//
// Thread-safety: every function may be called from any thread at once (the
// keys are made once and immutable).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// Where text_message's text is numbered.
inline constexpr std::string_view kLimitTextDigits = "0000000";

// `message` (text_message's) numbered as the next post's, then signed: the
// message, then both signatures.
inline std::vector<std::uint8_t> limit_signed_body(std::span<const std::uint8_t> numbered) {
  static std::atomic<std::uint64_t> posts{0};
  std::vector<std::uint8_t> message(numbered.begin(), numbered.end());
  const auto digits = std::search(message.begin(), message.end(), kLimitTextDigits.begin(), kLimitTextDigits.end());
  if (digits == message.end()) std::abort();
  std::uint64_t number = posts.fetch_add(1, std::memory_order_relaxed);
  for (auto at = digits + static_cast<std::ptrdiff_t>(kLimitTextDigits.size()); at != digits; number /= 10)
    *--at = static_cast<std::uint8_t>('0' + number % 10);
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
// from `signer` to `recipient` (its message for the limit), its text
// numbered by kLimitTextDigits.
inline std::vector<std::uint8_t> text_message(const wendril::model::EnvelopeSigner& signer,
                                              const std::string& recipient) {
  auto envelope = wendril::model::build_envelope(
      wendril::model::MessageType::InlineText, signer.key_id(), recipient,
      wendril::model::to_value(wendril::model::InlineText{"text " + std::string(kLimitTextDigits), std::nullopt}), std::nullopt);
  if (!envelope) std::abort();
  auto bytes = wendril::model::canonical_bytes(*envelope);
  if (!bytes) std::abort();
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace bench_support
