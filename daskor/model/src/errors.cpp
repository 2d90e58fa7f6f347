#include "daskor/errors.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/overloaded.hpp"

namespace daskor {
namespace {

using common::debug_quoted;
using common::debug_quoted_list;
using common::display_decimal;
using common::display_utc;
using common::Overloaded;

// The trust gate's refusal reads the same from the directory and the blob store.
std::string trust_below_threshold(double score, const std::string& key_id, double threshold) {
  return fmt::format("trust score {} for key_id={} is below threshold {}", display_decimal(score),
                     key_id, display_decimal(threshold));
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ScopeRefusalReason::message() const {
  switch (kind_) {
    case Kind::WrongIdentity:
      return "caller identity does not match emitter identity for self-scoped row";
    case Kind::NoFamilyMembership:
      return "caller's identity is not a member of any family containing the emitter's identity";
    case Kind::NoCommunityMembership:
      return "caller's identity is not a member of any community containing the emitter's "
             "identity";
    case Kind::BoundaryAuthFailed:
      return "occurrence_key_id could not be resolved to an admission";
    case Kind::UnauthenticatedSuppressedCohort:
      return "unauthenticated caller cannot read structurally-invisible cohort scopes";
    case Kind::InvalidCohortScope:
      return fmt::format("cohort_scope label is not in the closed KVX vocabulary: {}", label_);
  }
  return {};
}

std::string_view ScopeRefusalReason::code() const noexcept {
  switch (kind_) {
    case Kind::WrongIdentity: return "scope_wrong_identity";
    case Kind::NoFamilyMembership: return "scope_no_family_membership";
    case Kind::NoCommunityMembership: return "scope_no_community_membership";
    case Kind::BoundaryAuthFailed: return "scope_boundary_auth_failed";
    case Kind::UnauthenticatedSuppressedCohort: return "scope_unauthenticated_suppressed_cohort";
    case Kind::InvalidCohortScope: return "scope_invalid_cohort_scope";
  }
  return {};
}

std::string ScopeRefusalReason::debug() const {
  switch (kind_) {
    case Kind::WrongIdentity: return "WrongIdentity";
    case Kind::NoFamilyMembership: return "NoFamilyMembership";
    case Kind::NoCommunityMembership: return "NoCommunityMembership";
    case Kind::BoundaryAuthFailed: return "BoundaryAuthFailed";
    case Kind::UnauthenticatedSuppressedCohort: return "UnauthenticatedSuppressedCohort";
    case Kind::InvalidCohortScope: return fmt::format("InvalidCohortScope({})", debug_quoted(label_));
  }
  return {};
}

// ---------------------------------------------------------------------------

std::string VerifyError::message() const {
  return std::visit(
      Overloaded{
          [](const SignatureMismatch&) -> std::string { return "signature mismatch"; },
          [](const Canonicalization& c) {
            return fmt::format("canonicalization byte-equivalence violated: {}", c.message);
          },
          [](const UnknownKey& c) { return fmt::format("unknown signing key id: {}", c.key_id); },
          [](const InvalidSignature& c) {
            return fmt::format("invalid signature encoding: {}", c.message);
          },
          [](const Internal& c) { return fmt::format("internal: {}", c.message); },
          [](const UnsupportedSchemaVersion& c) {
            return fmt::format("unsupported schema version for verify dispatch: {}", c.version);
          },
      },
      value());
}

std::string_view VerifyError::kind() const noexcept {
  static constexpr std::string_view kinds[] = {
      "verify_signature_mismatch", "verify_canonicalization_internal", "verify_unknown_key",
      "verify_invalid_signature",  "verify_internal", "verify_unsupported_schema_version"};
  return kinds[index()];
}

// ---------------------------------------------------------------------------

std::string ScrubError::message() const {
  return std::visit(
      Overloaded{
          [](const External& c) { return fmt::format("scrubber raised: {}", c.message); },
          [](const Internal& c) { return fmt::format("internal: {}", c.message); },
      },
      value());
}

std::string_view ScrubError::kind() const noexcept {
  return is<External>() ? "scrub_external" : "scrub_internal";
}

// ---------------------------------------------------------------------------

std::string StoreError::message() const {
  return std::visit(
      Overloaded{
          [](const Schema& c) { return fmt::format("schema: {}", c.error.message()); },
          [](const NotImplemented& c) { return fmt::format("not implemented: {}", c.operation); },
          [](const Backend& c) { return fmt::format("backend: {}", c.message); },
          [](const Migration& c) { return fmt::format("migration: {}", c.message); },
      },
      value());
}

std::string_view StoreError::kind() const noexcept {
  if (const auto* schema = get_if<Schema>()) return schema_kind(schema->error);
  if (is<NotImplemented>()) return "store_not_implemented";
  if (is<Backend>()) return "store_backend";
  return "store_migration";
}

// ---------------------------------------------------------------------------

std::string BackendError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidArgument& c) { return fmt::format("invalid argument: {}", c.message); },
          [](const Conflict& c) {
            return fmt::format("conflicts with existing row: {}", c.message);
          },
          [](const CalibrationVersionNotFound& c) {
            return fmt::format("calibration version not found: {}", c.version);
          },
          [](const Backend& c) { return fmt::format("backend: {}", c.message); },
          [](const NotImplemented& c) { return fmt::format("not implemented: {}", c.operation); },
      },
      value());
}

