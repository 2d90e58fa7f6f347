#include "daskor/errors.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"

namespace daskor {
namespace {

using common::debug_quoted;
using common::debug_quoted_list;
using common::display_decimal;
using common::display_utc;

// The trust gate's refusal reads the same from the directory and the blob store.
std::string trust_below_threshold(double score, const std::string& key_id, double threshold) {
  return fmt::format("trust score {} for key_id={} is below threshold {}", display_decimal(score), key_id,
                     display_decimal(threshold));
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ScopeRefusalReason::message() const { return common::case_message(*this); }

std::string ScopeRefusalReason::debug() const {
  return visit([](const auto& c) { return c.debug(); });
}

std::string ScopeRefusalReasonCases::WrongIdentity::message() const {
  return "caller identity does not match emitter identity for self-scoped row";
}

std::string ScopeRefusalReasonCases::NoFamilyMembership::message() const {
  return "caller's identity is not a member of any family containing the emitter's identity";
}

std::string ScopeRefusalReasonCases::NoCommunityMembership::message() const {
  return "caller's identity is not a member of any community containing the emitter's identity";
}

std::string ScopeRefusalReasonCases::BoundaryAuthFailed::message() const {
  return "occurrence_key_id could not be resolved to an admission";
}

std::string ScopeRefusalReasonCases::UnauthenticatedSuppressedCohort::message() const {
  return "unauthenticated caller cannot read structurally-invisible cohort scopes";
}

std::string ScopeRefusalReasonCases::InvalidCohortScope::message() const {
  return fmt::format("cohort_scope label is not in the closed KVX vocabulary: {}", label);
}

std::string ScopeRefusalReasonCases::InvalidCohortScope::debug() const {
  return fmt::format("InvalidCohortScope({})", debug_quoted(label));
}

// ---------------------------------------------------------------------------

std::string VerifyError::message() const { return common::case_message(*this); }

std::string VerifyErrorCases::SignatureMismatch::message() const { return "signature mismatch"; }

std::string VerifyErrorCases::Canonicalization::message() const {
  return fmt::format("canonicalization byte-equivalence violated: {}", detail);
}

// As the directory words a key's standing elsewhere (a client certificate's,
// an envelope's refusal), so that one key reads the same wherever it is
// refused.
std::string VerifyErrorCases::UnknownKey::message() const {
  if (expired_at) return fmt::format("key {} has expired (valid_until {})", key_id, *expired_at);
  if (revoked_at) return fmt::format("key {} is revoked (effective_at {})", key_id, *revoked_at);
  return fmt::format("unknown signing key id: {}", key_id);
}

std::string VerifyErrorCases::InvalidSignature::message() const {
  return fmt::format("invalid signature encoding: {}", detail);
}

std::string VerifyErrorCases::Internal::message() const { return fmt::format("internal: {}", detail); }

std::string VerifyErrorCases::UnsupportedSchemaVersion::message() const {
  return fmt::format("unsupported schema version for verify dispatch: {}", version);
}

std::string VerifyErrorCases::KeyNotYetValid::message() const {
  return fmt::format("key {} is not yet valid (valid_from {})", key_id, valid_from);
}
std::string VerifyErrorCases::KeyNotRooted::message() const {
  return fmt::format("signing key {} speaks for no agent here: {}", key_id, why);
}
std::string VerifyErrorCases::AgentMismatch::message() const {
  return fmt::format("signing key {} does not belong to agent {}", key_id, agent_id_hash);
}

// ---------------------------------------------------------------------------

std::string ScrubError::message() const { return common::case_message(*this); }

std::string ScrubErrorCases::External::message() const { return fmt::format("scrubber raised: {}", detail); }

std::string ScrubErrorCases::Internal::message() const { return fmt::format("internal: {}", detail); }

// ---------------------------------------------------------------------------

std::string StoreError::message() const { return common::case_message(*this); }

std::string StoreErrorCases::Schema::message() const { return fmt::format("schema: {}", error.message()); }

std::string StoreErrorCases::NotImplemented::message() const { return fmt::format("not implemented: {}", operation); }

std::string StoreErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }

std::string StoreErrorCases::Migration::message() const { return fmt::format("migration: {}", detail); }

// ---------------------------------------------------------------------------

std::string BackendError::message() const { return common::case_message(*this); }

std::string BackendErrorCases::InvalidArgument::message() const { return fmt::format("invalid argument: {}", detail); }

std::string BackendErrorCases::Conflict::message() const {
  return fmt::format("conflicts with existing row: {}", detail);
}

std::string BackendErrorCases::CalibrationVersionNotFound::message() const {
  return fmt::format("calibration version not found: {}", version);
}

std::string BackendErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }

std::string BackendErrorCases::NotImplemented::message() const { return fmt::format("not implemented: {}", operation); }

// ---------------------------------------------------------------------------

std::string EngineError::message() const { return common::case_message(*this); }

std::optional<std::string> EngineError::detail() const {
  if (const auto* schema = get_if<Schema>()) return schema->error.detail();
  if (const auto* scope = get_if<Scope>()) return std::string(scope->reason.code());
  if (const auto* invariant = get_if<PipelineInvariant>()) return invariant->detail;
  return std::nullopt;
}

std::string EngineErrorCases::Schema::message() const { return fmt::format("schema: {}", error.message()); }

std::string EngineErrorCases::Verify::message() const { return fmt::format("verify: {}", error.message()); }

std::string EngineErrorCases::Scrub::message() const { return fmt::format("scrub: {}", error.message()); }

std::string EngineErrorCases::Store::message() const { return fmt::format("store: {}", error.message()); }

std::string EngineErrorCases::Sign::message() const { return fmt::format("sign: {}", detail); }

std::string EngineErrorCases::Scope::message() const { return fmt::format("scope: {}", reason.message()); }

std::string EngineErrorCases::PipelineInvariant::message() const {
  return fmt::format("pipeline invariant {}: {}", name, detail);
}

// ---------------------------------------------------------------------------

std::string FederationError::message() const { return common::case_message(*this); }

std::string FederationErrorCases::InvalidArgument::message() const {
  return fmt::format("invalid argument: {}", detail);
}

std::string FederationErrorCases::ScrubSignatureInvalid::message() const {
  return fmt::format("scrub-signature verification failed: {}", detail);
}

std::string FederationErrorCases::RateLimited::message() const {
  return fmt::format("rate limited: retry after {}s", retry_after_secs);
}

std::string FederationErrorCases::Conflict::message() const {
  return fmt::format("conflicts with existing row: {}", detail);
}

std::string FederationErrorCases::AccordDimensionRequiresAccordHolder::message() const {
  return fmt::format(
      "accord:* dimensions require identity_type=accord_holder (got dimension={}, "
      "attesting identity_type={})",
      debug_quoted(dimension), debug_quoted(attesting_identity_type));
}

std::string FederationErrorCases::DimensionRejected::message() const {
  return fmt::format("dimension rejected by admission policy: {} (dimension={})", reason, debug_quoted(dimension));
}

std::string FederationErrorCases::ReservedPrefixEmitterMismatch::message() const {
  return fmt::format(
      "reserved-prefix emitter mismatch: dimension {} requires identity_type \u2208 {} "
      "but got identity_type={}",
      debug_quoted(dimension), debug_quoted_list(allowed_identity_types), debug_quoted(identity_type));
}

std::string FederationErrorCases::EnvelopeSchemaViolation::message() const {
  return fmt::format("envelope schema violation for dimension {} (axis={}): {} violation(s)", debug_quoted(dimension),
                     debug_quoted(axis), violation_count);
}

std::string FederationErrorCases::AttestationEvidenceRequired::message() const {
  return fmt::format("accord_holder row requires non-null attestation_evidence (key_id={}): {}", debug_quoted(key_id),
                     reason);
}

std::string FederationErrorCases::HardwareTypeNotAccepted::message() const {
  return fmt::format("accord_holder hardware_type {} not accepted by policy (accepted={})", debug_quoted(hardware_type),
                     debug_quoted_list(accepted));
}

std::string FederationErrorCases::AttestationEvidenceIncomplete::message() const {
  return fmt::format("accord_holder attestation_evidence incomplete (hardware_type={}, missing={})",
                     debug_quoted(hardware_type), debug_quoted_list(missing));
}

std::string FederationErrorCases::AttestationEvidenceStale::message() const {
  return fmt::format("accord_holder attestation_evidence stale (captured_at={}, max_age={}s)", display_utc(captured_at),
                     max_age_secs);
}

std::string FederationErrorCases::PeerNotFound::message() const {
  return fmt::format("peer record not found for key_id={}", key_id);
}

std::string FederationErrorCases::HardRemoveWithActiveAttestations::message() const {
  return fmt::format(
      "hard remove of peer with active attestations rejected \u2014 use soft remove or "
      "revoke the key first; key_id={}, attestation_count={}",
      key_id, attestation_count);
}

std::string FederationErrorCases::TrustBelowThreshold::message() const {
  return trust_below_threshold(score, key_id, threshold);
}

std::string FederationErrorCases::CohortScopeNotInClosedSet::message() const {
  return fmt::format(
      "cohort_scope {} is not in the closed set {{self, family, community, affiliations, "
      "species, biosphere, federation}}",
      debug_quoted(cohort_scope));
}

std::string FederationErrorCases::ObservedRegionNotInClosedSet::message() const {
  return fmt::format("observed_region {} is not in the closed set {{us, eu, apac}}", debug_quoted(region));
}

std::string FederationErrorCases::RevocationRollback::message() const {
  return fmt::format(
      "anti-rollback: revocation for {} signed_timestamp {} is not strictly later than "
      "existing {}",
      debug_quoted(revoked_id), display_utc(submitted_signed_timestamp), display_utc(stored_signed_timestamp));
}

std::string FederationErrorCases::DeviceClassNotInClosedSet::message() const {
  return fmt::format(
      "device_class {} is not in the closed set {{phone, laptop, server, embedded, agent, "
      "service}}",
      debug_quoted(device_class));
}

std::string FederationErrorCases::ConsensusProtocolUnparseable::message() const {
  return fmt::format(
      "consensus_protocol {} does not parse into a canonical shape (founder_only / "
      "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)",
      debug_quoted(protocol));
}

std::string FederationErrorCases::WriteScopeRefused::message() const {
  return fmt::format("write-path cohort_scope refused: {}", reason.message());
}

std::string FederationErrorCases::ClockSkew::message() const {
  return fmt::format(
      "clock-skew violation: asserted_at {} is more than 5 minutes past now {} "
      "(\u00a70.7)",
      asserted_at, now);
}

std::string FederationErrorCases::PaymentProcessorIdentifier::message() const {
  return fmt::format(
      "operational envelope carries a payment-processor identifier (matched prefix {}); "
      "billing data MUST NOT federate",
      debug_quoted(matched_prefix));
}

std::string FederationErrorCases::OperationalAuthorityNotEstablished::message() const {
  return fmt::format("operational-data authority not established: {}", reason);
}

std::string FederationErrorCases::PartnerRecordRevisionRollback::message() const {
  return fmt::format(
      "partner_record revision rollback for license_id {}: submitted revision {} does "
      "not exceed existing {}",
      debug_quoted(license_id), submitted_revision, stored_revision);
}

std::string FederationErrorCases::PartnerRecordSetNotSorted::message() const {
  return fmt::format("partner_record set-semantics array not sorted: {}", detail);
}

std::string FederationErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }

// ---------------------------------------------------------------------------

std::string BlobStorageError::message() const { return common::case_message(*this); }

std::string BlobStorageErrorCases::HashMismatch::message() const {
  return fmt::format("blob hash mismatch: expected sha256={}, computed={}", expected_sha256_hex, computed_sha256_hex);
}

std::string BlobStorageErrorCases::InlineTooLarge::message() const {
  return fmt::format(
      "inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for "
      "larger payloads",
      size, cap);
}

std::string BlobStorageErrorCases::InvalidArgument::message() const {
  return fmt::format("invalid argument: {}", detail);
}

std::string BlobStorageErrorCases::AttestationEmissionFailed::message() const {
  return fmt::format("attestation emission failed: {}", detail);
}

std::string BlobStorageErrorCases::TrustBelowThreshold::message() const {
  return trust_below_threshold(score, key_id, threshold);
}

std::string BlobStorageErrorCases::KnownBadHash::message() const {
  return fmt::format("hash matched known-bad database HashDatabaseId({}) (score {} >= threshold {})",
                     debug_quoted(database.id), display_decimal(score), display_decimal(threshold));
}

std::string BlobStorageErrorCases::RangeNotSatisfiable::message() const {
  return fmt::format("range start {} not satisfiable for blob of size {}", start, blob_size);
}

std::string BlobStorageErrorCases::ExternalChunkInRange::message() const {
  return fmt::format(
      "range spans an External chunk (sha256={}); daskor cannot dereference it \u2014 "
      "fetch the chunk from its external ref directly",
      chunk_sha256_hex);
}

std::string BlobStorageErrorCases::NoKeyGrant::message() const {
  return fmt::format("viewer {} holds no key_grant for blob {}", viewer_key_id, blob_sha256_hex);
}

std::string BlobStorageErrorCases::NotHeld::message() const {
  return fmt::format("blob {} is not held by this substrate", blob_sha256_hex);
}

std::string BlobStorageErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }

// ---------------------------------------------------------------------------

std::string TrustScoringError::message() const { return common::case_message(*this); }

std::string TrustScoringError::passed_on() const { return fmt::format("trust_scoring: {}", message()); }

std::string TrustScoringErrorCases::KeyNotFound::message() const { return fmt::format("key_id not found: {}", key_id); }

std::string TrustScoringErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }

}  // namespace daskor
