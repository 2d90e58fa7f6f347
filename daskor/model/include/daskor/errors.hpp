// The engine's error values. Each renders a fixed text per variant through
// message() (wrapped errors nest their own text) and, where the host labels
// failures, names its class through a snake_case kind():
//
//   EngineError e = EngineError::Store{StoreError::Migration{"boom"}};
//   e.message();  // "store: migration: boom"
//   e.kind();     // "store_migration"
//
// Every type is a plain value over a std::variant of its cases; build one from
// the case struct and test it with is<Case>() / get_if<Case>().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/export.hpp"
#include "common/error_cases.hpp"
#include "common/time.hpp"
#include "daskor/trace/schema_error.hpp"

namespace daskor {

namespace detail {

// The variant holder the error types share.
using common::ErrorCases;

}  // namespace detail

// ---------------------------------------------------------------------------
// Why a cohort-scope rule refused a caller or writer.
class ScopeRefusalReason {
 public:
  enum class Kind : std::uint8_t {
    WrongIdentity,
    NoFamilyMembership,
    NoCommunityMembership,
    BoundaryAuthFailed,
    UnauthenticatedSuppressedCohort,
    InvalidCohortScope,  // carries the refused label
  };

  // Every kind but InvalidCohortScope (which needs its label).
  ScopeRefusalReason(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a kind
  static ScopeRefusalReason invalid_cohort_scope(std::string label) {
    ScopeRefusalReason r(Kind::InvalidCohortScope);
    r.label_ = std::move(label);
    return r;
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& label() const noexcept { return label_; }

  std::string message() const;
  // The fixed code of logs, counters and error details ("scope_wrong_identity").
  std::string_view code() const noexcept;
  // The variant name; InvalidCohortScope("label").
  std::string debug() const;

  friend bool operator==(const ScopeRefusalReason&, const ScopeRefusalReason&) = default;

 private:
  Kind kind_;
  std::string label_;
};

// ---------------------------------------------------------------------------
// Trace signature verification.
struct VerifyErrorCases {
  struct SignatureMismatch {};
  struct Canonicalization { std::string message; };
  struct UnknownKey { std::string key_id; };
  struct InvalidSignature { std::string message; };
  struct Internal { std::string message; };
  struct UnsupportedSchemaVersion { std::string version; };
};

class VerifyError
    : public VerifyErrorCases,
      public detail::ErrorCases<VerifyErrorCases::SignatureMismatch,
                                VerifyErrorCases::Canonicalization, VerifyErrorCases::UnknownKey,
                                VerifyErrorCases::InvalidSignature, VerifyErrorCases::Internal,
                                VerifyErrorCases::UnsupportedSchemaVersion> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  std::string_view kind() const noexcept;  // "verify_signature_mismatch" ...
};

// ---------------------------------------------------------------------------
// The configured scrubber.
struct ScrubErrorCases {
  struct External { std::string message; };  // the host's scrubber raised
  struct Internal { std::string message; };
};

class ScrubError
    : public ScrubErrorCases,
      public detail::ErrorCases<ScrubErrorCases::External, ScrubErrorCases::Internal> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  std::string_view kind() const noexcept;  // "scrub_external" / "scrub_internal"
};

// ---------------------------------------------------------------------------
// Storage under the ingest road.
struct StoreErrorCases {
  struct Schema { trace::SchemaError error; };
  struct NotImplemented { std::string operation; };
  struct Backend { std::string message; };
  struct Migration {
    std::string message;
    std::optional<std::string> sqlstate;  // the failing statement's SQLSTATE, when the server sent one
  };
};

class StoreError
    : public StoreErrorCases,
      public detail::ErrorCases<StoreErrorCases::Schema, StoreErrorCases::NotImplemented,
                                StoreErrorCases::Backend, StoreErrorCases::Migration> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The schema kind when it wraps a SchemaError, else "store_not_implemented",
  // "store_backend", "store_migration".
  std::string_view kind() const noexcept;
};

// ---------------------------------------------------------------------------
// Storage of derived records (detection events, calibration bundles).
struct BackendErrorCases {
  struct InvalidArgument { std::string message; };
  struct Conflict { std::string message; };
  struct CalibrationVersionNotFound { std::int32_t version = 0; };
  struct Backend { std::string message; };
  struct NotImplemented { std::string operation; };
};

class VISTREL_EXPORT BackendError
    : public BackendErrorCases,
      public detail::ErrorCases<BackendErrorCases::InvalidArgument, BackendErrorCases::Conflict,
                                BackendErrorCases::CalibrationVersionNotFound,
                                BackendErrorCases::Backend, BackendErrorCases::NotImplemented> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// The ingest and pipeline road.
