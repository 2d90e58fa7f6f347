// Verification of a hybrid signature given as base64 texts: an Ed25519 half
// over the canonical bytes and, optionally, an ML-DSA-65 half over those
// bytes followed by the Ed25519 signature. A row whose post-quantum half has
// not been attached yet (hybrid-pending) is judged by a policy.
//
//   auto r = verify_hybrid(bytes, ed_sig, std::nullopt, ed_pub, std::nullopt,
//                          HybridPolicy::ed25519_fallback(), std::nullopt);
//   // r: HybridVerifyOutcome (Ed25519VerifiedFallback) or HybridVerifyError
//
// verify_hybrid borrows the bytes and texts for the call only; policies,
// outcomes and errors are plain values. Pure; safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "crypto/primitives.hpp"

namespace verification {

// A span of time: whole seconds and a nanosecond part below 10^9.
struct HybridDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr HybridDuration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr HybridDuration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  friend constexpr auto operator<=>(const HybridDuration&, const HybridDuration&) = default;
};

// "60s", "1.5s", "250ms", "1µs", "0ns": the largest unit whose integer part is
// not zero, the fraction only as far as it is not zero.
std::string duration_text(const HybridDuration& d);

struct HybridPolicy {
  struct Strict {
    friend bool operator==(const Strict&, const Strict&) = default;
  };
  struct SoftFreshness {
    HybridDuration window;
    friend bool operator==(const SoftFreshness&, const SoftFreshness&) = default;
  };
  struct Ed25519Fallback {
    friend bool operator==(const Ed25519Fallback&, const Ed25519Fallback&) = default;
  };
  std::variant<Strict, SoftFreshness, Ed25519Fallback> value;

  static HybridPolicy strict() { return {Strict{}}; }
  static HybridPolicy soft_freshness(HybridDuration window) { return {SoftFreshness{window}}; }
  static HybridPolicy ed25519_fallback() { return {Ed25519Fallback{}}; }
  friend bool operator==(const HybridPolicy&, const HybridPolicy&) = default;
};

struct HybridVerifyOutcome {
  struct HybridVerified {
    friend bool operator==(const HybridVerified&, const HybridVerified&) = default;
  };
  struct Ed25519VerifiedHybridPending {
    std::optional<HybridDuration> row_age;
    friend bool operator==(const Ed25519VerifiedHybridPending&, const Ed25519VerifiedHybridPending&) = default;
  };
  struct Ed25519VerifiedFallback {
    friend bool operator==(const Ed25519VerifiedFallback&, const Ed25519VerifiedFallback&) = default;
  };
  std::variant<HybridVerified, Ed25519VerifiedHybridPending, Ed25519VerifiedFallback> value;

  // "hybrid_verified", "ed25519_hybrid_pending", "ed25519_fallback".
  std::string_view name() const noexcept;
  // "HybridVerified", "Ed25519VerifiedHybridPending { row_age: Some(1.5s) }" (or None),
  // "Ed25519VerifiedFallback".
  std::string debug_text() const;
  friend bool operator==(const HybridVerifyOutcome&, const HybridVerifyOutcome&) = default;
};

