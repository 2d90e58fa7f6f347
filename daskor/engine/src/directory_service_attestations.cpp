// The directory service's rules for the signed rows it writes: attestations
// of both tiers, key registrations and key revocations. Each rule is decided
// here, before the store's statement or, where it needs a stored fact the
// statement reads anyway, as the function the statement runs beside that
// read on the database's thread, so that a rule costs no trip of its own.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/evidence/attestation_evidence.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "directory_service_parts.hpp"
#include "pqc_attach_checks.hpp"
#include "write_scope.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

using store::federation::StoreDirectory;

template <class T>
DirectoryService::Result<T> refused(FederationError error) {
  return DirectoryService::Result<T>(common::make_unexpected(std::move(error)));
}

FederationError invalid(std::string text) { return FederationError(FederationError::InvalidArgument{std::move(text)}); }

FederationError unregistered_attester(const std::string& key_id) {
  return invalid(fmt::format("attesting_key_id {} does not exist in federation_keys", key_id));
}

// The hex digest in its canonical (lower-case) form, or why it is none.
common::Result<std::string, FederationError> canonical_content_hash(const std::string& hex) {
  auto hash = common::hex_decode(hex);
  if (!hash) return common::make_unexpected(invalid(fmt::format("original_content_hash hex decode: {}", hash.error())));
  return common::hex_encode(*hash);
}

// Whether the attestation's dimension is one only some identity types may
// emit (a reserved prefix, an "accord:" dimension): the policy refuses it
// from a key of no identity type for that alone.
bool dimension_needs_identity(std::string_view attestation_type, const common::json::Value& envelope) {
  auto untyped = rules::validate_dimension(rules::DimensionPolicy::default_policy(), attestation_type,
                                           rules::envelope_dimension(envelope), "");
  return !untyped && (untyped.error().is<FederationError::ReservedPrefixEmitterMismatch>() ||
                      untyped.error().is<FederationError::AccordDimensionRequiresAccordHolder>());
}

// Whether the attesting key speaks for its identity type where its
// dimension needs one: judged along its chain `when` (the attestation's
// signer as of when it signed, no later than a revocation of it held), as
// every other use of a key's identity is. True where the dimension does not
// depend on it (nothing is read then); the unregistered attester's refusal
// where the key is not held when it is judged (a row stored after this read
// must not reach the write's admission unjudged: the record waits for the
// key as any record of an unknown signer does); the dimension's refusal
// where the key's identity type may not emit it whomever it speaks for.
common::Task<DirectoryService::Result<bool>> attester_speaks_for_dimension(
    std::shared_ptr<const DirectoryService::Parts> parts, std::string attesting_key_id, std::string attestation_type,
    const common::json::Value& envelope, directory::JudgedAt when) {
  if (!dimension_needs_identity(attestation_type, envelope)) co_return true;
  auto rows = co_await chain_rows(*parts, attesting_key_id, when);
  if (!rows) co_return refused<bool>(std::move(rows).error());
  auto key = rows->row(attesting_key_id);
  if (!key) co_return refused<bool>(unregistered_attester(attesting_key_id));
  if (auto emits = rules::validate_dimension(rules::DimensionPolicy::default_policy(), attestation_type,
                                             rules::envelope_dimension(envelope), key->key.identity_type);
      !emits)
    co_return refused<bool>(std::move(emits).error());
  co_return directory::judge_binding(attesting_key_id, rows->lookup(), when).speaks;
}

