// The engine's error values. Each is a common::ErrorCases holder: every case
// carries its fixed text (wrapped errors nest their own) and the snake_case
// kind the host labels failures with; display, kind and equality come from the
// cases.
//
//   EngineError e = EngineError::Store{StoreError::Migration{"boom"}};
//   e.message();  // "store: migration: boom"
//   e.kind();     // "store_migration"
//
// Build one from the case struct (or from an error one case wraps whole) and
// test it with is<Case>() / get_if<Case>().
//
// Values: each case owns what it carries (its texts, any error it wraps). Safe
// from any thread like any value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/time.hpp"
#include "daskor/trace/schema_error.hpp"

namespace daskor {

// ---------------------------------------------------------------------------
// Why a cohort-scope rule refused a caller or writer. The kind is the fixed
// code of logs, counters and error details ("scope_wrong_identity").
struct ScopeRefusalReasonCases {
  struct WrongIdentity {
    static constexpr std::string_view kind = "scope_wrong_identity";
    std::string message() const;
    std::string debug() const { return "WrongIdentity"; }
  };
  struct NoFamilyMembership {
    static constexpr std::string_view kind = "scope_no_family_membership";
    std::string message() const;
    std::string debug() const { return "NoFamilyMembership"; }
  };
  struct NoCommunityMembership {
    static constexpr std::string_view kind = "scope_no_community_membership";
    std::string message() const;
    std::string debug() const { return "NoCommunityMembership"; }
  };
  struct BoundaryAuthFailed {
    static constexpr std::string_view kind = "scope_boundary_auth_failed";
    std::string message() const;
    std::string debug() const { return "BoundaryAuthFailed"; }
  };
  struct UnauthenticatedSuppressedCohort {
    static constexpr std::string_view kind = "scope_unauthenticated_suppressed_cohort";
    std::string message() const;
    std::string debug() const { return "UnauthenticatedSuppressedCohort"; }
  };
  struct InvalidCohortScope {
    static constexpr std::string_view kind = "scope_invalid_cohort_scope";
    std::string label;  // the refused label
    std::string message() const;
    std::string debug() const;  // InvalidCohortScope("label")
  };
};

class ScopeRefusalReason
    : public ScopeRefusalReasonCases,
      public common::ErrorCases<
          ScopeRefusalReasonCases::WrongIdentity, ScopeRefusalReasonCases::NoFamilyMembership,
          ScopeRefusalReasonCases::NoCommunityMembership, ScopeRefusalReasonCases::BoundaryAuthFailed,
          ScopeRefusalReasonCases::UnauthenticatedSuppressedCohort, ScopeRefusalReasonCases::InvalidCohortScope> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The kind, under the name logs and counters use.
  std::string_view code() const noexcept { return kind(); }
  // The variant name; InvalidCohortScope("label").
  std::string debug() const;
};

// ---------------------------------------------------------------------------
// Trace signature verification.
struct VerifyErrorCases {
  struct SignatureMismatch {
    static constexpr std::string_view kind = "verify_signature_mismatch";
    std::string message() const;
  };
  struct Canonicalization {
    static constexpr std::string_view kind = "verify_canonicalization_internal";
    std::string detail;
    std::string message() const;
  };
  // The signing key is not in force: the directory does not hold it, or
  // holds it but its time is over, which the text then names (its code
  // stays this one: either way no row of the key can verify now).
  struct UnknownKey {
    static constexpr std::string_view kind = "verify_unknown_key";
    std::string key_id;
    std::optional<common::UtcTime> expired_at;  // held, and its valid_until has come
    std::optional<common::UtcTime> revoked_at;  // held, and a revocation of it has taken effect
    // "unknown signing key id: {}", "key {} has expired (valid_until {})",
    // "key {} is revoked (effective_at {})"
    std::string message() const;
  };
  struct InvalidSignature {
    static constexpr std::string_view kind = "verify_invalid_signature";
    std::string detail;
    std::string message() const;
  };
  struct Internal {
    static constexpr std::string_view kind = "verify_internal";
    std::string detail;
    std::string message() const;
  };
  struct UnsupportedSchemaVersion {
    static constexpr std::string_view kind = "verify_unsupported_schema_version";
    std::string version;
    std::string message() const;
  };
  // The signing key's row is held, and its start (as its provenance gives
  // it) has not come yet.
  struct KeyNotYetValid {
    static constexpr std::string_view kind = "verify_key_not_yet_valid";
    std::string key_id;
    common::UtcTime valid_from;
    std::string message() const;  // "key {} is not yet valid (valid_from {})"
  };
  // The signing key's row is held, but nothing this directory trusts says
  // whose it is: no chain of registrations in force ties it to a trust
  // anchor (`why`, as directory::Binding::text words it: "a peer without a
  // trust grant gave it, and its registration roots at no steward a trust
  // anchor of this directory gave", "key s of its chain may not vouch for
  // it: ...").
  struct KeyNotRooted {
    static constexpr std::string_view kind = "verify_key_not_rooted";
    std::string key_id;
    std::string why;
    std::string message() const;  // "signing key {} speaks for no agent here: {why}"
  };
  // The trace names another agent than the one its signing key belongs to.
  struct AgentMismatch {
    static constexpr std::string_view kind = "verify_agent_mismatch";
    std::string key_id;
    std::string agent_id_hash;  // the trace's
    std::string message() const;
  };
};