struct HybridVerifyErrorCases {
  struct PendingRejected {
    static constexpr std::string_view kind = "verify_hybrid_pending_rejected";
    std::string message() const { return "hybrid-pending row rejected by Strict policy"; }
    friend bool operator==(const PendingRejected&, const PendingRejected&) = default;
  };
  // "hybrid-pending row rejected by SoftFreshness (row_age Some(1.5s), window 1s)"
  struct SoftFreshnessExpired {
    static constexpr std::string_view kind = "verify_hybrid_soft_freshness_expired";
    std::optional<HybridDuration> row_age;
    HybridDuration window;
    std::string message() const;
    friend bool operator==(const SoftFreshnessExpired&, const SoftFreshnessExpired&) = default;
  };
  // "PQC signature without pubkey (or vice versa) \u2014 both required"
  struct PqcFieldsMismatch {
    static constexpr std::string_view kind = "verify_hybrid_pqc_fields_mismatch";
    std::string message() const;
    friend bool operator==(const PqcFieldsMismatch&, const PqcFieldsMismatch&) = default;
  };
  // "base64 decode {field}: {decoder_error}"
  struct Base64 {
    static constexpr std::string_view kind = "verify_hybrid_base64";
    std::string field;
    std::string decoder_error;
    std::string message() const;
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  // "invalid length for {field}: got {got}, expected {expected}"
  struct InvalidLength {
    static constexpr std::string_view kind = "verify_hybrid_invalid_length";
    std::size_t got = 0;
    std::size_t expected = 0;
    std::string field;
    std::string message() const;
    friend bool operator==(const InvalidLength&, const InvalidLength&) = default;
  };
  // "crypto: {detail}"
  struct Crypto {
    static constexpr std::string_view kind = "verify_hybrid_crypto";
    std::string detail;
    std::string message() const;
    friend bool operator==(const Crypto&, const Crypto&) = default;
  };
};

class HybridVerifyError
    : public HybridVerifyErrorCases,
      public common::ErrorCases<HybridVerifyErrorCases::PendingRejected, HybridVerifyErrorCases::SoftFreshnessExpired,
                                HybridVerifyErrorCases::PqcFieldsMismatch, HybridVerifyErrorCases::Base64,
                                HybridVerifyErrorCases::InvalidLength, HybridVerifyErrorCases::Crypto> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The fixed machine-readable kind, "verify_hybrid_crypto" and the like.
  std::string_view token() const noexcept { return kind(); }
};

using HybridVerifyResult = tl::expected<HybridVerifyOutcome, HybridVerifyError>;

// Steps, first failure decides: pairing of the post-quantum inputs, the
// Ed25519 signature and key (decode, length), then either the pending path
// (Ed25519 check, then the policy) or the hybrid path (decode both
// post-quantum inputs, Ed25519 over the bytes, ML-DSA-65 over the bytes and
// the Ed25519 signature). Base64 is strict RFC 4648 section 4 with padding.
HybridVerifyResult verify_hybrid(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                 std::optional<std::string_view> ml_dsa_65_sig, std::string_view ed25519_pubkey,
                                 std::optional<std::string_view> ml_dsa_65_pubkey, const HybridPolicy& policy,
                                 std::optional<HybridDuration> row_age);

// A signer's public keys decoded once, for a signer whose signatures are
// checked again and again: the Ed25519 key's bytes and, when it has one, the
// ML-DSA-65 key parsed with its matrix expanded (most of an ML-DSA-65 check's
// work from key bytes). Immutable; share it.
struct HybridPublicKeys {
  std::array<std::uint8_t, 32> ed25519{};
  std::shared_ptr<const crypto::MlDsa65VerifyingKey> ml_dsa_65;  // null: the signer has no post-quantum key

  // Decoded from the base64 texts verify_hybrid takes, with its failures for
  // them ("base64 decode ed25519_pubkey: ...", the lengths, the crypto
  // layer's for an ML-DSA-65 key it cannot parse).
  static tl::expected<HybridPublicKeys, HybridVerifyError> decode(std::string_view ed25519_pubkey,
                                                                  std::optional<std::string_view> ml_dsa_65_pubkey);
};

// verify_hybrid with keys decoded once: the same steps and answers, without
// the keys' decoding.
HybridVerifyResult verify_hybrid(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                 std::optional<std::string_view> ml_dsa_65_sig, const HybridPublicKeys& keys,
                                 const HybridPolicy& policy, std::optional<HybridDuration> row_age);

// A signature checked against the keys a directory holds for its signer.
// Where the signer's row holds no ML-DSA-65 key (its record is still pending
// its post-quantum half: a relay stripped or mangled it, say), a
// post-quantum half the message carries cannot be checked: the message is
// judged as its row is, a pending row's, by the policy (its Ed25519 half
// alone under Ed25519Fallback, refused under Strict), rather than refused
// for the pair's mismatch. Otherwise as verify_hybrid.
HybridVerifyResult verify_hybrid_as_held(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                         const std::optional<std::string>& ml_dsa_65_sig,
                                         std::string_view ed25519_pubkey,
                                         const std::optional<std::string>& ml_dsa_65_pubkey,
                                         const HybridPolicy& policy, std::optional<HybridDuration> row_age);
HybridVerifyResult verify_hybrid_as_held(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                         const std::optional<std::string>& ml_dsa_65_sig,
                                         const HybridPublicKeys& keys, const HybridPolicy& policy,
                                         std::optional<HybridDuration> row_age);

}  // namespace verification
