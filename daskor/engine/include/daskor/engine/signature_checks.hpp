// Checks of signed material that store nothing: a hybrid (Ed25519 +
// ML-DSA-65) signature over given bytes, with given keys or with the keys the
// engine's directory holds for a key id; the scrub signature of a signed
// directory record; and the canonical bytes and canonical-form rules that
// peers sign over.
//
//   auto policy = hybrid_policy_from_arguments("soft_freshness", 60.0);   // or an InvalidArgument error
//   auto outcome = check_hybrid(bytes, ed_sig, std::nullopt, ed_pub, std::nullopt, *policy, row_age_from_seconds(30));
//   // outcome->outcome == "ed25519_hybrid_pending", outcome->row_age_seconds == 30.0
//
// Every failure is a SignatureCheckError whose texts are made here; the
// binding layer's error mapping alone picks the host's exception. All
// functions are pure but for the directory lookup and safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/engine/json_argument.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/canonical_checks.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::engine {

class EngineCell;

// Why a check gave no answer. The texts, as the host reads them:
//   InvalidArgument       the argument's own text (the policy's, below)
//   Decode                "{record} JSON decode: {reader's text}"
//   Schema                the batch's schema failure, "schema: {}" as ingest has it
//   SignatureRefused      the verifier's refusal; its kind is the verifier's token
//                         (a key the directory does not hold is a crypto
//                         failure whose text is "verify_unknown_key")
//   Canonicalize          "canonicalize: {}", the canonical writer's refusal
//   NowUnreadable         "validate_envelope_canonical_form now_iso parse: {}"
//   CanonicalForm         "{kind}: {detail}", the first canonical-form violation
struct SignatureCheckErrorCases {
  struct InvalidArgument {
    static constexpr std::string_view kind = "signature_check_invalid_argument";
    std::string text;
    std::string message() const { return text; }
  };
  using Decode = JsonArgumentRefused;
  using Schema = EngineErrorCases::Schema;
  struct SignatureRefused {
    std::string_view kind() const noexcept { return error.token(); }
    verification::HybridVerifyError error;
    std::string message() const;
  };
  struct Canonicalize {
    static constexpr std::string_view kind = "canonicalize";
    std::string detail;
    std::string message() const;
  };
  struct NowUnreadable {
    static constexpr std::string_view kind = "now_iso_unreadable";
    std::string detail;
    std::string message() const;
  };
  struct CanonicalForm {
    std::string_view kind() const noexcept { return error.kind_token(); }
    ingest::CanonicalFormViolation error;
    std::string message() const;
  };
};

class VISTREL_EXPORT SignatureCheckError
    : public SignatureCheckErrorCases,
      public common::ErrorCases<SignatureCheckErrorCases::InvalidArgument, SignatureCheckErrorCases::Decode,
                                SignatureCheckErrorCases::Schema, SignatureCheckErrorCases::SignatureRefused,
                                SignatureCheckErrorCases::Canonicalize, SignatureCheckErrorCases::NowUnreadable,
                                SignatureCheckErrorCases::CanonicalForm> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using SignatureCheckResult = tl::expected<T, SignatureCheckError>;

// ---------------------------------------------------------------------------
// Hybrid signatures.

// The policy named by `policy` ("strict", "ed25519_fallback",
// "soft_freshness", compared byte for byte). InvalidArgument errors:
//   "unknown policy \"{}\" (expected strict / ed25519_fallback / soft_freshness)"
//   "soft_freshness policy requires soft_freshness_window_seconds"
//   "soft_freshness_window_seconds must be a non-negative finite float"
// The window is looked at only for "soft_freshness".
VISTREL_EXPORT SignatureCheckResult<verification::HybridPolicy> hybrid_policy_from_arguments(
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

// What it refused is a SignatureRefused error.
using HybridCheckResult = SignatureCheckResult<HybridCheckOutcome>;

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

// The record's JSON decoded; the failure is a Decode error for
// SignedKeyRecord, SignedRevocation or SignedAttestation.
VISTREL_EXPORT SignatureCheckResult<SignedRecordSignature> signed_record_signature(SignedRecordKind kind,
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

// The batch parsed with the ingest's schema checks (a Schema error, as
// ingest reports it) and every trace's two forms in batch order.
VISTREL_EXPORT SignatureCheckResult<std::vector<TraceCanonicalForms>> debug_canonicalize(std::string_view body);

// An envelope's JSON that does not decode is a Decode error ("envelope").
// RFC 8785 bytes of any JSON value, or a Canonicalize error.
VISTREL_EXPORT SignatureCheckResult<std::string> canonicalize_envelope(std::string_view envelope_json);

// The Python-compatible canonical bytes of the value, less the top-level
// "signature" and "signature_pqc" members of an object.
VISTREL_EXPORT SignatureCheckResult<std::string> canonicalize_envelope_for_signing(std::string_view envelope_json);

// The canonical-form rules over the whole envelope, `now_iso` (RFC 3339, or
// the current time when absent) being the reference of signed_at. Failures:
// Decode, NowUnreadable, or CanonicalForm at the first violation.
VISTREL_EXPORT SignatureCheckResult<void> validate_envelope_canonical_form(std::string_view envelope_json,
                                                                           std::optional<std::string> now_iso);

}  // namespace daskor::engine