class VerifyError : public VerifyErrorCases,
                    public common::ErrorCases<VerifyErrorCases::SignatureMismatch, VerifyErrorCases::Canonicalization,
                                              VerifyErrorCases::UnknownKey, VerifyErrorCases::InvalidSignature,
                                              VerifyErrorCases::Internal, VerifyErrorCases::UnsupportedSchemaVersion,
                                              VerifyErrorCases::AgentMismatch, VerifyErrorCases::KeyNotYetValid,
                                              VerifyErrorCases::KeyNotRooted> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// The configured scrubber.
struct ScrubErrorCases {
  // The host's scrubber raised.
  struct External {
    static constexpr std::string_view kind = "scrub_external";
    std::string detail;
    std::string message() const;
  };
  struct Internal {
    static constexpr std::string_view kind = "scrub_internal";
    std::string detail;
    std::string message() const;
  };
};

class ScrubError : public ScrubErrorCases,
                   public common::ErrorCases<ScrubErrorCases::External, ScrubErrorCases::Internal> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// Storage under the ingest road.
struct StoreErrorCases {
  struct Schema {
    std::string_view kind() const noexcept { return error.token(); }
    trace::SchemaError error;
    std::string message() const;
  };
  struct NotImplemented {
    static constexpr std::string_view kind = "store_not_implemented";
    std::string operation;
    std::string message() const;
  };
  struct Backend {
    static constexpr std::string_view kind = "store_backend";
    std::string detail;
    std::string message() const;
  };
  struct Migration {
    static constexpr std::string_view kind = "store_migration";
    std::string detail;
    std::optional<std::string> sqlstate;  // the failing statement's SQLSTATE, when the server sent one
    std::string message() const;
  };
};

class VISTREL_EXPORT StoreError : public StoreErrorCases,
                                  public common::ErrorCases<StoreErrorCases::Schema, StoreErrorCases::NotImplemented,
                                                            StoreErrorCases::Backend, StoreErrorCases::Migration> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// Storage of derived records (detection events, calibration bundles).
struct BackendErrorCases {
  struct InvalidArgument {
    static constexpr std::string_view kind = "InvalidArgument";
    std::string detail;
    std::string message() const;
  };
  struct Conflict {
    static constexpr std::string_view kind = "Conflict";
    std::string detail;
    std::string message() const;
  };
  struct CalibrationVersionNotFound {
    static constexpr std::string_view kind = "CalibrationVersionNotFound";
    std::int32_t version = 0;
    std::string message() const;
  };
  struct Backend {
    static constexpr std::string_view kind = "Backend";
    std::string detail;
    std::string message() const;
  };
  struct NotImplemented {
    static constexpr std::string_view kind = "NotImplemented";
    std::string operation;
    std::string message() const;
  };
};

class VISTREL_EXPORT BackendError
    : public BackendErrorCases,
      public common::ErrorCases<BackendErrorCases::InvalidArgument, BackendErrorCases::Conflict,
                                BackendErrorCases::CalibrationVersionNotFound, BackendErrorCases::Backend,
                                BackendErrorCases::NotImplemented> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// The ingest and pipeline road.