// What a federation-tier attestation must be once its attesting key's row is
// known (none: the key is not registered): the key exists, its identity type
// may attest the envelope's dimension (a key that speaks for no identity,
// `speaks` false, is of no identity type here: the dimensions reserved to a
// type are not its to emit), and the cohort scope is one of the closed set.
// Waits on nothing, so the store may run it beside its own read of the key.
directory::DirectoryResult<void> admit_for_identity(const directory::Attestation& a,
                                                   const store::federation::SigningKey* attesting_key, bool speaks) {
  if (!attesting_key)
    return directory::DirectoryResult<void>(common::make_unexpected(unregistered_attester(a.attesting_key_id)));
  const std::optional<std::string> dimension = rules::envelope_dimension(a.attestation_envelope);
  const std::string identity_type = speaks ? attesting_key->key.identity_type : std::string();
  if (auto admitted = rules::validate_dimension(rules::DimensionPolicy::default_policy(), a.attestation_type, dimension,
                                                identity_type);
      !admitted)
    return admitted;
  return rules::validate_cohort_scope(a.cohort_scope);
}

// The admission the store's write runs beside its read of the attesting key:
// admit_for_identity's, then the signature's (attestation_signature_verdict),
// which the write reports last, once every other refusal of the record had
// its turn (a structural composer's repeat is held whatever it carries).
// `anchored`: a trust anchor gave the attestation.
using Verdict = StoreDirectory::AttestationVerdict;
using AdmissionVerdict = directory::DirectoryResult<Verdict>;

StoreDirectory::AttestationAdmission admit_attestation(bool anchored, bool operators_word, bool speaks) {
  return [anchored, operators_word, speaks](const directory::Attestation& a,
                                            const store::federation::SigningKey* attesting_key) -> AdmissionVerdict {
    if (auto admitted = admit_for_identity(a, attesting_key, speaks); !admitted)
      return AdmissionVerdict(common::make_unexpected(std::move(admitted).error()));
    return attestation_signature_verdict(a, *attesting_key, anchored, operators_word);
  };
}

// A claim this engine has just signed: its signature is not checked again,
// its dating is, as every attestation's.
AdmissionVerdict admit_claim_signed_here(const directory::Attestation& a,
                                         const store::federation::SigningKey* attesting_key) {
  if (auto admitted = admit_for_identity(a, attesting_key, true); !admitted)
    return AdmissionVerdict(common::make_unexpected(std::move(admitted).error()));
  return Verdict{attestation_dating_refusal(a, *attesting_key, true)};
}

// An attestation's identifiers in their canonical form, and what its write
// must know: the attestation a structural composer acts on, and a malformed
// identifier's refusal, which waits until no equal composer was found (a
// repeat succeeds whatever it carries; the record is then left as given).
StoreDirectory::AttestationWrite canonical_identifiers(directory::Attestation& a) {
  StoreDirectory::AttestationWrite write;
  if (rules::is_structural_composer(a.attestation_type))
    write.composer = rules::envelope_references_attestation_id(a.attestation_envelope);
  auto hash = canonical_content_hash(a.original_content_hash);
  if (!hash) {
    write.deferred = std::move(hash).error();
  } else if (auto id = common::parse_uuid(a.attestation_id); !id) {
    write.deferred = invalid(fmt::format("attestation_id is not a valid UUID: {}", id.error()));
  } else {
    a.original_content_hash = std::move(*hash);
    a.attestation_id = common::to_string(*id);
  }
  return write;
}

// A key's registration, in the order a refusal is reported.
directory::DirectoryResult<void> admit_key(directory::KeyRecord& record) {
  // An accord holder's key is admitted on its hardware evidence; the
  // schema's own check only wants the evidence present.
  if (record.identity_type == "accord_holder") {
    const common::json::Value* evidence = record.attestation_evidence ? &*record.attestation_evidence : nullptr;
    if (auto admitted = evidence::validate_attestation_evidence(evidence::EvidencePolicy::default_policy(),
                                                                record.key_id, evidence, common::utc_now());
        !admitted)
      return admitted;
  }
  if (auto parsed = store::federation::parse_ed25519_public_key(record.pubkey_ed25519_base64); !parsed) return parsed;
  if (record.algorithm != "hybrid")
    return directory::DirectoryResult<void>(
        common::make_unexpected(invalid(fmt::format("algorithm must be 'hybrid' (got '{}')", record.algorithm))));
  auto hash = canonical_content_hash(record.original_content_hash);
  if (!hash) return directory::DirectoryResult<void>(common::make_unexpected(std::move(hash).error()));
  record.original_content_hash = std::move(*hash);
  return {};
}

