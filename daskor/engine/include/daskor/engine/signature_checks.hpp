// Checks of signed material that store nothing: a hybrid (Ed25519 +
// ML-DSA-65) signature over given bytes, with given keys or with the keys the
// engine's directory holds for a key id; the scrub signature of a signed
// directory record; and the canonical bytes and canonical-form rules that
// peers sign over.
//
//   auto policy = hybrid_policy_from_arguments("soft_freshness", 60.0);   // or the argument's error text
//   auto outcome = check_hybrid(bytes, ed_sig, std::nullopt, ed_pub, std::nullopt, *policy, row_age_from_seconds(30));
//   // outcome->outcome == "ed25519_hybrid_pending", outcome->row_age_seconds == 30.0
//
// Every text a host sees is made here; the binding layer only picks the
// exception class. All functions are pure but for the directory lookup and
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/export.hpp"
#include "common/task.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::engine {

class EngineCell;

// ---------------------------------------------------------------------------
// Hybrid signatures.

// The policy named by `policy` ("strict", "ed25519_fallback",
// "soft_freshness", compared byte for byte). Errors, as the host reads them:
//   "unknown policy \"{}\" (expected strict / ed25519_fallback / soft_freshness)"
//   "soft_freshness policy requires soft_freshness_window_seconds"
//   "soft_freshness_window_seconds must be a non-negative finite float"
// The window is looked at only for "soft_freshness".
VISTREL_EXPORT tl::expected<verification::HybridPolicy, std::string> hybrid_policy_from_arguments(
    std::string_view policy, std::optional<double> window_seconds);

// A finite age of 0 seconds or more; anything else (negative, infinite, NaN,
// absent) is no age at all.
VISTREL_EXPORT std::optional<verification::HybridDuration> row_age_from_seconds(std::optional<double> seconds);

// What a hybrid check accepted: "hybrid_verified", "ed25519_hybrid_pending"
// (with the row age in seconds) or "ed25519_fallback".
struct HybridCheckOutcome {
  std::string outcome;
  std::optional<double> row_age_seconds;
};

// What it refused: the verifier's token (the logged kind), its text, and the
// message the host's exception carries (the token, or "verify_unknown_key"
// when the directory did not know the key).
struct HybridCheckFailure {
  std::string kind;
  std::string text;
  std::string message;
};

using HybridCheckResult = tl::expected<HybridCheckOutcome, HybridCheckFailure>;

// The signature pair over `canonical_bytes` with the keys given as base64.
VISTREL_EXPORT HybridCheckResult check_hybrid(std::vector<std::uint8_t> canonical_bytes, std::string ed25519_sig_b64,
                                              std::optional<std::string> ml_dsa_65_sig_b64,
                                              std::string ed25519_pubkey_b64,
                                              std::optional<std::string> ml_dsa_65_pubkey_b64,
                                              verification::HybridPolicy policy,
                                              std::optional<verification::HybridDuration> row_age);

// The same with the keys of `signature_key_id` in the engine's key
// directory. A key the directory does not hold fails as a crypto failure
// carrying "verify_unknown_key"; a failed lookup as one carrying
// "federation directory lookup: {}". The row's own age is never used.
VISTREL_EXPORT common::Task<HybridCheckResult> check_hybrid_via_directory(
    std::shared_ptr<EngineCell> cell, std::vector<std::uint8_t> canonical_bytes, std::string signature_key_id,
    std::string ed25519_sig_b64, std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
    std::optional<verification::HybridDuration> row_age);

// A signed directory record as its scrub signature covers it: the signed
// envelope in the Python-compatible canonical form, the signing key id and
// the two signature halves.
struct SignedRecordSignature {
  std::vector<std::uint8_t> canonical_bytes;
  std::string scrub_key_id;
  std::string classical_b64;
  std::optional<std::string> pqc_b64;
};

enum class SignedRecordKind : std::uint8_t { KeyRecord, Revocation, Attestation };

// The record's JSON decoded; the failure is
// "{SignedKeyRecord|SignedRevocation|SignedAttestation} JSON decode: {}".
VISTREL_EXPORT tl::expected<SignedRecordSignature, std::string> signed_record_signature(SignedRecordKind kind,
                                                                                        std::string_view json_text);

// ---------------------------------------------------------------------------
// Canonical forms.

// Both classic canonical shapes of one trace of a batch, for diagnostics.
struct TraceCanonicalForms {
  std::string trace_id;
  std::string signature_key_id;
  std::string signature;
  std::string canonical_9field_sha256;
  std::string canonical_9field_bytes;
  std::string canonical_2field_sha256;
  std::string canonical_2field_bytes;
};

// The batch parsed with the ingest's schema checks (the failure is the
// ingest's own error text) and every trace's two forms in batch order.
VISTREL_EXPORT tl::expected<std::vector<TraceCanonicalForms>, std::string> debug_canonicalize(std::string_view body);

// Why an envelope has no canonical bytes: the JSON did not decode
// ("envelope JSON decode: {}"), or the canonical writer refused it
// ("canonicalize: {}").
struct EnvelopeFailure {
  bool decode = false;
  std::string text;
};

// RFC 8785 bytes of any JSON value.
VISTREL_EXPORT tl::expected<std::string, EnvelopeFailure> canonicalize_envelope(std::string_view envelope_json);

// The Python-compatible canonical bytes of the value, less the top-level
// "signature" and "signature_pqc" members of an object.
VISTREL_EXPORT tl::expected<std::string, EnvelopeFailure> canonicalize_envelope_for_signing(
    std::string_view envelope_json);

// The canonical-form rules over the whole envelope, `now_iso` (RFC 3339, or
// the current time when absent) being the reference of signed_at. Failures:
// "envelope JSON decode: {}", "validate_envelope_canonical_form now_iso
// parse: {}", or the first violation as "{kind}: {detail}".
VISTREL_EXPORT tl::expected<void, std::string> validate_envelope_canonical_form(std::string_view envelope_json,
                                                                                std::optional<std::string> now_iso);

}  // namespace daskor::engine