struct EngineErrorCases {
  struct Schema {
    std::string_view kind() const noexcept { return error.token(); }
    trace::SchemaError error;
    std::string message() const;
  };
  struct Verify {
    std::string_view kind() const noexcept { return error.kind(); }
    VerifyError error;
    std::string message() const;
  };
  struct Scrub {
    std::string_view kind() const noexcept { return error.kind(); }
    ScrubError error;
    std::string message() const;
  };
  struct Store {
    std::string_view kind() const noexcept { return error.kind(); }
    StoreError error;
    std::string message() const;
  };
  struct Sign {
    static constexpr std::string_view kind = "sign_keyring";
    std::string detail;
    std::string message() const;
  };
  struct Scope {
    static constexpr std::string_view kind = "write_scope_refused";
    ScopeRefusalReason reason;
    std::string message() const;
  };
  struct PipelineInvariant {
    // The invariant's name (valid while the error lives).
    std::string_view kind() const noexcept { return name; }
    std::string name;  // a fixed invariant name
    std::string detail;
    std::string message() const;
  };
};

class VISTREL_EXPORT EngineError
    : public EngineErrorCases,
      public common::ErrorCases<EngineErrorCases::Schema, EngineErrorCases::Verify, EngineErrorCases::Scrub,
                                EngineErrorCases::Store, EngineErrorCases::Sign, EngineErrorCases::Scope,
                                EngineErrorCases::PipelineInvariant> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The one variable fact a caller can act on: the schema detail, the scope
  // code or the invariant's message; none for the other cases.
  std::optional<std::string> detail() const;
};