// A key's registration, then the refusal of its signature found before the
// write (none: it holds), as the last of them.
StoreDirectory::KeyAdmission key_admission(std::optional<FederationError> signature_refusal) {
  return [last = std::move(signature_refusal)](directory::KeyRecord& record) -> directory::DirectoryResult<void> {
    if (auto admitted = admit_key(record); !admitted) return admitted;
    if (last) return directory::DirectoryResult<void>(common::make_unexpected(*last));
    return {};
  };
}

// A revocation's identifiers in their canonical form, or why they are none:
// a refusal that waits for the anti-rollback check, which comes first.
std::optional<FederationError> canonical_revocation_identifiers(directory::Revocation& r) {
  auto hash = canonical_content_hash(r.original_content_hash);
  if (!hash) return std::move(hash).error();
  auto id = common::parse_uuid(r.revocation_id);
  if (!id) return invalid(fmt::format("revocation_id is not a valid UUID: {}", id.error()));
  r.original_content_hash = std::move(*hash);
  r.revocation_id = common::to_string(*id);
  return std::nullopt;
}

// Anti-rollback: a revocation lands only when signed later than every one
// stored for its key, so a replayed or older revocation never does. A stored
// time that does not read as an instant counts as now: it blocks every
// revocation not signed after this moment.
directory::DirectoryResult<void> signed_after_stored(const directory::Revocation& r,
                                                     const std::vector<std::optional<common::UtcTime>>& stored) {
  if (stored.empty()) return {};
  const common::UtcTime now = common::utc_now();
  common::UtcTime newest = stored.front().value_or(now);
  for (const auto& at : stored) newest = std::max(newest, at.value_or(now));
  if (newest < r.scrub_timestamp) return {};
  return directory::DirectoryResult<void>(common::make_unexpected(
      FederationError(FederationError::RevocationRollback{r.revoked_key_id, r.scrub_timestamp, newest})));
}

// The revocation's admission beside the stored signed times: anti-rollback,
// then the refusal of its identifiers that waited for it, then that of its
// signature, found before the write, and last the insert's foreign keys.
StoreDirectory::RevocationAdmission revocation_admission(std::optional<FederationError> deferred,
                                                         std::optional<FederationError> signature_refusal,
                                                         bool may_count) {
  return [deferred = std::move(deferred), last = std::move(signature_refusal), may_count](
             const directory::Revocation& r,
             const std::vector<std::optional<common::UtcTime>>& stored) -> directory::DirectoryResult<void> {
    // One known not to count holds back nothing and is held back by
    // nothing; any other is judged against the stored ones first.
    if (may_count || last)
      if (auto admitted = signed_after_stored(r, stored); !admitted) return admitted;
    if (deferred) return directory::DirectoryResult<void>(common::make_unexpected(*deferred));
    if (last) return directory::DirectoryResult<void>(common::make_unexpected(*last));
    return {};
  };
}

// What an attestation's texts may not be (texts_refused), and the
// identifiers its envelope names for the directory's statements.
std::optional<FederationError> attestation_texts_refused(const auto& attestation) {
  if (auto refusal = texts_refused(attestation)) return refusal;
  if (auto refusal = rules::envelope_identifier_refusal(attestation.attestation_envelope))
    return FederationError(FederationError::TextRefused{std::move(*refusal)});
  return std::nullopt;
}