// ---------------------------------------------------------------------------

std::string_view schema_kind(const trace::SchemaError& e) noexcept {
  using K = trace::SchemaError::Kind;
  switch (e.kind()) {
    case K::MalformedJson: return "schema_malformed_json";
    case K::UnsupportedSchemaVersion: return "schema_unsupported_version";
    case K::UnknownTraceLevel: return "schema_unknown_trace_level";
    case K::MissingRequiredField: return "schema_missing_field";
    case K::WrongTypeInComponentData: return "schema_field_type_mismatch";
    case K::NegativeAttemptIndex: return "schema_negative_attempt_index";
    case K::ComponentDataTooDeep: return "schema_data_too_deep";
    case K::AttemptIndexOutOfRange: return "schema_attempt_index_out_of_range";
  }
  return {};
}

std::string schema_detail(const trace::SchemaError& e) {
  using K = trace::SchemaError::Kind;
  switch (e.kind()) {
    case K::MalformedJson:
    case K::UnsupportedSchemaVersion:
    case K::UnknownTraceLevel:
    case K::MissingRequiredField:
      return e.detail();
    case K::WrongTypeInComponentData:
      return fmt::format("{}:expected={},got={}", e.detail(), e.expected(), e.got());
    case K::NegativeAttemptIndex:
    case K::ComponentDataTooDeep:
      return fmt::format("{}", e.number());
    case K::AttemptIndexOutOfRange:
      return fmt::format("got={},max={}", e.number(), e.max());
  }
  return {};
}

std::string EngineError::message() const {
  return std::visit(
      Overloaded{
          [](const Schema& c) { return fmt::format("schema: {}", c.error.message()); },
          [](const Verify& c) { return fmt::format("verify: {}", c.error.message()); },
          [](const Scrub& c) { return fmt::format("scrub: {}", c.error.message()); },
          [](const Store& c) { return fmt::format("store: {}", c.error.message()); },
          [](const Sign& c) { return fmt::format("sign: {}", c.message); },
          [](const Scope& c) { return fmt::format("scope: {}", c.reason.message()); },
          [](const PipelineInvariant& c) {
            return fmt::format("pipeline invariant {}: {}", c.name, c.message);
          },
      },
      value());
}

std::string_view EngineError::kind() const noexcept {
  return std::visit(
      Overloaded{
          [](const Schema& c) { return schema_kind(c.error); },
          [](const Verify& c) { return c.error.kind(); },
          [](const Scrub& c) { return c.error.kind(); },
          [](const Store& c) { return c.error.kind(); },
          [](const Sign&) { return std::string_view("sign_keyring"); },
          [](const Scope&) { return std::string_view("write_scope_refused"); },
          [](const PipelineInvariant& c) { return std::string_view(c.name); },
      },
      value());
}