// ---------------------------------------------------------------------------
// Directory admission, operational checks and directory writes.
struct FederationErrorCases {
  struct InvalidArgument {
    static constexpr std::string_view kind = "federation_invalid_argument";
    std::string detail;
    std::string message() const;
  };
  struct ScrubSignatureInvalid {
    static constexpr std::string_view kind = "federation_signature_invalid";
    std::string detail;
    std::string message() const;
  };
  struct RateLimited {
    static constexpr std::string_view kind = "federation_rate_limited";
    std::uint64_t retry_after_secs = 0;
    std::string message() const;
  };
  struct Conflict {
    static constexpr std::string_view kind = "federation_conflict";
    std::string detail;
    std::string message() const;
  };
  struct AccordDimensionRequiresAccordHolder {
    static constexpr std::string_view kind = "federation_accord_dimension_requires_accord_holder";
    std::string dimension;
    std::string attesting_identity_type;
    std::string message() const;
  };
  struct DimensionRejected {
    static constexpr std::string_view kind = "federation_dimension_rejected";
    std::string reason;  // a fixed text
    std::string dimension;
    std::string message() const;
  };
  struct ReservedPrefixEmitterMismatch {
    static constexpr std::string_view kind = "federation_reserved_prefix_emitter_mismatch";
    std::string dimension;
    std::vector<std::string> allowed_identity_types;
    std::string identity_type;
    std::string message() const;
  };
  struct EnvelopeSchemaViolation {
    static constexpr std::string_view kind = "federation_envelope_schema_violation";
    std::string dimension;
    std::string axis;
    std::uint64_t violation_count = 0;
    std::string message() const;
  };
  struct AttestationEvidenceRequired {
    static constexpr std::string_view kind = "federation_accord_holder_requires_attestation_evidence";
    std::string key_id;
    std::string reason;
    std::string message() const;
  };
  struct HardwareTypeNotAccepted {
    static constexpr std::string_view kind = "federation_hardware_type_not_accepted";
    std::string hardware_type;
    std::vector<std::string> accepted;
    std::string message() const;
  };
  struct AttestationEvidenceIncomplete {
    static constexpr std::string_view kind = "federation_attestation_evidence_incomplete";
    std::string hardware_type;
    std::vector<std::string> missing;
    std::string message() const;
  };
  struct AttestationEvidenceStale {
    static constexpr std::string_view kind = "federation_attestation_evidence_stale";
    common::UtcTime captured_at;
    std::uint64_t max_age_secs = 0;
    std::string message() const;
  };
  struct PeerNotFound {
    static constexpr std::string_view kind = "federation_peer_not_found";
    std::string key_id;
    std::string message() const;
  };
  struct HardRemoveWithActiveAttestations {
    static constexpr std::string_view kind = "federation_hard_remove_with_active_attestations";
    std::string key_id;
    std::uint64_t attestation_count = 0;
    std::string message() const;
  };
  struct TrustBelowThreshold {
    static constexpr std::string_view kind = "federation_trust_below_threshold";
    double score = 0;
    std::string key_id;
    double threshold = 0;
    std::string message() const;
  };
  struct CohortScopeNotInClosedSet {
    static constexpr std::string_view kind = "federation_cohort_scope_rejected";
    std::string cohort_scope;
    std::string message() const;
  };
  struct ObservedRegionNotInClosedSet {
    static constexpr std::string_view kind = "federation_region_rejected";
    std::string region;
    std::string message() const;
  };
  struct RevocationRollback {
    static constexpr std::string_view kind = "federation_revocation_rollback";
    std::string revoked_id;
    common::UtcTime submitted_signed_timestamp;
    common::UtcTime stored_signed_timestamp;
    std::string message() const;
  };
  struct DeviceClassNotInClosedSet {
    static constexpr std::string_view kind = "federation_device_class_rejected";
    std::string device_class;
    std::string message() const;
  };
  struct ConsensusProtocolUnparseable {
    static constexpr std::string_view kind = "federation_consensus_protocol_malformed";
    std::string protocol;
    std::string message() const;
  };
  struct WriteScopeRefused {
    static constexpr std::string_view kind = "federation_write_scope_refused";
    ScopeRefusalReason reason;
    std::string message() const;
  };
  struct ClockSkew {
    static constexpr std::string_view kind = "federation_clock_skew_violation";
    std::string asserted_at;
    std::string now;
    std::string message() const;
  };
  struct PaymentProcessorIdentifier {
    static constexpr std::string_view kind = "federation_payment_processor_identifier";
    std::string matched_prefix;
    std::string message() const;
  };
  struct OperationalAuthorityNotEstablished {
    static constexpr std::string_view kind = "federation_operational_authority";
    std::string reason;
    std::string message() const;
  };
  struct PartnerRecordRevisionRollback {
    static constexpr std::string_view kind = "federation_partner_record_rollback";
    std::string license_id;
    std::uint64_t submitted_revision = 0;
    std::uint64_t stored_revision = 0;
    std::string message() const;
  };
  struct PartnerRecordSetNotSorted {
    static constexpr std::string_view kind = "federation_set_semantics_unsorted";
    std::string detail;
    std::string message() const;
  };
  // A text of a record that its readers could not read back, or that one
  // backend would store and the other refuse (daskor/rules/text_bounds.hpp):
  // "key_id is 10000 bytes, above the 1024 bytes an identifier may hold".
  struct TextRefused {
    static constexpr std::string_view kind = "federation_text_refused";
    std::string detail;
    std::string message() const { return detail; }
  };
  struct Backend {
    static constexpr std::string_view kind = "federation_backend";
    std::string detail;
    std::string message() const;
  };
};

class VISTREL_EXPORT FederationError
    : public FederationErrorCases,
      public common::ErrorCases<
          FederationErrorCases::InvalidArgument, FederationErrorCases::ScrubSignatureInvalid,
          FederationErrorCases::RateLimited, FederationErrorCases::Conflict,
          FederationErrorCases::AccordDimensionRequiresAccordHolder, FederationErrorCases::DimensionRejected,
          FederationErrorCases::ReservedPrefixEmitterMismatch, FederationErrorCases::EnvelopeSchemaViolation,
          FederationErrorCases::AttestationEvidenceRequired, FederationErrorCases::HardwareTypeNotAccepted,
          FederationErrorCases::AttestationEvidenceIncomplete, FederationErrorCases::AttestationEvidenceStale,
          FederationErrorCases::PeerNotFound, FederationErrorCases::HardRemoveWithActiveAttestations,
          FederationErrorCases::TrustBelowThreshold, FederationErrorCases::CohortScopeNotInClosedSet,
          FederationErrorCases::ObservedRegionNotInClosedSet, FederationErrorCases::RevocationRollback,
          FederationErrorCases::DeviceClassNotInClosedSet, FederationErrorCases::ConsensusProtocolUnparseable,
          FederationErrorCases::WriteScopeRefused, FederationErrorCases::ClockSkew,
          FederationErrorCases::PaymentProcessorIdentifier, FederationErrorCases::OperationalAuthorityNotEstablished,
          FederationErrorCases::PartnerRecordRevisionRollback, FederationErrorCases::PartnerRecordSetNotSorted,
          FederationErrorCases::TextRefused, FederationErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// The content store.
