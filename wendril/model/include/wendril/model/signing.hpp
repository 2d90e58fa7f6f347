// Signing envelopes (and the records the transport signs itself) with the
// node's own keys: an Ed25519 key and, when present, an ML-DSA-65 key. The
// Ed25519 half signs the bytes; the ML-DSA-65 half signs the bytes followed
// by the 64 raw bytes of the Ed25519 signature, so the two cannot be split
// and re-paired. These are the engine's local keys, never the platform's
// P-256 signer.
//
//   auto signer = KeyPairSigner::from_seeds("node-a", ed_seed, pqc_seed);  // or an adapter of one's own
//   auto env = build_envelope(...);
//   if (auto signed_ok = sign_envelope(**signer, *env); !signed_ok) ...   // WendrilError
//   auto outcome = verify_envelope_signatures(*env, ed_pub_b64, pqc_pub_b64, policy);
//
// EnvelopeSigner is the interface; implementations must be safe to call from
// any thread at once (signing is const). Signing is pure computation (tens
// to a few hundred microseconds) and runs on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "crypto/crypto_error.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::model {

using Ed25519PublicKeyBytes = std::array<std::uint8_t, 32>;
using Ed25519SignatureBytes = std::array<std::uint8_t, 64>;

// Why a signer made no signature.
namespace sign_error {
// What holds the key (a keyring, a device, the engine) refused: its own text.
struct KeyHolder {
  static constexpr std::string_view kind = "key_holder";
  std::string detail;
  std::string message() const;  // the detail as it is
};
// The post-quantum half asked of a signer that has none.
struct NoPqcKey {
  static constexpr std::string_view kind = "no_pqc_key";
  std::string message() const;  // "no ML-DSA-65 key"
};
// What holds the key answered a signature of the wrong length.
struct SignatureLength {
  static constexpr std::string_view kind = "signature_length";
  std::size_t got = 0;
  std::string message() const;  // "Ed25519 signature must be 64 bytes, got {}"
};
}  // namespace sign_error

class SignError : public common::ErrorCases<sign_error::KeyHolder, sign_error::NoPqcKey, sign_error::SignatureLength> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

class EnvelopeSigner {
 public:
  virtual ~EnvelopeSigner() = default;
  // The directory key id envelopes are signed as.
  virtual const std::string& key_id() const = 0;
  virtual Ed25519PublicKeyBytes ed25519_public_key() const = 0;
  virtual tl::expected<Ed25519SignatureBytes, SignError> sign_ed25519(std::span<const std::uint8_t> message) const = 0;
  // Whether the signer has the post-quantum half.
  virtual bool has_pqc() const = 0;
  // The 3309-byte ML-DSA-65 signature; only called when has_pqc().
  virtual tl::expected<std::vector<std::uint8_t>, SignError> sign_mldsa65(
      std::span<const std::uint8_t> message) const = 0;
};

// An EnvelopeSigner over keys it holds itself, made from 32-byte seeds (the
// RFC 8032 seed and the FIPS 204 key-generation seed). Keys are wiped when
// the signer goes. Immutable; share it.
class KeyPairSigner final : public EnvelopeSigner {
 public:
  // Fails with the crypto layer's error when a seed is not 32 bytes.
  static crypto::CryptoResult<std::shared_ptr<const KeyPairSigner>> from_seeds(
      std::string key_id, std::span<const std::uint8_t> ed25519_seed,
      std::optional<std::span<const std::uint8_t>> mldsa65_seed);

  const std::string& key_id() const override;
  Ed25519PublicKeyBytes ed25519_public_key() const override;
  tl::expected<Ed25519SignatureBytes, SignError> sign_ed25519(std::span<const std::uint8_t> message) const override;
  bool has_pqc() const override;
  // Without the PQC half: NoPqcKey.
  tl::expected<std::vector<std::uint8_t>, SignError> sign_mldsa65(std::span<const std::uint8_t> message) const override;

  // The encoded 1952-byte ML-DSA-65 public key; empty without the PQC half.
  std::vector<std::uint8_t> mldsa65_public_key() const;

  struct Keys;
  explicit KeyPairSigner(std::unique_ptr<Keys> keys);
  ~KeyPairSigner() override;

 private:
  std::unique_ptr<Keys> keys_;
};

// Both signatures over `bytes`, base64 (RFC 4648, padded).
struct HybridSignatureTexts {
  std::string ed25519_base64;
  std::optional<std::string> mldsa65_base64;  // present when the signer has the PQC half
};

// Which half failed, with the signer's error.
namespace hybrid_sign_error {
struct Classical {
  static constexpr std::string_view kind = "classical_sign";
  SignError error;
  std::string message() const;  // "classical sign: {}"
};
struct Pqc {
  static constexpr std::string_view kind = "pqc_sign";
  SignError error;
  std::string ed25519_base64;   // the classical half, made before the PQC half failed
  std::string message() const;  // "pqc sign: {}"
};
}  // namespace hybrid_sign_error

class HybridSignError : public common::ErrorCases<hybrid_sign_error::Classical, hybrid_sign_error::Pqc> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

tl::expected<HybridSignatureTexts, HybridSignError> sign_hybrid(const EnvelopeSigner& signer,
                                                                std::span<const std::uint8_t> bytes);

// Sets `signature` and, for a signer with the PQC half, `signature_pqc` from
// the envelope's canonical bytes. Failures: config "envelope to_value: {}";
// storage "classical sign: {}" and "pqc sign: {}" (the HybridSignError's
// text; after the last the envelope already holds the new classical
// signature: discard it).
tl::expected<void, WendrilError> sign_envelope(const EnvelopeSigner& signer, WendrilEnvelope& envelope);

// Checks the envelope's signatures against the sender's keys (base64, as the
// directory holds them) under the receiver's hybrid policy. Failures: the
// canonicalization_failed case when the envelope cannot be canonicalised,
// pqc_pending_strict_reject when the policy refuses an envelope without its
// PQC half, signature_mismatch (with the verifier's text) for everything else.
tl::expected<verification::HybridVerifyOutcome, VerifyError> verify_envelope_signatures(
    const WendrilEnvelope& envelope, std::string_view ed25519_public_key_base64,
    std::optional<std::string_view> mldsa65_public_key_base64, const verification::HybridPolicy& policy);

}  // namespace wendril::model