// A local-tier attestation's refusals that need no stored fact, in the
// order they are reported; its envelope's dimension when it passes.
common::Result<std::string, FederationError> local_dimension(const directory::LocalAttestationInput& input) {
  std::optional<std::string> dimension = rules::envelope_dimension(input.attestation_envelope);
  if (!dimension)
    return common::make_unexpected(invalid("local attestation envelope must carry a \"dimension\" string"));
  if (auto eligible = rules::check_local_tier_eligibility(input.attestation_type, dimension, input.attesting_key_id,
                                                          input.subject_key_ids, input.cohort_scope);
      !eligible)
    return common::make_unexpected(std::move(eligible).error());
  return std::move(*dimension);
}

common::Task<DirectoryService::Result<std::string>> put_local(std::shared_ptr<const DirectoryService::Parts> parts,
                                                              directory::LocalAttestationInput input, bool replace) {
  if (auto refusal = attestation_texts_refused(input)) co_return refused<std::string>(std::move(*refusal));
  auto dimension = local_dimension(input);
  if (!dimension) co_return refused<std::string>(std::move(dimension).error());
  auto speaks = co_await attester_speaks_for_dimension(parts, input.attesting_key_id, input.attestation_type,
                                                       input.attestation_envelope,
                                                       directory::JudgedAt::at_use(common::utc_now()));
  if (!speaks) co_return refused<std::string>(std::move(speaks).error());
  StoreDirectory::LocalAttestationAdmission admit =
      [type = input.attestation_type, key_id = input.attesting_key_id, dimension = *dimension,
       speaks = *speaks](const std::optional<std::string>& identity_type) -> directory::DirectoryResult<void> {
    if (!identity_type) return directory::DirectoryResult<void>(common::make_unexpected(unregistered_attester(key_id)));
    return rules::validate_dimension(rules::DimensionPolicy::default_policy(), type, dimension,
                                     speaks ? *identity_type : std::string());
  };
  std::optional<std::string> replaced;
  if (replace) replaced = std::move(*dimension);
  co_return co_await parts->rows->put_local_attestation(std::move(input), std::move(replaced), std::move(admit));
}

common::Task<DirectoryService::Result<std::vector<std::string>>> put_local_many(
    std::shared_ptr<const DirectoryService::Parts> parts, std::vector<directory::LocalAttestationInput> inputs,
    bool replace) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = co_await put_local(parts, std::move(input), replace);
    if (!id) co_return refused<std::vector<std::string>>(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

}  // namespace