struct HashDatabaseId {
  std::string id;
};

struct BlobStorageErrorCases {
  struct HashMismatch {
    static constexpr std::string_view kind = "blob_hash_mismatch";
    std::string expected_sha256_hex;
    std::string computed_sha256_hex;
    std::string message() const;
  };
  struct InlineTooLarge {
    static constexpr std::string_view kind = "blob_inline_size_exceeded";
    std::uint64_t size = 0;
    std::uint64_t cap = 0;
    std::string message() const;
  };
  struct InvalidArgument {
    static constexpr std::string_view kind = "blob_invalid_argument";
    std::string detail;
    std::string message() const;
  };
  struct AttestationEmissionFailed {
    static constexpr std::string_view kind = "blob_attestation_emission_failed";
    std::string detail;
    std::string message() const;
  };
  struct TrustBelowThreshold {
    static constexpr std::string_view kind = "blob_trust_below_threshold";
    double score = 0;
    std::string key_id;
    double threshold = 0;
    std::string message() const;
  };
  struct KnownBadHash {
    static constexpr std::string_view kind = "blob_hash_matched_known_bad";
    HashDatabaseId database;
    double score = 0;
    double threshold = 0;
    std::string message() const;
  };
  struct RangeNotSatisfiable {
    static constexpr std::string_view kind = "blob_range_not_satisfiable";
    std::uint64_t start = 0;
    std::uint64_t blob_size = 0;
    std::string message() const;
  };
  struct ExternalChunkInRange {
    static constexpr std::string_view kind = "blob_range_spans_external_chunk";
    std::string chunk_sha256_hex;
    std::string message() const;
  };
  struct NoKeyGrant {
    static constexpr std::string_view kind = "blob_not_granted";
    std::string viewer_key_id;
    std::string blob_sha256_hex;
    std::string message() const;
  };
  struct NotHeld {
    static constexpr std::string_view kind = "blob_not_held";
    std::string blob_sha256_hex;
    std::string message() const;
  };
  struct Backend {
    static constexpr std::string_view kind = "blob_backend";
    std::string detail;
    std::string message() const;
  };
};

class VISTREL_EXPORT BlobStorageError
    : public BlobStorageErrorCases,
      public common::ErrorCases<
          BlobStorageErrorCases::HashMismatch, BlobStorageErrorCases::InlineTooLarge,
          BlobStorageErrorCases::InvalidArgument, BlobStorageErrorCases::AttestationEmissionFailed,
          BlobStorageErrorCases::TrustBelowThreshold, BlobStorageErrorCases::KnownBadHash,
          BlobStorageErrorCases::RangeNotSatisfiable, BlobStorageErrorCases::ExternalChunkInRange,
          BlobStorageErrorCases::NoKeyGrant, BlobStorageErrorCases::NotHeld, BlobStorageErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// The installed trust-scoring gate.
struct TrustScoringErrorCases {
  struct KeyNotFound {
    static constexpr std::string_view kind = "KeyNotFound";
    std::string key_id;
    std::string message() const;
  };
  struct Backend {
    static constexpr std::string_view kind = "Backend";
    std::string detail;
    std::string message() const;
  };
};

class TrustScoringError
    : public TrustScoringErrorCases,
      public common::ErrorCases<TrustScoringErrorCases::KeyNotFound, TrustScoringErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // "trust_scoring: {}", the form callers pass it on in.
  std::string passed_on() const;
};

}  // namespace daskor