struct EngineErrorCases {
  struct Schema { trace::SchemaError error; };
  struct Verify { VerifyError error; };
  struct Scrub { ScrubError error; };
  struct Store { StoreError error; };
  struct Sign { std::string message; };
  struct Scope { ScopeRefusalReason reason; };
  struct PipelineInvariant {
    std::string name;  // a fixed invariant name; also the kind
    std::string message;
  };
};

class EngineError
    : public EngineErrorCases,
      public detail::ErrorCases<EngineErrorCases::Schema, EngineErrorCases::Verify,
                                EngineErrorCases::Scrub, EngineErrorCases::Store,
                                EngineErrorCases::Sign, EngineErrorCases::Scope,
                                EngineErrorCases::PipelineInvariant> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The failure class without its variable parts (valid while *this lives).
  std::string_view kind() const noexcept;
  // The one variable fact a caller can act on: the schema detail, the scope
  // code or the invariant's message; none for the other cases.
  std::optional<std::string> detail() const;
};

// The kind and the detail string of a trace-schema error.
std::string_view schema_kind(const trace::SchemaError& e) noexcept;
std::string schema_detail(const trace::SchemaError& e);

// ---------------------------------------------------------------------------
// Directory admission, operational checks and directory writes.
struct FederationErrorCases {
  struct InvalidArgument { std::string message; };
  struct ScrubSignatureInvalid { std::string message; };
  struct RateLimited { std::uint64_t retry_after_secs = 0; };
  struct Conflict { std::string message; };
  struct AccordDimensionRequiresAccordHolder {
    std::string dimension;
    std::string attesting_identity_type;
  };
  struct DimensionRejected {
    std::string reason;  // a fixed text
    std::string dimension;
  };
  struct ReservedPrefixEmitterMismatch {
    std::string dimension;
    std::vector<std::string> allowed_identity_types;
    std::string identity_type;
  };
  struct EnvelopeSchemaViolation {
    std::string dimension;
    std::string axis;
    std::uint64_t violation_count = 0;
  };
  struct AttestationEvidenceRequired {
    std::string key_id;
    std::string reason;
  };
  struct HardwareTypeNotAccepted {
    std::string hardware_type;
    std::vector<std::string> accepted;
  };
  struct AttestationEvidenceIncomplete {
    std::string hardware_type;
    std::vector<std::string> missing;
  };
  struct AttestationEvidenceStale {
    common::UtcTime captured_at;
    std::uint64_t max_age_secs = 0;
  };
  struct PeerNotFound { std::string key_id; };
  struct HardRemoveWithActiveAttestations {
    std::string key_id;
    std::uint64_t attestation_count = 0;
  };
  struct TrustBelowThreshold {
    double score = 0;
    std::string key_id;
    double threshold = 0;
  };
  struct CohortScopeNotInClosedSet { std::string cohort_scope; };
  struct ObservedRegionNotInClosedSet { std::string region; };
  struct RevocationRollback {
    std::string revoked_id;
    common::UtcTime submitted_signed_timestamp;
    common::UtcTime stored_signed_timestamp;
  };
  struct DeviceClassNotInClosedSet { std::string device_class; };
  struct ConsensusProtocolUnparseable { std::string protocol; };
  struct WriteScopeRefused { ScopeRefusalReason reason; };
  struct ClockSkew {
    std::string asserted_at;
    std::string now;
  };
  struct PaymentProcessorIdentifier { std::string matched_prefix; };
  struct OperationalAuthorityNotEstablished { std::string reason; };
  struct PartnerRecordRevisionRollback {
    std::string license_id;
    std::uint64_t submitted_revision = 0;
    std::uint64_t stored_revision = 0;
  };
  struct PartnerRecordSetNotSorted { std::string message; };
  struct Backend { std::string message; };
};