namespace {

// A federation-tier attestation as its write will store it, once every rule
// that does not need the write itself has admitted it, and whether its
// attester speaks for the identity type its dimension needs.
struct AdmittedAttestation {
  directory::Attestation row;
  StoreDirectory::AttestationWrite write;
  bool speaks = true;
};

// A federation-tier attestation's admission up to its write; `ask_gate`
// false for a writer the gate admitted already; `operators_word`: its
// operator (or this engine) gave it.
common::Task<DirectoryService::Result<AdmittedAttestation>> admit_federation_attestation(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::Attestation attestation, bool ask_gate,
    bool operators_word) {
  using Admitted = AdmittedAttestation;
  if (auto refusal = attestation_texts_refused(attestation)) co_return refused<Admitted>(std::move(*refusal));
  if (ask_gate)
    if (auto admitted = co_await gate_admits(parts->current_gate(), attestation.attesting_key_id); !admitted)
      co_return refused<Admitted>(std::move(admitted).error());
  // Only "scores" attestations have an axis schema; any other skips the
  // resolver and the copy of its envelope. Its refusal waits for the key's
  // admission and write scope, which come first.
  std::optional<FederationError> schema_refusal;
  if (attestation.attestation_type == "scores") {
    auto checked = co_await check_axis_schema(parts->axis_schemas.current(), attestation.attestation_type,
                                              attestation.attestation_envelope);
    if (!checked) schema_refusal = std::move(checked).error();
  }
  // A scope that reads no roster: the store reads the key, runs the
  // admission and inserts in one trip. Otherwise the key is read first, so
  // that a refused key or dimension answers before any roster is read, as it
  // does on the one-trip path.
  const auto signer_at =
      judged_at(attestation.attestation_envelope, attestation.scrub_timestamp, common::utc_now(), operators_word);
  auto speaks = co_await attester_speaks_for_dimension(parts, attestation.attesting_key_id,
                                                       attestation.attestation_type, attestation.attestation_envelope,
                                                       signer_at.when());
  if (!speaks) co_return refused<Admitted>(std::move(speaks).error());
  if (!write_scope_admits_at_once(attestation.cohort_scope)) {
    auto key = co_await parts->rows->lookup_signing_key(attestation.attesting_key_id);
    if (!key) co_return refused<Admitted>(std::move(key).error());
    // The signature is the store's write's to judge, last.
    if (auto admitted = admit_for_identity(attestation, key->has_value() ? &**key : nullptr, *speaks); !admitted)
      co_return refused<Admitted>(std::move(admitted).error());
    auto scoped = co_await check_write_scope(*parts->rows, attestation.attesting_key_id, "put_attestation",
                                             attestation.cohort_scope, std::nullopt);
    if (!scoped) co_return refused<Admitted>(std::move(scoped).error());
  }
  auto write = canonical_identifiers(attestation);
  if (schema_refusal) write.deferred = std::move(schema_refusal);
  co_return Admitted{std::move(attestation), std::move(write), *speaks};
}

// The attesting key's row as the directory holds it, for the write to take
// in place of its own read while the key rows are as they were when it was
// read; a row the write reads is kept for the next.
StoreDirectory::HeldAttestingKey held_attesting_key(const std::shared_ptr<const DirectoryService::Parts>& parts,
                                                    std::string_view key_id) {
  auto held = parts->signing_keys->find_at(key_id);
  return StoreDirectory::HeldAttestingKey{
      std::move(held.key), held.read_at,
      [parts](const HeldSigningKey& row, const db::KeyRowStamp& read_at) { parts->signing_keys->keep(row, read_at); }};
}

// The admission and the write. The store's write admits again beside its
// insert: a key removed since the look-up stores nothing. Whether its giver
// is a trust anchor is asked only of an attestation whose envelope leaves
// out what it says.
common::Task<DirectoryService::Result<bool>> put_federation_attestation(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::Attestation attestation,
    std::optional<std::string> delivered_by) {
  const bool operators_word = !delivered_by;
  auto admitted = co_await admit_federation_attestation(parts, std::move(attestation), true, operators_word);
  if (!admitted) co_return refused<bool>(std::move(admitted).error());
  bool anchored = true;
  if (attestation_leaves_members_out(admitted->row)) {
    Anchor anchor(parts, std::move(delivered_by));
    auto holds = co_await anchor.holds();
    if (!holds) co_return refused<bool>(std::move(holds).error());
    anchored = *holds;
  }
  admitted->write.attesting_key = held_attesting_key(parts, admitted->row.attesting_key_id);
  co_return co_await parts->rows->put_attestation_if_new(
      std::move(admitted->row), admit_attestation(anchored, operators_word, admitted->speaks),
      std::move(admitted->write));
}

}  // namespace

DirectoryService::Task<bool> DirectoryService::put_attestation(directory::Attestation attestation) const {
  return put_federation_attestation(parts_, std::move(attestation), delivered_by_);
}

DirectoryService::Task<DirectoryService::ClaimStep> DirectoryService::holder_claim_write(
    directory::Attestation claim, bool signed_here) const {
  auto admitted = co_await admit_federation_attestation(parts_, std::move(claim), false, true);
  if (!admitted) co_return refused<ClaimStep>(std::move(admitted).error());
  co_return StoreDirectory::attestation_step(
      std::move(admitted->row),
      signed_here ? StoreDirectory::AttestationAdmission(&admit_claim_signed_here)
                  : admit_attestation(true, true, admitted->speaks),
      std::move(admitted->write));
}

DirectoryService::Task<std::string> DirectoryService::attestation_upsert_local(
    directory::LocalAttestationInput input) const {
  return put_local(parts_, std::move(input), true);
}