std::optional<std::string> EngineError::detail() const {
  if (const auto* schema = get_if<Schema>()) return schema_detail(schema->error);
  if (const auto* scope = get_if<Scope>()) return std::string(scope->reason.code());
  if (const auto* invariant = get_if<PipelineInvariant>()) return invariant->message;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::string FederationError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidArgument& c) { return fmt::format("invalid argument: {}", c.message); },
          [](const ScrubSignatureInvalid& c) {
            return fmt::format("scrub-signature verification failed: {}", c.message);
          },
          [](const RateLimited& c) {
            return fmt::format("rate limited: retry after {}s", c.retry_after_secs);
          },
          [](const Conflict& c) {
            return fmt::format("conflicts with existing row: {}", c.message);
          },
          [](const AccordDimensionRequiresAccordHolder& c) {
            return fmt::format(
                "accord:* dimensions require identity_type=accord_holder (got dimension={}, "
                "attesting identity_type={})",
                debug_quoted(c.dimension), debug_quoted(c.attesting_identity_type));
          },
          [](const DimensionRejected& c) {
            return fmt::format("dimension rejected by admission policy: {} (dimension={})",
                               c.reason, debug_quoted(c.dimension));
          },
          [](const ReservedPrefixEmitterMismatch& c) {
            return fmt::format(
                "reserved-prefix emitter mismatch: dimension {} requires identity_type \u2208 {} "
                "but got identity_type={}",
                debug_quoted(c.dimension), debug_quoted_list(c.allowed_identity_types),
                debug_quoted(c.identity_type));
          },
          [](const EnvelopeSchemaViolation& c) {
            return fmt::format("envelope schema violation for dimension {} (axis={}): {} violation(s)",
                               debug_quoted(c.dimension), debug_quoted(c.axis), c.violation_count);
          },
          [](const AttestationEvidenceRequired& c) {
            return fmt::format(
                "accord_holder row requires non-null attestation_evidence (key_id={}): {}",
                debug_quoted(c.key_id), c.reason);
          },
          [](const HardwareTypeNotAccepted& c) {
            return fmt::format("accord_holder hardware_type {} not accepted by policy (accepted={})",
                               debug_quoted(c.hardware_type), debug_quoted_list(c.accepted));
          },
          [](const AttestationEvidenceIncomplete& c) {
            return fmt::format(
                "accord_holder attestation_evidence incomplete (hardware_type={}, missing={})",
                debug_quoted(c.hardware_type), debug_quoted_list(c.missing));
          },
          [](const AttestationEvidenceStale& c) {
            return fmt::format("accord_holder attestation_evidence stale (captured_at={}, max_age={}s)",
                               display_utc(c.captured_at), c.max_age_secs);
          },
          [](const PeerNotFound& c) {
            return fmt::format("peer record not found for key_id={}", c.key_id);
          },
          [](const HardRemoveWithActiveAttestations& c) {
            return fmt::format(
                "hard remove of peer with active attestations rejected \u2014 use soft remove or "
                "revoke the key first; key_id={}, attestation_count={}",
                c.key_id, c.attestation_count);
          },
          [](const TrustBelowThreshold& c) {
            return trust_below_threshold(c.score, c.key_id, c.threshold);
          },
          [](const CohortScopeNotInClosedSet& c) {
            return fmt::format(
                "cohort_scope {} is not in the closed set {{self, family, community, affiliations, "
                "species, biosphere, federation}}",
                debug_quoted(c.cohort_scope));
          },
          [](const ObservedRegionNotInClosedSet& c) {
            return fmt::format("observed_region {} is not in the closed set {{us, eu, apac}}",
                               debug_quoted(c.region));
          },
          [](const RevocationRollback& c) {
            return fmt::format(
                "anti-rollback: revocation for {} signed_timestamp {} is not strictly later than "
                "existing {}",
                debug_quoted(c.revoked_id), display_utc(c.submitted_signed_timestamp),
                display_utc(c.stored_signed_timestamp));
          },
          [](const DeviceClassNotInClosedSet& c) {
            return fmt::format(
                "device_class {} is not in the closed set {{phone, laptop, server, embedded, agent, "
                "service}}",
                debug_quoted(c.device_class));
          },
          [](const ConsensusProtocolUnparseable& c) {
            return fmt::format(
                "consensus_protocol {} does not parse into a canonical shape (founder_only / "
                "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)",
                debug_quoted(c.protocol));
          },
          [](const WriteScopeRefused& c) {
            return fmt::format("write-path cohort_scope refused: {}", c.reason.message());
          },
          [](const ClockSkew& c) {
            return fmt::format(
                "clock-skew violation: asserted_at {} is more than 5 minutes past now {} "
                "(\u00a70.7)",
                c.asserted_at, c.now);
          },
          [](const PaymentProcessorIdentifier& c) {
            return fmt::format(
                "operational envelope carries a payment-processor identifier (matched prefix {}); "
                "billing data MUST NOT federate",
                debug_quoted(c.matched_prefix));
          },
          [](const OperationalAuthorityNotEstablished& c) {
            return fmt::format("operational-data authority not established: {}", c.reason);
          },
          [](const PartnerRecordRevisionRollback& c) {
            return fmt::format(
                "partner_record revision rollback for license_id {}: submitted revision {} does "
                "not exceed existing {}",
                debug_quoted(c.license_id), c.submitted_revision, c.stored_revision);
          },
          [](const PartnerRecordSetNotSorted& c) {
            return fmt::format("partner_record set-semantics array not sorted: {}", c.message);
          },
          [](const Backend& c) { return fmt::format("backend: {}", c.message); },
      },
      value());
}