class VISTREL_EXPORT FederationError
    : public FederationErrorCases,
      public detail::ErrorCases<
          FederationErrorCases::InvalidArgument, FederationErrorCases::ScrubSignatureInvalid,
          FederationErrorCases::RateLimited, FederationErrorCases::Conflict,
          FederationErrorCases::AccordDimensionRequiresAccordHolder,
          FederationErrorCases::DimensionRejected,
          FederationErrorCases::ReservedPrefixEmitterMismatch,
          FederationErrorCases::EnvelopeSchemaViolation,
          FederationErrorCases::AttestationEvidenceRequired,
          FederationErrorCases::HardwareTypeNotAccepted,
          FederationErrorCases::AttestationEvidenceIncomplete,
          FederationErrorCases::AttestationEvidenceStale, FederationErrorCases::PeerNotFound,
          FederationErrorCases::HardRemoveWithActiveAttestations,
          FederationErrorCases::TrustBelowThreshold,
          FederationErrorCases::CohortScopeNotInClosedSet,
          FederationErrorCases::ObservedRegionNotInClosedSet,
          FederationErrorCases::RevocationRollback,
          FederationErrorCases::DeviceClassNotInClosedSet,
          FederationErrorCases::ConsensusProtocolUnparseable,
          FederationErrorCases::WriteScopeRefused, FederationErrorCases::ClockSkew,
          FederationErrorCases::PaymentProcessorIdentifier,
          FederationErrorCases::OperationalAuthorityNotEstablished,
          FederationErrorCases::PartnerRecordRevisionRollback,
          FederationErrorCases::PartnerRecordSetNotSorted, FederationErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  std::string_view kind() const noexcept;  // "federation_invalid_argument" ...
};

// ---------------------------------------------------------------------------
// The content store.
struct HashDatabaseId {
  std::string id;
};

struct BlobStorageErrorCases {
  struct HashMismatch {
    std::string expected_sha256_hex;
    std::string computed_sha256_hex;
  };
  struct InlineTooLarge {
    std::uint64_t size = 0;
    std::uint64_t cap = 0;
  };
  struct InvalidArgument { std::string message; };
  struct AttestationEmissionFailed { std::string message; };
  struct TrustBelowThreshold {
    double score = 0;
    std::string key_id;
    double threshold = 0;
  };
  struct KnownBadHash {
    HashDatabaseId database;
    double score = 0;
    double threshold = 0;
  };
  struct RangeNotSatisfiable {
    std::uint64_t start = 0;
    std::uint64_t blob_size = 0;
  };
  struct ExternalChunkInRange { std::string chunk_sha256_hex; };
  struct NoKeyGrant {
    std::string viewer_key_id;
    std::string blob_sha256_hex;
  };
  struct NotHeld { std::string blob_sha256_hex; };
  struct Backend { std::string message; };
};

class VISTREL_EXPORT BlobStorageError
    : public BlobStorageErrorCases,
      public detail::ErrorCases<
          BlobStorageErrorCases::HashMismatch, BlobStorageErrorCases::InlineTooLarge,
          BlobStorageErrorCases::InvalidArgument, BlobStorageErrorCases::AttestationEmissionFailed,
          BlobStorageErrorCases::TrustBelowThreshold, BlobStorageErrorCases::KnownBadHash,
          BlobStorageErrorCases::RangeNotSatisfiable, BlobStorageErrorCases::ExternalChunkInRange,
          BlobStorageErrorCases::NoKeyGrant, BlobStorageErrorCases::NotHeld,
          BlobStorageErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  std::string_view kind() const noexcept;  // "blob_hash_mismatch" ...
};

// ---------------------------------------------------------------------------
// The installed trust-scoring gate.
struct TrustScoringErrorCases {
  struct KeyNotFound { std::string key_id; };
  struct Backend { std::string message; };
};

class TrustScoringError
    : public TrustScoringErrorCases,
      public detail::ErrorCases<TrustScoringErrorCases::KeyNotFound,
                                TrustScoringErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // "trust_scoring: {}", the form callers pass it on in.
  std::string passed_on() const;
};

}  // namespace daskor

// fmt::format("{}", error) writes error.message().
#define DASKOR_ERROR_FORMATTER(Type)                                          \
  template <>                                                                 \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {           \
    template <class Ctx>                                                      \
    auto format(const Type& e, Ctx& ctx) const {                              \
      return fmt::formatter<std::string_view>::format(e.message(), ctx);      \
    }                                                                         \
  };

DASKOR_ERROR_FORMATTER(daskor::ScopeRefusalReason)
DASKOR_ERROR_FORMATTER(daskor::VerifyError)
DASKOR_ERROR_FORMATTER(daskor::ScrubError)
DASKOR_ERROR_FORMATTER(daskor::StoreError)
DASKOR_ERROR_FORMATTER(daskor::BackendError)
DASKOR_ERROR_FORMATTER(daskor::EngineError)
DASKOR_ERROR_FORMATTER(daskor::FederationError)
DASKOR_ERROR_FORMATTER(daskor::BlobStorageError)
DASKOR_ERROR_FORMATTER(daskor::TrustScoringError)

#undef DASKOR_ERROR_FORMATTER