DirectoryService::Task<std::string> DirectoryService::attestation_insert_local(
    directory::LocalAttestationInput input) const {
  return put_local(parts_, std::move(input), false);
}

DirectoryService::Task<std::vector<std::string>> DirectoryService::attestation_upsert_local_many(
    std::vector<directory::LocalAttestationInput> inputs) const {
  return put_local_many(parts_, std::move(inputs), true);
}

DirectoryService::Task<std::vector<std::string>> DirectoryService::attestation_insert_local_many(
    std::vector<directory::LocalAttestationInput> inputs) const {
  return put_local_many(parts_, std::move(inputs), false);
}

void strip_post_quantum_half(directory::KeyRecord& record) {
  record.pubkey_ml_dsa_65_base64.reset();
  record.scrub_signature_pqc.reset();
  record.pqc_completed_at.reset();
}

void strip_post_quantum_half(directory::Revocation& revocation) {
  revocation.scrub_signature_pqc.reset();
  revocation.pqc_completed_at.reset();
}

namespace {

FederationError key_conflict(const std::string& key_id, const std::string& stored, const std::string& given) {
  return FederationError(FederationError::Conflict{
      fmt::format("key_id {} already exists with different content (the row's daskor_row_hash {}, the record's {})",
                  key_id, stored, given)});
}

void tell_replaced(const DirectoryService::Parts& parts, const std::string& key_id, const std::string& replaced_hash,
                   const std::string& row_hash, std::string_view why) {
  VLOG_INFO("daskor::engine", {{"key_id", key_id}, {"replaced_row_hash", replaced_hash}, {"row_hash", row_hash}}, "{}",
            why);
  parts.tell_key_row_replaced(key_id);
  parts.tell_key_learned(key_id);
}

// A key record's write: its signature judged, then the row written with
// where it came from. A record another key id's row holds is a Conflict,
// but a trust anchor's record in the place of a row no anchor gave, which
// takes that row's place.
common::Task<DirectoryService::Result<void>> put_key(std::shared_ptr<const DirectoryService::Parts> parts,
                                                     directory::KeyRecord record,
                                                     std::optional<std::string> delivered_by) {
  using Result = DirectoryService::Result<void>;
  if (auto refusal = texts_refused(record)) co_return refused<void>(std::move(*refusal));
  Anchor anchor(parts, std::move(delivered_by));
  auto verdict = co_await check_key_record_signature(parts, record, anchor);
  if (!verdict) co_return refused<void>(std::move(verdict).error());
  auto giving = co_await key_giving(parts, anchor, record, verdict->registered_under);
  if (!giving) co_return refused<void>(std::move(giving).error());
  auto put = co_await parts->rows->put_key_row(record, key_admission(verdict->refusal), std::move(giving->question),
                                               std::move(giving->rule));
  if (!put) co_return refused<void>(std::move(put).error());
  const StoreDirectory::KeyProvenance provenance = put->provenance;
  const bool anchored = provenance.from_anchor;
  using PutOutcome = StoreDirectory::KeyPut::Outcome;
  if (put->outcome == PutOutcome::inserted || put->outcome == PutOutcome::completed ||
      put->outcome == PutOutcome::confirmed)
    parts->tell_key_learned(record.key_id);
  if (put->outcome != PutOutcome::different) co_return Result{};
  if (!anchored || put->stored_from_anchor)
    co_return refused<void>(key_conflict(record.key_id, put->stored_hash, put->row_hash));
  const std::string key_id = record.key_id;
  const directory::KeyRecord replacing = record;
  auto done = co_await parts->rows->replace_public_key(std::move(record), key_admission(std::nullopt), provenance,
                                                       put->stored_hash);
  if (!done) co_return refused<void>(std::move(done).error());
  using Outcome = StoreDirectory::KeyReplacement::Outcome;
  if (done->outcome == Outcome::moved)
    co_return refused<void>(key_conflict(key_id, put->stored_hash, done->row_hash));
  if (done->outcome == Outcome::inserted) parts->tell_key_learned(key_id);
  if (done->outcome == Outcome::replaced) {
    if (auto dropped = co_await drop_what_the_row_signed(parts, replacing); !dropped)
      co_return refused<void>(std::move(dropped).error());
    tell_replaced(*parts, key_id, *done->replaced_hash, done->row_hash,
                  "federation key row replaced: a trust anchor's record takes the place of a row no anchor gave");
  }
  co_return Result{};
}

}  // namespace

