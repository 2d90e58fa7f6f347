/*
 * Checks the texts that error types give to people and to programs: message() for a readable line,
 * kind() or code() for a short identifier, and in EngineError an optional detail. Tables pair an
 * error with its expected strings, and the tests walk them with a scoped trace that helps find the
 * failing row. For the federation and blob errors the tables also follow the variant's declaration
 * order and are compared with its size, so an alternative without a row makes the test fail.
 * Wrapping is covered too: an outer error puts its own prefix before the inner text.
 */
#include "daskor/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace daskor {
namespace errors_test {

using trace::SchemaError;

// Builds a timestamp from seconds and nanoseconds; leaving the second argument out gives a whole
// second, which the federation texts print without a fraction.
common::UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

// ---------------------------------------------------------------------------
// EngineError: nested texts, kinds and details.

struct EngineCase {
  // Shown in the failure trace; kind would not do for this, as two of the rows share
  // schema_missing_field.
  const char* label;
  EngineError error;
  std::string message;
  std::string kind;
  // No value means that detail() returns none, which is different from an empty string.
  std::optional<std::string> detail;
};

// The first two rows show how texts stack: "store: " before "schema: " before the schema text. The
// kind comes from the innermost schema error, so both routes give schema_missing_field, but the
// detail appears only when Schema is wrapped directly.
std::vector<EngineCase> engine_cases() {
  using E = EngineError;
  // Details are compact where the message is a sentence: the range row gives
  // got=5000000000,max=4294967295, where the first number is beyond 32 bits. Verify, scrub, store
  // and sign rows carry no detail. Scope uses one kind for the refusal and puts the reason's code
  // in the detail, and an invariant gives its name as kind and its text as detail.
  return {
      {"store schema missing field", E::Store{StoreError::Schema{SchemaError::MissingRequiredField{"trace_id"}}},
       "store: schema: missing required field: trace_id", "schema_missing_field", std::nullopt},
      {"schema missing field", E::Schema{SchemaError::MissingRequiredField{"trace_id"}},
       "schema: missing required field: trace_id", "schema_missing_field", "trace_id"},
      {"schema malformed", E::Schema{SchemaError::MalformedJson{"EOF at line 1 column 2"}},
       "schema: malformed JSON: EOF at line 1 column 2", "schema_malformed_json", "EOF at line 1 column 2"},
      {"schema level", E::Schema{SchemaError::UnknownTraceLevel{"verbose"}}, "schema: unknown trace_level: verbose",
       "schema_unknown_trace_level", "verbose"},
      {"schema wrong type", E::Schema{SchemaError::WrongTypeInComponentData{"tokens", "integer", "string"}},
       "schema: field tokens has wrong type in component data: expected integer, got string",
       "schema_field_type_mismatch", "tokens:expected=integer,got=string"},
      {"schema negative", E::Schema{SchemaError::NegativeAttemptIndex{-3}},
       "schema: attempt_index must be non-negative, got -3", "schema_negative_attempt_index", "-3"},
      {"schema deep", E::Schema{SchemaError::ComponentDataTooDeep{32}},
       "schema: component data blob exceeds max depth (32)", "schema_data_too_deep", "32"},
      {"schema range", E::Schema{SchemaError::AttemptIndexOutOfRange{5000000000, 4294967295u}},
       "schema: attempt_index out of range: got 5000000000, max 4294967295", "schema_attempt_index_out_of_range",
       "got=5000000000,max=4294967295"},
      {"verify mismatch", E::Verify{VerifyError::SignatureMismatch{}}, "verify: signature mismatch",
       "verify_signature_mismatch", std::nullopt},
      {"verify canonical", E::Verify{VerifyError::Canonicalization{"jcs"}},
       "verify: canonicalization byte-equivalence violated: jcs", "verify_canonicalization_internal", std::nullopt},
      {"verify unknown key", E::Verify{VerifyError::UnknownKey{"k1"}}, "verify: unknown signing key id: k1",
       "verify_unknown_key", std::nullopt},
      {"verify encoding", E::Verify{VerifyError::InvalidSignature{"bad b64"}},
       "verify: invalid signature encoding: bad b64", "verify_invalid_signature", std::nullopt},
      {"verify internal", E::Verify{VerifyError::Internal{"x"}}, "verify: internal: x", "verify_internal",
       std::nullopt},
      {"verify version", E::Verify{VerifyError::UnsupportedSchemaVersion{"9.9"}},
       "verify: unsupported schema version for verify dispatch: 9.9", "verify_unsupported_schema_version",
       std::nullopt},
      {"verify agent", E::Verify{VerifyError::AgentMismatch{"key-b", "agent-a"}},
       "verify: signing key key-b does not belong to agent agent-a", "verify_agent_mismatch", std::nullopt},
      {"verify not yet valid",
       E::Verify{VerifyError::KeyNotYetValid{"key-c", common::UtcTime::from_unix_seconds(1'767'225'600)}},
       "verify: key key-c is not yet valid (valid_from 2026-01-01T00:00:00Z)", "verify_key_not_yet_valid",
       std::nullopt},
      {"scrub external", E::Scrub{ScrubError::External{"KeyError"}}, "scrub: scrubber raised: KeyError",
       "scrub_external", std::nullopt},
      {"scrub internal", E::Scrub{ScrubError::Internal{"json"}}, "scrub: internal: json", "scrub_internal",
       std::nullopt},
      {"store not implemented", E::Store{StoreError::NotImplemented{"vacuum"}}, "store: not implemented: vacuum",
       "store_not_implemented", std::nullopt},
      {"store backend", E::Store{StoreError::Backend{"pool: timeout"}}, "store: backend: pool: timeout",
       "store_backend", std::nullopt},
      {"store migration", E::Store{StoreError::Migration{"V003"}}, "store: migration: V003", "store_migration",
       std::nullopt},
      {"sign", E::Sign{"tpm gone"}, "sign: tpm gone", "sign_keyring", std::nullopt},
      {"scope", E::Scope{ScopeRefusalReason::NoFamilyMembership{}},
       "scope: caller's identity is not a member of any family containing the emitter's identity",
       "write_scope_refused", "scope_no_family_membership"},
      {"invariant", E::PipelineInvariant{"extract", "x"}, "pipeline invariant extract: x", "extract", "x"},
  };
}

TEST(EngineErrorTest, RendersNestedTextsKindsAndDetails) {
  for (const auto& c : engine_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.message(), c.message);
    // Formatting through fmt has to print what message() returns, so formatted lines and returned
    // texts agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.detail(), c.detail);
  }
}

// Code that looks at kind() need not know whether a schema error came directly or through the
// store.
TEST(EngineErrorTest, StoreWrappingSchemaReportsTheSchemaKind) {
  const SchemaError schema = SchemaError::MissingRequiredField{"x"};
  const EngineError direct = EngineError::Schema{schema};
  const EngineError stored = EngineError::Store{StoreError::Schema{schema}};
  EXPECT_EQ(direct.kind(), stored.kind());
  // The delegation holds one level down as well: StoreError by itself reports the schema's kind,
  // without a store prefix.
  EXPECT_EQ(StoreError(StoreError::Schema{schema}).kind(), "schema_missing_field");
}

TEST(EngineErrorTest, CopiedInvariantKeepsItsNameAsKind) {
  // The kind of an invariant is a view of its own name.
  const EngineError e = EngineError::PipelineInvariant{std::string(40, 'n'), "m"};
  // Forty characters exceed the inline buffer of the common std::string implementations, so the
  // name lives on the heap, and the copy's kind() has to view the copy's own text.
  const EngineError copy = e;
  EXPECT_EQ(copy.kind(), std::string(40, 'n'));
}

// ---------------------------------------------------------------------------

TEST(ScopeRefusalReasonTest, MessagesCodesAndDebugForms) {
  // A reason has three forms: message for people, code for programs, and debug, which shows the
  // variant's name with its argument quoted.
  struct Row {
    ScopeRefusalReason reason;
    const char* message;
    const char* code;
    const char* debug;
  };
  // The label gal"axy holds a quote to separate the forms: message prints it bare, debug escapes
  // it. An empty label leaves the message ending after the colon and space, and debug shows empty
  // quotes. NoFamilyMembership is covered in engine_cases instead.
  const Row rows[] = {
      {ScopeRefusalReason::WrongIdentity{}, "caller identity does not match emitter identity for self-scoped row",
       "scope_wrong_identity", "WrongIdentity"},
      {ScopeRefusalReason::NoCommunityMembership{},
       "caller's identity is not a member of any community containing the emitter's identity",
       "scope_no_community_membership", "NoCommunityMembership"},
      {ScopeRefusalReason::BoundaryAuthFailed{}, "occurrence_key_id could not be resolved to an admission",
       "scope_boundary_auth_failed", "BoundaryAuthFailed"},
      {ScopeRefusalReason::UnauthenticatedSuppressedCohort{},
       "unauthenticated caller cannot read structurally-invisible cohort scopes",
       "scope_unauthenticated_suppressed_cohort", "UnauthenticatedSuppressedCohort"},
      {ScopeRefusalReason::InvalidCohortScope{"gal\"axy"},
       "cohort_scope label is not in the closed KVX vocabulary: gal\"axy", "scope_invalid_cohort_scope",
       "InvalidCohortScope(\"gal\\\"axy\")"},
      {ScopeRefusalReason::InvalidCohortScope{""}, "cohort_scope label is not in the closed KVX vocabulary: ",
       "scope_invalid_cohort_scope", "InvalidCohortScope(\"\")"},
  };
  for (const auto& row : rows) {
    // The trace names the code, which the two InvalidCohortScope rows share; the compared strings
    // tell them apart.
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.reason.message(), row.message);
    EXPECT_EQ(row.reason.code(), row.code);
    EXPECT_EQ(row.reason.debug(), row.debug);
  }
}

// ---------------------------------------------------------------------------

TEST(StorageErrorTest, BackendErrorTexts) {
  using B = BackendError;
  // The outer B(...) wraps the alternative in the error type, on which message() is called.
  EXPECT_EQ(B(B::InvalidArgument{"a"}).message(), "invalid argument: a");
  EXPECT_EQ(B(B::Conflict{"c"}).message(), "conflicts with existing row: c");
  // The version is signed, and a negative number is printed with its sign.
  EXPECT_EQ(B(B::CalibrationVersionNotFound{-7}).message(), "calibration version not found: -7");
  EXPECT_EQ(B(B::Backend{"b"}).message(), "backend: b");
  EXPECT_EQ(B(B::NotImplemented{"op"}).message(), "not implemented: op");
}

TEST(StorageErrorTest, TrustScoringErrorTexts) {
  using T = TrustScoringError;
  EXPECT_EQ(T(T::KeyNotFound{"k"}).message(), "key_id not found: k");
  // passed_on() puts "trust_scoring: " before the usual text, so the origin stays visible when
  // another layer reports the error.
  EXPECT_EQ(T(T::Backend{"down"}).passed_on(), "trust_scoring: backend: down");
}

// ---------------------------------------------------------------------------
// FederationError: one row per variant, in declaration order.

struct FederationCase {
  FederationError error;
  std::string message;
  std::string kind;
};

// The row order is part of the data: the test compares a row's position with the variant's index,
// so a new alternative needs its row at the matching place, not simply at the end.
std::vector<FederationCase> federation_cases() {
  using F = FederationError;
  // Quoted fields come out escaped and lists in brackets, as ["quote", "ek_cert"], or [] when
  // empty. Times held as UtcTime are printed with a space and UTC: 1735689600 seconds and
  // 500000000 nanoseconds give 2025-01-01 00:00:00.500 UTC, while ClockSkew takes ready-made
  // strings and prints them as given. TextRefused adds no prefix to its text. Some kinds differ
  // from the variant's name, as federation_signature_invalid does for ScrubSignatureInvalid, so a
  // kind cannot be derived from the name.
  return {
      {F::InvalidArgument{"x"}, "invalid argument: x", "federation_invalid_argument"},
      {F::ScrubSignatureInvalid{"bad"}, "scrub-signature verification failed: bad", "federation_signature_invalid"},
      {F::RateLimited{30}, "rate limited: retry after 30s", "federation_rate_limited"},
      {F::Conflict{"dup"}, "conflicts with existing row: dup", "federation_conflict"},
      {F::AccordDimensionRequiresAccordHolder{"accord:x", "agent"},
       "accord:* dimensions require identity_type=accord_holder (got dimension=\"accord:x\", "
       "attesting identity_type=\"agent\")",
       "federation_accord_dimension_requires_accord_holder"},
      {F::DimensionRejected{"blocked prefix", "kvx:y"},
       "dimension rejected by admission policy: blocked prefix (dimension=\"kvx:y\")", "federation_dimension_rejected"},
      {F::ReservedPrefixEmitterMismatch{"res:z", {"steward", "accord_holder"}, "agent"},
       "reserved-prefix emitter mismatch: dimension \"res:z\" requires identity_type \u2208 "
       "[\"steward\", \"accord_holder\"] but got identity_type=\"agent\"",
       "federation_reserved_prefix_emitter_mismatch"},
      {F::EnvelopeSchemaViolation{"d", "a", 3},
       "envelope schema violation for dimension \"d\" (axis=\"a\"): 3 violation(s)",
       "federation_envelope_schema_violation"},
      {F::AttestationEvidenceRequired{"k1", "malformed: missing field `nonce_captured_at`"},
       "accord_holder row requires non-null attestation_evidence (key_id=\"k1\"): malformed: "
       "missing field `nonce_captured_at`",
       "federation_accord_holder_requires_attestation_evidence"},
      {F::HardwareTypeNotAccepted{"SoftwareOnly", {}},
       "accord_holder hardware_type \"SoftwareOnly\" not accepted by policy (accepted=[])",
       "federation_hardware_type_not_accepted"},
      {F::AttestationEvidenceIncomplete{"TpmFirmware", {"quote", "ek_cert"}},
       "accord_holder attestation_evidence incomplete (hardware_type=\"TpmFirmware\", "
       "missing=[\"quote\", \"ek_cert\"])",
       "federation_attestation_evidence_incomplete"},
      {F::AttestationEvidenceStale{at(1735689600, 500000000), 86400},
       "accord_holder attestation_evidence stale (captured_at=2025-01-01 00:00:00.500 UTC, "
       "max_age=86400s)",
       "federation_attestation_evidence_stale"},
      {F::PeerNotFound{"k2"}, "peer record not found for key_id=k2", "federation_peer_not_found"},
      {F::HardRemoveWithActiveAttestations{"k3", 2},
       "hard remove of peer with active attestations rejected \u2014 use soft remove or revoke the "
       "key first; key_id=k3, attestation_count=2",
       "federation_hard_remove_with_active_attestations"},
      {F::TrustBelowThreshold{0.25, "k", 0.5}, "trust score 0.25 for key_id=k is below threshold 0.5",
       "federation_trust_below_threshold"},
      {F::CohortScopeNotInClosedSet{"galaxy"},
       "cohort_scope \"galaxy\" is not in the closed set {self, family, community, affiliations, "
       "species, biosphere, federation}",
       "federation_cohort_scope_rejected"},
      {F::ObservedRegionNotInClosedSet{"mars"}, "observed_region \"mars\" is not in the closed set {us, eu, apac}",
       "federation_region_rejected"},
      {F::RevocationRollback{"rev-1", at(1735689600), at(1735689601, 123456000)},
       "anti-rollback: revocation for \"rev-1\" signed_timestamp 2025-01-01 00:00:00 UTC is not "
       "strictly later than existing 2025-01-01 00:00:01.123456 UTC",
       "federation_revocation_rollback"},
      {F::DeviceClassNotInClosedSet{"toaster"},
       "device_class \"toaster\" is not in the closed set {phone, laptop, server, embedded, agent, "
       "service}",
       "federation_device_class_rejected"},
      {F::ConsensusProtocolUnparseable{"quorum:5/3"},
       "consensus_protocol \"quorum:5/3\" does not parse into a canonical shape (founder_only / "
       "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)",
       "federation_consensus_protocol_malformed"},
      {F::WriteScopeRefused{ScopeRefusalReason::WrongIdentity{}},
       "write-path cohort_scope refused: caller identity does not match emitter identity for "
       "self-scoped row",
       "federation_write_scope_refused"},
      {F::ClockSkew{"2030-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
       "clock-skew violation: asserted_at 2030-01-01T00:00:00Z is more than 5 minutes past now "
       "2025-01-01T00:00:00Z (\u00a70.7)",
       "federation_clock_skew_violation"},
      {F::PaymentProcessorIdentifier{"cus_"},
       "operational envelope carries a payment-processor identifier (matched prefix \"cus_\"); "
       "billing data MUST NOT federate",
       "federation_payment_processor_identifier"},
      {F::OperationalAuthorityNotEstablished{"no grant"}, "operational-data authority not established: no grant",
       "federation_operational_authority"},
      {F::PartnerRecordRevisionRollback{"lic-9", 3, 4},
       "partner_record revision rollback for license_id \"lic-9\": submitted revision 3 does not "
       "exceed existing 4",
       "federation_partner_record_rollback"},
      {F::PartnerRecordSetNotSorted{"regions"}, "partner_record set-semantics array not sorted: regions",
       "federation_set_semantics_unsorted"},
      {F::TextRefused{"key_id holds a NUL byte"}, "key_id holds a NUL byte", "federation_text_refused"},
      {F::Backend{"pool"}, "backend: pool", "federation_backend"},
  };
}

TEST(FederationErrorTest, EveryVariantRendersItsTextAndKind) {
  const auto cases = federation_cases();
  // Stops the test when the variant has gained or lost an alternative without the table following,
  // since the positions compared below would then mean little.
  ASSERT_EQ(cases.size(), std::variant_size_v<FederationError::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    // A matching count would not notice two swapped rows; comparing the index does, and it also
    // proves that the braces built the intended alternative.
    EXPECT_EQ(cases[i].error.index(), i) << "rows follow the declaration order";
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
  }
}

TEST(FederationErrorTest, QuotedFieldsEscapeControlCharacters) {
  const FederationError e = FederationError::ObservedRegionNotInClosedSet{"a\"b\\c\nd\te\x01"};
  EXPECT_EQ(e.message(), "observed_region \"a\\\"b\\\\c\\nd\\te\\u{1}\" is not in the closed set {us, eu, apac}");
}

TEST(FederationErrorTest, DecimalsUseTheShortestPlainForm) {
  struct Row {
    double score;
    const char* text;
  };
  const Row rows[] = {
      {1.0, "1"},          {0.85, "0.85"}, {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {-0.0, "-0"}};
  for (const auto& row : rows) {
    const FederationError e = FederationError::TrustBelowThreshold{row.score, "k", 1.0};
    // The threshold 1.0 goes through the same formatting, hence the bare 1 at the end.
    EXPECT_EQ(e.message(), fmt::format("trust score {} for key_id=k is below threshold 1", row.text));
  }
}

// ---------------------------------------------------------------------------

TEST(BlobStorageErrorTest, EveryVariantRendersItsTextAndKind) {
  using B = BlobStorageError;
  // The arguments are positional, and the rows use different values to show which is which:
  // InlineTooLarge{20, 10} is size then cap, RangeNotSatisfiable{100, 50} is start then blob size,
  // and HashMismatch takes the expected hash before the computed one. The database id prints as
  // its type name around the quoted text. TrustBelowThreshold reads the same as the federation
  // error and differs in its kind.
  const struct {
    BlobStorageError error;
    const char* message;
    const char* kind;
  } rows[] = {
      {B::HashMismatch{"aa", "bb"}, "blob hash mismatch: expected sha256=aa, computed=bb", "blob_hash_mismatch"},
      {B::InlineTooLarge{20, 10},
       "inline blob size 20 exceeds deployment cap 10 bytes; use BlobBody::External for larger "
       "payloads",
       "blob_inline_size_exceeded"},
      {B::InvalidArgument{"x"}, "invalid argument: x", "blob_invalid_argument"},
      {B::AttestationEmissionFailed{"sig"}, "attestation emission failed: sig", "blob_attestation_emission_failed"},
      {B::TrustBelowThreshold{0.1, "k", 0.5}, "trust score 0.1 for key_id=k is below threshold 0.5",
       "blob_trust_below_threshold"},
      {B::KnownBadHash{HashDatabaseId{"ncmec"}, 0.9, 0.75},
       "hash matched known-bad database HashDatabaseId(\"ncmec\") (score 0.9 >= threshold 0.75)",
       "blob_hash_matched_known_bad"},
      {B::RangeNotSatisfiable{100, 50}, "range start 100 not satisfiable for blob of size 50",
       "blob_range_not_satisfiable"},
      {B::ExternalChunkInRange{"cc"},
       "range spans an External chunk (sha256=cc); daskor cannot dereference it \u2014 fetch the "
       "chunk from its external ref directly",
       "blob_range_spans_external_chunk"},
      {B::NoKeyGrant{"v", "dd"}, "viewer v holds no key_grant for blob dd", "blob_not_granted"},
      {B::NotHeld{"ee"}, "blob ee is not held by this substrate", "blob_not_held"},
      {B::Backend{"io"}, "backend: io", "blob_backend"},
  };
  // The array takes its length from the rows, so this comparison is what catches an alternative
  // that has no row.
  ASSERT_EQ(std::size(rows), std::variant_size_v<BlobStorageError::Variant>);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].kind);
    // Fails for rows out of declaration order even when their texts are right.
    EXPECT_EQ(rows[i].error.index(), i);
    EXPECT_EQ(rows[i].error.message(), rows[i].message);
    EXPECT_EQ(rows[i].error.kind(), rows[i].kind);
  }
}

}  // namespace errors_test
}  // namespace daskor