std::string_view FederationError::kind() const noexcept {
  static constexpr std::string_view kinds[] = {
      "federation_invalid_argument",
      "federation_signature_invalid",
      "federation_rate_limited",
      "federation_conflict",
      "federation_accord_dimension_requires_accord_holder",
      "federation_dimension_rejected",
      "federation_reserved_prefix_emitter_mismatch",
      "federation_envelope_schema_violation",
      "federation_accord_holder_requires_attestation_evidence",
      "federation_hardware_type_not_accepted",
      "federation_attestation_evidence_incomplete",
      "federation_attestation_evidence_stale",
      "federation_peer_not_found",
      "federation_hard_remove_with_active_attestations",
      "federation_trust_below_threshold",
      "federation_cohort_scope_rejected",
      "federation_region_rejected",
      "federation_revocation_rollback",
      "federation_device_class_rejected",
      "federation_consensus_protocol_malformed",
      "federation_write_scope_refused",
      "federation_clock_skew_violation",
      "federation_payment_processor_identifier",
      "federation_operational_authority",
      "federation_partner_record_rollback",
      "federation_set_semantics_unsorted",
      "federation_backend",
  };
  static_assert(std::size(kinds) == std::variant_size_v<Variant>);
  return kinds[index()];
}

// ---------------------------------------------------------------------------

std::string BlobStorageError::message() const {
  return std::visit(
      Overloaded{
          [](const HashMismatch& c) {
            return fmt::format("blob hash mismatch: expected sha256={}, computed={}",
                               c.expected_sha256_hex, c.computed_sha256_hex);
          },
          [](const InlineTooLarge& c) {
            return fmt::format(
                "inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for "
                "larger payloads",
                c.size, c.cap);
          },
          [](const InvalidArgument& c) { return fmt::format("invalid argument: {}", c.message); },
          [](const AttestationEmissionFailed& c) {
            return fmt::format("attestation emission failed: {}", c.message);
          },
          [](const TrustBelowThreshold& c) {
            return trust_below_threshold(c.score, c.key_id, c.threshold);
          },
          [](const KnownBadHash& c) {
            return fmt::format("hash matched known-bad database HashDatabaseId({}) (score {} >= threshold {})",
                               debug_quoted(c.database.id), display_decimal(c.score),
                               display_decimal(c.threshold));
          },
          [](const RangeNotSatisfiable& c) {
            return fmt::format("range start {} not satisfiable for blob of size {}", c.start,
                               c.blob_size);
          },
          [](const ExternalChunkInRange& c) {
            return fmt::format(
                "range spans an External chunk (sha256={}); daskor cannot dereference it \u2014 "
                "fetch the chunk from its external ref directly",
                c.chunk_sha256_hex);
          },
          [](const NoKeyGrant& c) {
            return fmt::format("viewer {} holds no key_grant for blob {}", c.viewer_key_id,
                               c.blob_sha256_hex);
          },
          [](const NotHeld& c) {
            return fmt::format("blob {} is not held by this substrate", c.blob_sha256_hex);
          },
          [](const Backend& c) { return fmt::format("backend: {}", c.message); },
      },
      value());
}

std::string_view BlobStorageError::kind() const noexcept {
  static constexpr std::string_view kinds[] = {
      "blob_hash_mismatch",
      "blob_inline_size_exceeded",
      "blob_invalid_argument",
      "blob_attestation_emission_failed",
      "blob_trust_below_threshold",
      "blob_hash_matched_known_bad",
      "blob_range_not_satisfiable",
      "blob_range_spans_external_chunk",
      "blob_not_granted",
      "blob_not_held",
      "blob_backend",
  };
  static_assert(std::size(kinds) == std::variant_size_v<Variant>);
  return kinds[index()];
}

// ---------------------------------------------------------------------------

std::string TrustScoringError::message() const {
  return std::visit(
      Overloaded{
          [](const KeyNotFound& c) { return fmt::format("key_id not found: {}", c.key_id); },
          [](const Backend& c) { return fmt::format("backend: {}", c.message); },
      },
      value());
}

std::string TrustScoringError::passed_on() const {
  return fmt::format("trust_scoring: {}", message());
}

}  // namespace daskor