DirectoryService::Task<void> DirectoryService::put_public_key(directory::KeyRecord record) const {
  return put_key(parts_, std::move(record), delivered_by_);
}

namespace {

// Why `record` may not take the place of the engine's own key row: a row
// under that key id holding another key leaves nothing the engine signs
// verifying through the directory, so only the engine's own keys may stand
// there (a record of them with other members is the operator's to put).
std::optional<FederationError> replaces_own_key(const std::optional<OwnKey>& own,
                                                const directory::KeyRecord& record) {
  if (!own || record.key_id != own->key_id) return std::nullopt;
  std::string_view other;
  if (record.pubkey_ed25519_base64 != own->pubkey_ed25519_base64)
    other = "pubkey_ed25519_base64";
  else if (record.pubkey_ml_dsa_65_base64 && record.pubkey_ml_dsa_65_base64 != own->pubkey_ml_dsa_65_base64)
    other = "pubkey_ml_dsa_65_base64";
  else
    return std::nullopt;
  return FederationError(FederationError::InvalidArgument{
      fmt::format("key_id {} is this engine's own key: its row holds the keys the engine signs with, and the "
                  "record's {} is another key's",
                  record.key_id, other)});
}

}  // namespace

DirectoryService::Task<bool> DirectoryService::replace_public_key(directory::KeyRecord record) const {
  if (auto refusal = texts_refused(record)) co_return refused<bool>(std::move(*refusal));
  if (auto refusal = replaces_own_key(parts_->own_key, record)) co_return refused<bool>(std::move(*refusal));
  auto parts = parts_;
  Anchor operator_word(parts, std::nullopt);
  auto verdict = co_await check_key_record_signature(parts, record, operator_word);
  if (!verdict) co_return refused<bool>(std::move(verdict).error());
  const std::string key_id = record.key_id;
  auto done = co_await parts->rows->replace_public_key(
      std::move(record), key_admission(verdict->refusal),
      StoreDirectory::KeyProvenance{true, std::nullopt, false, verdict->registered_under, false});
  if (!done) co_return refused<bool>(std::move(done).error());
  using Outcome = store::federation::StoreDirectory::KeyReplacement::Outcome;
  if (done->outcome == Outcome::inserted) parts->tell_key_learned(key_id);
  if (done->outcome != Outcome::replaced) co_return false;
  tell_replaced(*parts, key_id, *done->replaced_hash, done->row_hash, "federation key row replaced");
  co_return true;
}

namespace {

using KeyRowListeners = DirectoryService::Parts::KeyRowListeners;

// One listener's place among a directory's listeners: dropped, it leaves.
struct KeyRowSubscription {
  std::weak_ptr<const DirectoryService::Parts> parts;
  KeyRowListeners* listeners = nullptr;  // one of parts' maps, valid while it lives
  std::uint64_t id = 0;
  ~KeyRowSubscription() {
    if (auto held = parts.lock()) {
      std::lock_guard lock(held->listeners_mutex);
      listeners->erase(id);
    }
  }
};

std::shared_ptr<void> subscribe(const std::shared_ptr<const DirectoryService::Parts>& parts,
                                KeyRowListeners& listeners, std::function<void(const std::string&)> listener) {
  auto subscription = std::make_shared<KeyRowSubscription>();
  subscription->parts = parts;
  subscription->listeners = &listeners;
  std::lock_guard lock(parts->listeners_mutex);
  subscription->id = ++parts->next_listener;
  listeners.emplace(subscription->id,
                    std::make_shared<const DirectoryService::Parts::KeyRowListener>(std::move(listener)));
  return subscription;
}

}  // namespace

