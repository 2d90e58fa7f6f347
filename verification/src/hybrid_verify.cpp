/*
 * Checks an Ed25519 signature together with an optional ML-DSA-65 one and reports which level of
 * proof was reached. Both verify_hybrid overloads first require the post-quantum signature and key
 * to be both present or both absent, then decode each base64 field to its exact length. With both
 * halves the pair check decides alone. With Ed25519 only, verify_pending checks that signature and
 * lets the policy and row age decide. HybridPublicKeys::decode does the key work once for repeated
 * use, and the verify_hybrid_as_held overloads drop a post-quantum signature the signer has no key
 * for before delegating.
 */
#include "verification/hybrid_verify.hpp"

#include "common/overloaded.hpp"

#include <algorithm>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"

namespace verification {

namespace {

// "{integer}[.{fraction}]{unit}" with the fraction's trailing zeros dropped.
std::string decimal_with_unit(std::uint64_t integer, std::uint32_t fraction, std::uint32_t fraction_digits,
                              std::string_view unit) {
  // Needs fraction to have at most fraction_digits digits, because the padding count below is an
  // unsigned subtraction. A zero fraction leaves out the point altogether.
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    // Leading zeros must be restored before trailing ones go: 1 s and 50,000,000 ns gives
    // "50000000", padded to "050000000", trimmed to "05", so "1.05s". The trimming loop stops
    // because a non-zero fraction has a non-zero digit.
    std::string digits = std::to_string(fraction);
    digits.insert(0, fraction_digits - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

// The decoded bytes, or the error naming `field`.
tl::expected<std::vector<std::uint8_t>, HybridVerifyError> decode_exact(std::string_view text, std::string_view field,
                                                                        std::size_t required) {
  auto bytes = common::base64_decode(text);
  if (!bytes)
    return tl::unexpected<HybridVerifyError>(HybridVerifyError::Base64{std::string(field), bytes.error().message()});
  // The length must match exactly, so the crypto calls further on receive keys and signatures of
  // the size they are defined for, and a wrong size is reported under its field name.
  if (bytes->size() != required)
    return tl::unexpected<HybridVerifyError>(
        HybridVerifyError::InvalidLength{bytes->size(), required, std::string(field)});
  return std::move(*bytes);
}

// Returns the bare unexpected value rather than a full result, so that functions with different
// success types can return it directly.
tl::unexpected<HybridVerifyError> crypto_failure(std::string detail) {
  return tl::unexpected<HybridVerifyError>(HybridVerifyError::Crypto{std::move(detail)});
}

}  // namespace

// Picks the largest unit whose integer part is non-zero, and passes the remainder with that unit's
// digit count: 1,500,000 ns becomes 1 and 500,000 over 6 digits, "1.5ms". Zero falls through to
// "0ns".
std::string duration_text(const HybridDuration& d) {
  if (d.secs != 0) return decimal_with_unit(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return decimal_with_unit(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return decimal_with_unit(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return decimal_with_unit(d.nanos, 0, 0, "ns");
}

namespace {
std::string optional_duration_text(const std::optional<HybridDuration>& d) {
  return d ? "Some(" + duration_text(*d) + ")" : std::string("None");
}
}  // namespace

std::string_view HybridVerifyOutcome::name() const noexcept {
  // Indexed by the variant's active alternative, so this order must follow the order in which the
  // alternatives are declared. A new alternative needs a name here, or the lookup runs past the
  // array.
  static constexpr std::string_view names[] = {"hybrid_verified", "ed25519_hybrid_pending", "ed25519_fallback"};
  return names[value.index()];
}

std::string HybridVerifyOutcome::debug_text() const {
  if (const auto* pending = std::get_if<Ed25519VerifiedHybridPending>(&value))
    return fmt::format("Ed25519VerifiedHybridPending {{ row_age: {} }}", optional_duration_text(pending->row_age));
  // Only the pending case carries data to print. Whatever is neither pending nor HybridVerified is
  // reported as the fallback, so a new alternative would need its own branch.
  return std::holds_alternative<HybridVerified>(value) ? "HybridVerified" : "Ed25519VerifiedFallback";
}

std::string HybridVerifyError::message() const { return common::case_message(*this); }

std::string HybridVerifyErrorCases::SoftFreshnessExpired::message() const {
  return fmt::format("hybrid-pending row rejected by SoftFreshness (row_age {}, window {})",
                     optional_duration_text(row_age), duration_text(window));
}

std::string HybridVerifyErrorCases::PqcFieldsMismatch::message() const {
  return "PQC signature without pubkey (or vice versa) \u2014 both required";
}

std::string HybridVerifyErrorCases::Base64::message() const {
  return fmt::format("base64 decode {}: {}", field, decoder_error);
}

std::string HybridVerifyErrorCases::InvalidLength::message() const {
  return fmt::format("invalid length for {}: got {}, expected {}", field, got, expected);
}

std::string HybridVerifyErrorCases::Crypto::message() const { return fmt::format("crypto: {}", detail); }

namespace {

// The Ed25519 half alone, the envelope carrying no ML-DSA-65 signature: the
// policy judges the pending row.
HybridVerifyResult verify_pending(std::span<const std::uint8_t> canonical_bytes,
                                  std::span<const std::uint8_t> ed25519_sig,
                                  std::span<const std::uint8_t> ed25519_pubkey, const HybridPolicy& policy,
                                  std::optional<HybridDuration> row_age) {
  // The signature is checked before the policy is consulted, so no policy can accept a bad one.
  // The result has two layers: an error means the check could not be carried out, false means it
  // ran and the signature did not match. Both become Crypto errors with different texts.
  auto verdict = crypto::ed25519_verify(ed25519_pubkey, canonical_bytes, ed25519_sig);
  if (!verdict) return crypto_failure("ed25519: " + verdict.error().message());
  if (!*verdict) return crypto_failure("ed25519 signature mismatch");
  using Outcome = HybridVerifyOutcome;
  // Each policy has its own handler and there is no catch-all, so a policy added to the variant
  // fails to compile until it is handled here.
  return std::visit(
      common::Overloaded{
          [](const HybridPolicy::Strict&) -> HybridVerifyResult {
            return tl::unexpected<HybridVerifyError>(HybridVerifyError::PendingRejected{});
          },
          [](const HybridPolicy::Ed25519Fallback&) -> HybridVerifyResult {
            return Outcome{Outcome::Ed25519VerifiedFallback{}};
          },
          [&](const HybridPolicy::SoftFreshness& p) -> HybridVerifyResult {
            // A missing age counts as expired, and the comparison is strict: with a 30 s window,
            // an age of exactly 30 s is rejected.
            if (row_age && *row_age < p.window) return Outcome{Outcome::Ed25519VerifiedHybridPending{row_age}};
            return tl::unexpected<HybridVerifyError>(HybridVerifyError::SoftFreshnessExpired{row_age, p.window});
          },
      },
      policy.value);
}

// The pair check has no separate "false" result: a mismatch in either half arrives as an error, so
// success alone means HybridVerified.
HybridVerifyResult outcome_of(const crypto::CryptoResult<void>& verified) {
  if (!verified) return crypto_failure(verified.error().message());
  return HybridVerifyOutcome{HybridVerifyOutcome::HybridVerified{}};
}

}  // namespace

HybridVerifyResult verify_hybrid(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                 std::optional<std::string_view> ml_dsa_65_sig, std::string_view ed25519_pubkey,
                                 std::optional<std::string_view> ml_dsa_65_pubkey, const HybridPolicy& policy,
                                 std::optional<HybridDuration> row_age) {
  // A lone half is an error, not a reason to fall back to Ed25519. This runs before decoding, so
  // it is reported even if other fields are malformed, and it lets the code below test the
  // signature alone to know whether the key is present.
  if (ml_dsa_65_sig.has_value() != ml_dsa_65_pubkey.has_value())
    return tl::unexpected<HybridVerifyError>(HybridVerifyError::PqcFieldsMismatch{});

  auto ed_sig = decode_exact(ed25519_sig, "ed25519_sig", crypto::kEd25519SignatureSize);
  if (!ed_sig) return tl::unexpected(std::move(ed_sig.error()));
  auto ed_pub = decode_exact(ed25519_pubkey, "ed25519_pubkey", crypto::kEd25519PublicKeySize);
  if (!ed_pub) return tl::unexpected(std::move(ed_pub.error()));
  // Both post-quantum fields are absent here, so the policy gets its say; past this line it is not
  // consulted, nor is row_age.
  if (!ml_dsa_65_sig) return verify_pending(canonical_bytes, *ed_sig, *ed_pub, policy, row_age);

  auto pq_sig = decode_exact(*ml_dsa_65_sig, "ml_dsa_65_sig", crypto::kMlDsa65SignatureSize);
  if (!pq_sig) return tl::unexpected(std::move(pq_sig.error()));
  auto pq_pub = decode_exact(*ml_dsa_65_pubkey, "ml_dsa_65_pubkey", crypto::kMlDsa65PublicKeySize);
  if (!pq_pub) return tl::unexpected(std::move(pq_pub.error()));
  return outcome_of(crypto::verify_ed25519_mldsa65_pair(canonical_bytes, *ed_sig, *ed_pub, *pq_sig, *pq_pub));
}

// Decodes and parses a signer's keys up front, so the overload taking HybridPublicKeys has only
// signatures left to decode. A missing ML-DSA-65 key is valid and leaves ml_dsa_65 null, which
// that overload reads as "no post-quantum key".
tl::expected<HybridPublicKeys, HybridVerifyError> HybridPublicKeys::decode(
    std::string_view ed25519_pubkey, std::optional<std::string_view> ml_dsa_65_pubkey) {
  HybridPublicKeys keys;
  auto ed_pub = decode_exact(ed25519_pubkey, "ed25519_pubkey", crypto::kEd25519PublicKeySize);
  if (!ed_pub) return tl::unexpected(std::move(ed_pub.error()));
  std::copy(ed_pub->begin(), ed_pub->end(), keys.ed25519.begin());
  if (!ml_dsa_65_pubkey) return keys;
  auto pq_pub = decode_exact(*ml_dsa_65_pubkey, "ml_dsa_65_pubkey", crypto::kMlDsa65PublicKeySize);
  if (!pq_pub) return tl::unexpected(std::move(pq_pub.error()));
  // The right length does not guarantee a usable key, so parsing can still fail; that surfaces
  // here as a Crypto error instead of at verification time.
  auto parsed = crypto::mldsa65_verifying_key(*pq_pub);
  if (!parsed) return crypto_failure(parsed.error().message());
  // Held through a shared pointer to const, so copies of HybridPublicKeys share one parsed key.
  keys.ml_dsa_65 = std::make_shared<const crypto::MlDsa65VerifyingKey>(std::move(*parsed));
  return keys;
}

HybridVerifyResult verify_hybrid(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                 std::optional<std::string_view> ml_dsa_65_sig, const HybridPublicKeys& keys,
                                 const HybridPolicy& policy, std::optional<HybridDuration> row_age) {
  // Same pairing rule as in the text overload, with a non-null pointer standing for a present key.
  // It also guarantees that the pointer can be dereferenced in the pair check below.
  if (ml_dsa_65_sig.has_value() != (keys.ml_dsa_65 != nullptr))
    return tl::unexpected<HybridVerifyError>(HybridVerifyError::PqcFieldsMismatch{});

  auto ed_sig = decode_exact(ed25519_sig, "ed25519_sig", crypto::kEd25519SignatureSize);
  if (!ed_sig) return tl::unexpected(std::move(ed_sig.error()));
  if (!ml_dsa_65_sig) return verify_pending(canonical_bytes, *ed_sig, keys.ed25519, policy, row_age);

  auto pq_sig = decode_exact(*ml_dsa_65_sig, "ml_dsa_65_sig", crypto::kMlDsa65SignatureSize);
  if (!pq_sig) return tl::unexpected(std::move(pq_sig.error()));
  return outcome_of(crypto::verify_ed25519_mldsa65_pair(canonical_bytes, *ed_sig, keys.ed25519, *pq_sig, *keys.ml_dsa_65));
}

namespace {

// The message's post-quantum half where the signer's keys can check one.
std::optional<std::string_view> checkable_half(const std::optional<std::string>& half, bool signer_holds_pq_key) {
  // Drops a signature only when the signer has no key for it. A key without a signature still
  // gives nullopt, which verify_hybrid then refuses as a mismatch. The returned view points into
  // the caller's string, which must outlive the verification.
  if (!half || !signer_holds_pq_key) return std::nullopt;
  return *half;
}

}  // namespace

// Judges a message by the keys its signer holds. An ML-DSA-65 signature with no matching key is
// ignored, not refused, so the message takes the Ed25519-only path: Strict rejects it as pending,
// Ed25519Fallback accepts it if that signature holds.
HybridVerifyResult verify_hybrid_as_held(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                         const std::optional<std::string>& ml_dsa_65_sig,
                                         std::string_view ed25519_pubkey,
                                         const std::optional<std::string>& ml_dsa_65_pubkey,
                                         const HybridPolicy& policy, std::optional<HybridDuration> row_age) {
  std::optional<std::string_view> pub;
  if (ml_dsa_65_pubkey) pub = *ml_dsa_65_pubkey;
  return verify_hybrid(canonical_bytes, ed25519_sig, checkable_half(ml_dsa_65_sig, pub.has_value()), ed25519_pubkey,
                       pub, policy, row_age);
}

HybridVerifyResult verify_hybrid_as_held(std::span<const std::uint8_t> canonical_bytes, std::string_view ed25519_sig,
                                         const std::optional<std::string>& ml_dsa_65_sig,
                                         const HybridPublicKeys& keys, const HybridPolicy& policy,
                                         std::optional<HybridDuration> row_age) {
  // Key presence is read from the same pointer that verify_hybrid tests, so an unmatched signature
  // is gone before the pairing check sees it.
  return verify_hybrid(canonical_bytes, ed25519_sig, checkable_half(ml_dsa_65_sig, keys.ml_dsa_65 != nullptr), keys,
                       policy, row_age);
}

}  // namespace verification
