/*
 * Signs byte strings and envelopes with Ed25519 and, where the signer holds such a key, with
 * ML-DSA-65 as well, and verifies envelope signatures. KeyPairSigner keeps the keys in memory,
 * while sign_hybrid works with any EnvelopeSigner and fixes the order: the Ed25519 signature comes
 * first, because the message for the second signature is built from it. sign_envelope and
 * verify_envelope_signatures both start from canonical_bytes, so signer and verifier must get the
 * same bytes for the same envelope.
 */
#include "wendril/model/signing.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"

namespace wendril::model {

namespace sign_error {
std::string KeyHolder::message() const { return detail; }
std::string NoPqcKey::message() const { return "no ML-DSA-65 key"; }
std::string SignatureLength::message() const { return fmt::format("Ed25519 signature must be 64 bytes, got {}", got); }
}  // namespace sign_error

std::string SignError::message() const { return common::case_message(*this); }

namespace hybrid_sign_error {
std::string Classical::message() const { return "classical sign: " + error.message(); }
std::string Pqc::message() const { return "pqc sign: " + error.message(); }
}  // namespace hybrid_sign_error

std::string HybridSignError::message() const { return common::case_message(*this); }

// `mldsa65` is empty for a signer with Ed25519 alone; has_pqc, sign_mldsa65 and mldsa65_public_key
// all go by it.
struct KeyPairSigner::Keys {
  std::string key_id;
  crypto::Ed25519SigningKey ed25519;
  std::optional<crypto::MlDsa65SigningKey> mldsa65;
};

KeyPairSigner::KeyPairSigner(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
// Defaulted here, where Keys is complete, because deleting through a unique_ptr needs the full
// type.
KeyPairSigner::~KeyPairSigner() = default;

// Without an ML-DSA-65 seed the signer has Ed25519 alone. A seed that is given but refused fails
// the whole call, so a caller who asked for both keys never gets a signer with one.
crypto::CryptoResult<std::shared_ptr<const KeyPairSigner>> KeyPairSigner::from_seeds(
    std::string key_id, std::span<const std::uint8_t> ed25519_seed,
    std::optional<std::span<const std::uint8_t>> mldsa65_seed) {
  auto ed = crypto::Ed25519SigningKey::from_seed(ed25519_seed);
  if (!ed) return tl::unexpected(std::move(ed.error()));
  std::optional<crypto::MlDsa65SigningKey> pqc;
  if (mldsa65_seed) {
    auto k = crypto::mldsa65_signing_key_from_seed(*mldsa65_seed);
    if (!k) return tl::unexpected(std::move(k.error()));
    pqc.emplace(std::move(*k));
  }
  return std::make_shared<const KeyPairSigner>(
      std::make_unique<Keys>(Keys{std::move(key_id), std::move(*ed), std::move(pqc)}));
}

const std::string& KeyPairSigner::key_id() const { return keys_->key_id; }
Ed25519PublicKeyBytes KeyPairSigner::ed25519_public_key() const { return keys_->ed25519.public_key(); }
tl::expected<Ed25519SignatureBytes, SignError> KeyPairSigner::sign_ed25519(std::span<const std::uint8_t> message) const {
  return keys_->ed25519.sign(message);
}
bool KeyPairSigner::has_pqc() const { return keys_->mldsa65.has_value(); }
tl::expected<std::vector<std::uint8_t>, SignError> KeyPairSigner::sign_mldsa65(
    std::span<const std::uint8_t> message) const {
  if (!keys_->mldsa65) return tl::unexpected(SignError(sign_error::NoPqcKey{}));
  const auto sig = crypto::mldsa65_sign(*keys_->mldsa65, message);
  return std::vector<std::uint8_t>(sig.begin(), sig.end());
}
// A missing key gives an empty vector here, whereas sign_mldsa65 returns NoPqcKey.
std::vector<std::uint8_t> KeyPairSigner::mldsa65_public_key() const {
  if (!keys_->mldsa65) return {};
  const auto pk = crypto::mldsa65_public_key(*keys_->mldsa65);
  return std::vector<std::uint8_t>(pk.begin(), pk.end());
}

// Returns base64 texts. If the second signature fails, the error carries the finished Ed25519
// text, so that the caller can still use it.
tl::expected<HybridSignatureTexts, HybridSignError> sign_hybrid(const EnvelopeSigner& signer,
                                                                std::span<const std::uint8_t> bytes) {
  auto classical = signer.sign_ed25519(bytes);
  if (!classical) return tl::unexpected(HybridSignError(hybrid_sign_error::Classical{std::move(classical.error())}));
  HybridSignatureTexts out{common::base64_encode(*classical), std::nullopt};
  // A signer without an ML-DSA-65 key is no error: the second text simply stays empty.
  if (!signer.has_pqc()) return out;
  // Built from the raw signature bytes, not from their base64 text. The second signature thus
  // depends on the first, and the two cannot be made in the other order.
  const std::vector<std::uint8_t> pqc_message = crypto::hybrid_pqc_message(bytes, *classical);
  auto pqc = signer.sign_mldsa65(pqc_message);
  if (!pqc)
    return tl::unexpected(
        HybridSignError(hybrid_sign_error::Pqc{std::move(pqc.error()), std::move(out.ed25519_base64)}));
  out.mldsa65_base64 = common::base64_encode(*pqc);
  return out;
}

// Writes the signatures into `envelope`. If canonicalization or the Ed25519 step fails, the
// envelope is unchanged; if the ML-DSA-65 step fails, `signature` is set although the call returns
// an error.
tl::expected<void, WendrilError> sign_envelope(const EnvelopeSigner& signer, WendrilEnvelope& envelope) {
  // Verification computes these bytes again from the signed envelope, so canonical_bytes must give
  // the same result before and after the signature members are filled in.
  auto bytes = canonical_bytes(envelope);
  if (!bytes) return tl::unexpected(WendrilError(wendril_error::Config{"envelope to_value: " + bytes.error().to_string()}));
  auto signed_texts = sign_hybrid(signer, common::bytes_of(*bytes));
  if (!signed_texts) {
    const HybridSignError& f = signed_texts.error();
    if (const auto* pqc = f.get_if<hybrid_sign_error::Pqc>()) envelope.signature = pqc->ed25519_base64;
    return tl::unexpected(WendrilError(wendril_error::Storage{f.message()}));
  }
  envelope.signature = std::move(signed_texts->ed25519_base64);
  if (signed_texts->mldsa65_base64) envelope.signature_pqc = std::move(signed_texts->mldsa65_base64);
  return {};
}

// Returns the policy's outcome on success. The caller supplies the public keys; none is looked up
// here.
tl::expected<verification::HybridVerifyOutcome, VerifyError> verify_envelope_signatures(
    const WendrilEnvelope& envelope, std::string_view ed25519_public_key_base64,
    std::optional<std::string_view> mldsa65_public_key_base64, const verification::HybridPolicy& policy) {
  auto bytes = canonical_bytes(envelope);
  if (!bytes) return tl::unexpected(VerifyError(verify_error::CanonicalizationFailed{bytes.error().to_string()}));
  std::optional<std::string_view> pqc_signature;
  // A view into the envelope's own string, which lives longer than the call below.
  if (envelope.signature_pqc) pqc_signature = *envelope.signature_pqc;
  auto outcome =
      verification::verify_hybrid(common::bytes_of(*bytes), envelope.signature, pqc_signature,
                                  ed25519_public_key_base64, mldsa65_public_key_base64, policy, std::nullopt);
  if (outcome) return *outcome;
  using Cases = verification::HybridVerifyErrorCases;
  // These two errors become one strict-policy rejection, which has no detail text. All other
  // errors become SignatureMismatch and keep their own message as the detail.
  if (outcome.error().is<Cases::PendingRejected>() || outcome.error().is<Cases::SoftFreshnessExpired>())
    return tl::unexpected(VerifyError(verify_error::PqcPendingStrictReject{}));
  return tl::unexpected(VerifyError(verify_error::SignatureMismatch{outcome.error().message()}));
}

}  // namespace wendril::model