std::shared_ptr<void> DirectoryService::on_key_row_replaced(std::function<void(const std::string&)> listener) const {
  return subscribe(parts_, parts_->key_row_listeners, std::move(listener));
}

std::shared_ptr<void> DirectoryService::on_key_learned(std::function<void(const std::string&)> listener) const {
  return subscribe(parts_, parts_->key_learned_listeners, std::move(listener));
}

DirectoryService::Task<void> DirectoryService::put_revocation(directory::Revocation revocation) const {
  auto stored = co_await put_revocation_if_new(std::move(revocation));
  if (!stored) co_return refused<void>(std::move(stored).error());
  co_return Result<void>{};
}

DirectoryService::Task<bool> DirectoryService::put_revocation_if_new(directory::Revocation revocation) const {
  if (auto refusal = texts_refused(revocation)) co_return refused<bool>(std::move(*refusal));
  auto parts = parts_;
  if (auto admitted = co_await gate_admits(parts->current_gate(), revocation.revoking_key_id); !admitted)
    co_return refused<bool>(std::move(admitted).error());
  if (auto known = rules::validate_observed_region(revocation.observed_region); !known)
    co_return refused<bool>(std::move(known).error());
  Anchor anchor(parts, delivered_by_);
  auto verdict = co_await check_revocation_signature(parts, revocation, anchor);
  if (!verdict) co_return refused<bool>(std::move(verdict).error());
  // One that does not count is stored as given, and counts for nothing: it
  // holds back no later revocation of the key.
  // One whose signer is not held is not known not to count: a replay of an
  // older revocation is named so before the insert refuses the signer.
  auto admit = revocation_admission(canonical_revocation_identifiers(revocation), verdict->refusal,
                                    verdict->count.counts || !verdict->signer_held);
  co_return co_await parts->rows->put_revocation_if_new(std::move(revocation), std::move(admit), verdict->count);
}

namespace {

common::Task<DirectoryService::Result<void>> attach_half(std::shared_ptr<const DirectoryService::Parts> parts,
                                                         store::federation::PqcRowKind kind,
                                                         store::federation::PqcCompletion completion) {
  auto check = verified_attach_check();
  co_return co_await parts->rows->attach_pqc_signature(kind, std::move(completion), std::move(check));
}

store::federation::PqcCompletion half_of(std::string id, std::string ml_dsa_key, std::string signature) {
  return store::federation::PqcCompletion{std::move(id), std::move(ml_dsa_key), std::move(signature)};
}

}  // namespace

DirectoryService::Task<void> DirectoryService::attach_key_pqc_signature(std::string key_id,
                                                                        std::string pubkey_ml_dsa_65_base64,
                                                                        std::string scrub_signature_pqc) const {
  auto half = half_of(std::move(key_id), std::move(pubkey_ml_dsa_65_base64), std::move(scrub_signature_pqc));
  return attach_half(parts_, store::federation::PqcRowKind::key, std::move(half));
}

DirectoryService::Task<void> DirectoryService::attach_attestation_pqc_signature(std::string attestation_id,
                                                                                std::string scrub_signature_pqc) const {
  auto half = half_of(std::move(attestation_id), {}, std::move(scrub_signature_pqc));
  return attach_half(parts_, store::federation::PqcRowKind::attestation, std::move(half));
}

DirectoryService::Task<void> DirectoryService::attach_revocation_pqc_signature(std::string revocation_id,
                                                                               std::string scrub_signature_pqc) const {
  auto half = half_of(std::move(revocation_id), {}, std::move(scrub_signature_pqc));
  return attach_half(parts_, store::federation::PqcRowKind::revocation, std::move(half));
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
