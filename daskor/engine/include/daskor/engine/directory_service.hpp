// The engine's door to the federation directory: the directory's rules run
// here, over the rows the store keeps, so that a rule added here holds for
// the Python binding, the engine's operations and the transport alike. The
// store maps records to rows and runs statements; what may be written is
// decided before a write reaches it.
//
//   const DirectoryService& directory = cell->directory();   // one per cell
//   directory.install_axis_schemas(std::make_shared<PinnedAxisSchemas>(pins, fetch));
//   auto stored = co_await directory.put_attestation(attestation);  // true: this call stored it
//
// The rules held here today: the text rule of every record written
// (rules/record_texts.hpp), judged before anything else; the axis schema of
// "scores" attestations (axis_schemas.hpp), checked before the row goes to
// the store; the trust
// gate (trust_gate.hpp) of signed attestations, revocations and blob
// holders' claims, before anything of them is written; the signature of
// every key record, attestation and revocation written (a record that
// carries one is stored only when it verifies under a key that may sign it
// for its kind, a revocation only signed; directory_service_signatures.cpp);
// a key's standing (in force: the start its row's provenance gives it
// reached, directory::key_validity_start, valid_until not, no revocation
// that counts in effect), by which the transport verifies and roots; an occurrence's
// expiry, past which its encryption keys are not handed out; and the signer check
// of every signature verified against the directory's keys (usable_signer,
// verify_hybrid): the engine's operations, the transport and the stored
// detection events and calibration bundles all verify here, before their
// rows are written; and a federation-tier attestation's admission (its key
// registered, its identity type allowed the dimension, its cohort label of
// the closed set) and write scope (the groups its signer's identity belongs
// to, write_scope.hpp in the engine's sources), the same rule by which the
// engine's ingest admits a batch's rows; an attestation's identifiers and
// its structural composers' repeats; a key's registration; a revocation's
// fields and anti-rollback; a local-tier attestation's eligibility and
// dimension; and what may complete a row's hybrid signature. A rule that
// needs a stored fact runs inside the store's write, beside the statement's
// own read of it (the attesting key, the revoked key's revocations, the row
// to complete), so it costs no trip of its own.
//
// Failures are FederationError values (the directory's codes).
//
// Ownership: built once by the engine cell beside its backend (or, for the
// engine's tests and benchmarks, over a directory alone, in the engine's
// sources);
// copies share its rows and its installed rules. A task shares what it uses
// until it ends.
// Thread-safety: any number of operations may run at once from any thread;
// the installed resolver and gate may be replaced meanwhile (a write uses the
// ones installed when it asks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_binding.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/directory/trust.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/cohort_admission.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/errors.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/threshold.hpp"

namespace daskor::db {
class Db;
}  // namespace daskor::db

namespace daskor::engine {

class EngineCell;
class RootingRejection;  // topology_queries.hpp

// The engine's own signing key as its directory row holds it: the engine
// signs as `key_id` with these keys (its federation records, a blob
// holder's claims), so a row under that key id holding any other would
// leave nothing it signs verifying through the directory.
struct OwnKey {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;  // none: no post-quantum key of its own

  friend bool operator==(const OwnKey&, const OwnKey&) = default;
};

// What on_key_learned's listeners are told when any key may have come to
// be trusted (a trust gate installed): no key id is empty.
inline constexpr std::string_view kAnyKeyLearned = "";

class DirectoryService {
 public:
  template <class T>
  using Result = common::Result<T, FederationError>;
  template <class T>
  using Task = common::Task<Result<T>>;

  // The cell's own (EngineCell::directory()): a copy shares it.
  explicit DirectoryService(const std::shared_ptr<EngineCell>& cell);

  // The resolver put_attestation asks for the schema of a "scores"
  // attestation's axis; null puts back the one that knows no schema.
  void install_axis_schemas(std::shared_ptr<SchemaResolver> resolver) const;

  // The trust gate the signed writes pass first; none (the default) admits
  // every writer.
  void install_admission_gate(std::optional<AdmissionGate> gate) const;
  // The installed gate's judgement of `writer_key_id`, for a write that
  // stores a signed row of its own beside others (a blob holder's claim):
  // run before the first of them. An empty key id is admitted here and left
  // to the write's own check. Refusals as trust_scoring.
  Task<void> admit_writer(std::string writer_key_id) const;

  // Every write below judges its record's texts first (TextRefused, the
  // refusals of rules/record_texts.hpp: every text of the record by its
  // member's kind, the record whole within its bound), before any other rule
  // and before anything is read or written.
  //
  // A signed federation-tier attestation: its texts (and the dimension and
  // referenced attestation its envelope names, as identifiers), the trust
  // gate, then its admission (key, dimension, cohort scope) and write scope,
  // then the write, which looks for an equal structural composer (acting on
  // the same attestation, by the same key) before the refusals that wait for
  // it: a repeat succeeds whatever it carries. Those are, in order, the axis
  // schema of a "scores" attestation (asked before the key, reported after
  // it), original_content_hash hex ("original_content_hash hex decode: {}")
  // and attestation_id a UUID ("attestation_id is not a valid UUID: {}"),
  // and last its signature, read with the attesting key in the write's own
  // trip: it must carry one, by its attesting key, which this directory
  // holds in force, and verify under that key's keys (ScrubSignatureInvalid,
  // or InvalidArgument for a key not in force); both identifiers are stored
  // in their canonical form. True when this call
  // stored the row, false when the same record was held already (a service
  // over a directory alone answers true for every admitted write).
  Task<bool> put_attestation(directory::Attestation attestation) const;
  // A blob holder's claim, once admit_writer has admitted its signer:
  // put_attestation's rules without asking the gate again, up to the write,
  // which it answers as a step for the transaction that stores the blob's
  // row (store::BlobStore::write_row_with_claim), so that the row and its
  // claim are stored together or not at all. The step's refusals are
  // put_attestation's; `signed_here` for a claim this engine's local key
  // has just signed, whose signature is not checked again.
  using ClaimStep = std::function<Result<bool>(db::Db&)>;
  Task<ClaimStep> holder_claim_write(directory::Attestation claim, bool signed_here = false) const;

  // A local-tier attestation (unsigned, private to the occurrence that
  // writes it until promoted), its attestation_id the answer. Its envelope
  // carries a "dimension" string, it meets the local tier's eligibility
  // (rules/vocabularies.hpp) and its attesting key is registered with an
  // identity type that may attest the dimension (rules/dimension_policy.hpp);
  // the key's read and the write are one trip. The upsert replaces the
  // key's local rows of the same dimension; the insert appends. The batches
  // write in order and stop at the first refusal, keeping the rows before it.
  Task<std::string> attestation_upsert_local(directory::LocalAttestationInput input) const;
  Task<std::string> attestation_insert_local(directory::LocalAttestationInput input) const;
  Task<std::vector<std::string>> attestation_upsert_local_many(
      std::vector<directory::LocalAttestationInput> inputs) const;
  Task<std::vector<std::string>> attestation_insert_local_many(
      std::vector<directory::LocalAttestationInput> inputs) const;

  // A key's registration: a record that carries a signature (either half)
  // only when it verifies (check_record_signature below) under the key its
  // registration names as its signer: its own keys when it signed itself
  // (scrub_key_id its key_id), else the keys this directory holds, fit to
  // sign when it signed, for that signer (no revocation of it held, but on
  // the operator's word); the row records who gave it (delivered_by, and
  // whether on a trust grant), the registrar's key it verified under, and
  // whether its identity was bound through another chain (a registration no
  // anchor gave binds no identity another chain binds). Whom the key speaks
  // for is judged when it is used (key_binding). Then an accord holder's
  // key only on its hardware evidence (evidence/attestation_evidence.hpp),
  // its Ed25519 key a point of the prime-order group, its algorithm
  // "hybrid", its original_content_hash hex (stored canonical), each checked
  // in that order once its texts are found storable. A record that carries no signature is stored as given:
  // the operator's own put (a peer's reaches it only from a sender holding
  // a trust grant). The same content again succeeds; other content under the
  // same key_id is a Conflict.
  Task<void> put_public_key(directory::KeyRecord record) const;
  // The operator's replacement of a key row (a wrong key, or a peer that
  // made new keys under its key id): the record, admitted as put_public_key
  // admits it, takes the place of the row its key_id holds, in one
  // transaction. The key_id stays, so every row naming it keeps naming it:
  // envelopes queued to or from it (pending, delivered or cancelled), its
  // peer metadata (alias, trust, notes, policy, transport identity), its
  // trust grant, attestations, revocations and goals; what the old keys
  // signed no longer verifies, and a revocation of the key id holds for the
  // new keys too. The old row is overwritten, not kept: the directory holds
  // no copy of the old keys afterwards; the INFO event "federation key row
  // replaced" (target "daskor::engine", fields key_id, replaced_row_hash,
  // row_hash) records the change. No row: the record is stored as
  // put_public_key stores it; the same content: nothing changes. True when
  // a row was replaced. Every listener of on_key_row_replaced hears the key
  // id before this returns. No peer reaches this: replication stores
  // through put_public_key, which never writes over a row. The engine's own
  // key id takes only a record of the engine's own keys (InvalidArgument
  // "key_id {} is this engine's own key: ... the record's {member} is
  // another key's"), before anything is read or written.
  Task<bool> replace_public_key(directory::KeyRecord record) const;
  // Calls `listener` with the key_id of every row replace_public_key
  // replaces from now on, once its transaction committed and before the
  // call returns, until the returned subscription is dropped: what keeps
  // something it trusted of a key (the mesh's rooted peers) forgets it at
  // once. Listeners run on the thread that finished the replacement, one
  // after the other; they must not block or call back into the directory.
  [[nodiscard]] std::shared_ptr<void> on_key_row_replaced(
      std::function<void(const std::string& key_id)> listener) const;
  // Calls `listener` with the key_id of every key this directory comes to
  // hold, or to trust, from now on: a key row put_public_key stored anew,
  // one replace_public_key wrote, the keys add_peer_record and add_peers
  // gave (held before or not), a trust grant grant_trust wrote, and a key
  // the installed trust gate is first found to admit as an anchor (a
  // delivered record's judgement asked it); and kAnyKeyLearned when
  // install_admission_gate installs a gate (or none), which may admit any
  // key. What held back records signed by or naming that key (replication's
  // records waiting for their signer or their sender's grant) asks for them
  // again. Called as on_key_row_replaced's listeners are: once the write
  // committed (the gate's: once it was found or installed), before the call
  // returns, until the subscription is dropped; they must not block or call
  // back into the directory.
  [[nodiscard]] std::shared_ptr<void> on_key_learned(std::function<void(const std::string& key_id)> listener) const;

  // A key's revocation: its texts, the trust gate, its observed region (of
  // the closed set), then its signature and its signer's right: it carries a
  // signature, by its revoking key (scrub_key_id), which this directory holds
  // in force when it signed, and it verifies (ScrubSignatureInvalid, or
  // InvalidArgument for a signer not held in force, or a link of the revoked
  // key's chain not held yet). It counts (check_revocation_signature) when
  // the operator put it or one of this engine's keys signed it; else, of any
  // key but this engine's own, when the revoked key itself, a key of its
  // registration chain, or the peer that gave its row while it holds a
  // trust grant signed it, and its signer was not revoked here before it
  // came (but by itself); any other is stored counting for nothing. Then,
  // in the write's transaction under the revoked
  // key's row, refused ("anti-rollback: ...") unless signed (scrub_timestamp,
  // to the microsecond) later than every revocation stored for the key that
  // counts, a stored time that does not read counting as now; only then
  // original_content_hash (hex) and revocation_id (a UUID), both stored in
  // their canonical form. The row is stored as admitted: it counts. The same
  // record again is held, before the anti-rollback check.
  // put_revocation_if_new says whether this call stored the row (false: the
  // same record was held already).
  Task<void> put_revocation(directory::Revocation revocation) const;
  Task<bool> put_revocation_if_new(directory::Revocation revocation) const;
  // Judges the revocations stored before the directory judged them (or by a
  // store alone), and those an earlier rule found not to count: each counts
  // from now on only when it would count today from a giver that is no trust
  // anchor, but for its signer's standing and for what its envelope leaves
  // out (an earlier rule took it so): signed by its revoking key, which the
  // directory holds and which is the revoked key, one of its registration
  // chain, or one of this engine's keys (this engine's own key only by its
  // own), its envelope saying nothing other than the record, and
  // verifying under that key's keys; the others are kept and count for
  // nothing. The engine runs it when it opens. Answers how many rows it
  // judged and how many of them count for nothing; a row it cannot judge (a
  // row it needs does not read) is left as it was, counted in not_judged and
  // named (the first kNamed of them, with why), and the others are judged.
  // A listing that fails ends the run, and the rows it did not reach keep
  // their standing, for a later run.
  struct NotJudged {
    std::string revocation_id;
    std::string why;
  };
  // Then the revocations of this engine's own key that an earlier rule
  // found to count, signed by another key, count for nothing: this engine's
  // own key is revoked only by its operator's word (own_key_discounted).
  struct RevocationsJudged {
    static constexpr std::size_t kNamed = 16;
    std::uint64_t judged = 0;
    std::uint64_t refused = 0;
    std::uint64_t not_judged = 0;
    std::vector<NotJudged> named;
    std::vector<std::string> own_key_discounted;
  };
  Task<RevocationsJudged> judge_stored_revocations() const;
  // The key rows the upgrade to this version took the standing of
  // (standing_lost_at_upgrade: a self-signed steward no evidence shows an
  // anchor gave, and what was stored under it before V125): this engine's
  // own key and what its registrations root under get it back; the others
  // are answered, each once, and are no longer marked. The engine runs it
  // when it opens, and names each answered row with its mend.
  Task<std::vector<directory::KeyRecord>> settle_rows_judged_at_upgrade() const;

  // A row's post-quantum half, attached once it may complete the row: the
  // row exists and has no half yet, and the half verifies with the row's
  // classical half over its canonical envelope against the signing key's
  // keys (an attestation or revocation: its scrub key's registered ones; a
  // key row that signed its own registration: its Ed25519 key and the
  // ML-DSA-65 key submitted here, which the row then stores). Refusals name
  // the row: InvalidArgument "{table} row {id} does not exist", "scrub key
  // {} of {} row {} does not exist", "... has no registered ML-DSA-65 key",
  // "scrub_signature_pqc of {} row {} does not verify: {}"; Conflict "...
  // is already PQC-complete" or, when another attach won meanwhile, "...
  // was concurrently completed". Two trips: the row with its signer, then
  // the guarded stamp. Over a directory alone, the directory's own attach
  // decides.
  Task<void> attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                      std::string scrub_signature_pqc) const;
  Task<void> attach_attestation_pqc_signature(std::string attestation_id, std::string scrub_signature_pqc) const;
  Task<void> attach_revocation_pqc_signature(std::string revocation_id, std::string scrub_signature_pqc) const;

  // --- keys and their standing ------------------------------------------------
  Task<std::optional<directory::KeyRecord>> lookup_public_key(std::string key_id) const;
  // Every key of one identity type, by key_id.
  Task<std::vector<directory::KeyRecord>> list_keys_by_identity_type(std::string identity_type) const;
  // The revocations of a key that count (those stored before the directory
  // judged them included until it does), newest effective first.
  Task<std::vector<directory::Revocation>> revocations_for(std::string revoked_key_id) const;
  // A key's row with its standing now, from one look-up of the key with its
  // revocations that count (the earliest effective_at counts): none when the
  // directory holds no row for it; `unusable` says why it may not verify
  // now (usable_signer's texts), none while it is in force. The service
  // keeps what its look-ups read (at most 4,096 keys) while nothing may have
  // changed the key rows, so that a held key costs no read; its standing is
  // still judged at each call by the time of that call. This engine's own
  // writes of the rows (a revocation, a replacement, a completion, a purge)
  // empty the kept keys as soon as they have run, before their operation
  // returns. Another writer's: on SQLite any other connection's commit to
  // the file, an engine's or not (the sqlite3 shell's), empties them at the
  // next look-up (db::SqliteCommitWatch); on
  // PostgreSQL the commit's notification empties them, as soon as it comes
  // (normally within milliseconds; within 3 s on a listener's connection
  // that fails silently), and no row is kept while the listener is not
  // connected (db::PgKeyRowChanges).
  struct KeyStanding {
    directory::KeyRecord key;
    std::optional<std::string> unusable;
  };
  Task<std::optional<KeyStanding>> key_standing(std::string key_id) const;
  // Whom a key speaks for now: the identity its row names, judged along its
  // chain of registrations as the directory holds it at this moment
  // (daskor/directory/key_binding.hpp), from the kept rows (the key's and
  // each link's, kept as key_standing keeps them and dropped with any of
  // them) or one read of the rows not kept; with its standing as
  // key_standing gives it. None: not held.
  struct KeyBindingNow {
    directory::KeyRecord key;
    std::optional<std::string> unusable;
    directory::Binding binding;
  };
  Task<std::optional<KeyBindingNow>> key_binding(std::string key_id) const;
  // The metadata of a live (not soft-removed) peer.
  Task<std::optional<directory::PeerMetadataRow>> peer_metadata_for(std::string key_id) const;
  // The encryption keys of an occurrence while it speaks for its identity:
  // none for an occurrence bound to no identity, one that published no keys,
  // or one whose valid_until has come (from that instant on it no longer
  // speaks).
  Task<std::optional<directory::EncryptionPubkeys>> encryption_pubkeys_for_occurrence(
      std::string occurrence_key_id) const;

  // --- the rows no rule of the service's applies to yet -----------------------
  // Plain calls over the directory's rows, as the store answers them (its
  // writes still run their own admission): the transport's replication
  // reaches them here, so a rule moved into the service later holds for it.
  using Since = std::optional<common::UtcTime>;

  // --- attestations ---
  // About a key.
  Task<std::vector<directory::Attestation>> list_attestations_for(std::string attested_key_id) const;
  // Federation-tier ones issued by a key, newest first.
  Task<std::vector<directory::Attestation>> list_attestations_by(std::string attesting_key_id) const;
  Task<std::optional<directory::Attestation>> get_attestation(std::string attestation_id) const;

  // --- occurrences, groups and proofs ---
  Task<std::vector<groups::IdentityOccurrence>> list_identity_occurrences_for(std::string identity_key_id) const;
  Task<std::optional<groups::Family>> lookup_family(std::string family_key_id) const;
  Task<std::vector<groups::Family>> list_families_for_member(std::string member_identity_key_id) const;
  Task<std::optional<groups::Community>> lookup_community(std::string community_key_id) const;
  Task<std::vector<groups::Community>> list_communities_for_member(std::string member_identity_key_id) const;
  Task<void> put_identity_occurrence_revocation(groups::IdentityOccurrenceRevocation revocation) const;
  Task<void> put_family_membership_revocation(groups::FamilyMembershipRevocation revocation) const;
  Task<void> put_community_membership_revocation(groups::CommunityMembershipRevocation revocation) const;
  Task<std::vector<groups::IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string identity_key_id) const;
  Task<std::vector<groups::FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string family_key_id) const;
  Task<std::vector<groups::CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string community_key_id) const;
  Task<std::vector<groups::LocationProof>> list_location_proofs_for(std::string subject_key_id) const;

  // --- organizations, memberships, partner records ---
  // Replication feeds: rows asserted after `since`, by (asserted_at, id); a run of
  // rows of one asserted_at comes whole even past `limit`.
  Task<std::vector<groups::Organization>> list_organizations_since(Since since, std::uint32_t limit) const;
  Task<std::vector<groups::OrgMembership>> list_org_memberships_since(Since since, std::uint32_t limit) const;
  Task<std::vector<groups::SignedPartnerRecord>> list_signed_partner_records_since(Since since,
                                                                                   std::uint32_t limit) const;

  // --- trust grants ---
  Task<std::optional<directory::TrustRow>> lookup_trust(std::string key) const;

  // --- the topology's writes: each judged here before its row is written ----
  // (directory_service_topology.cpp), its record's texts first. A refusal
  // stores nothing; the store's own refusals (an unknown key, a repeated row)
  // follow as its write reports them.
  //
  // An occurrence's device_class of the closed set, its encryption keys (when
  // it publishes them) a valid X25519 and ML-KEM-768 pair: judged after the
  // row's texts, as the store's write runs the check (DeviceClassNotInClosedSet,
  // the encryption keys' InvalidArgument).
  Task<void> put_identity_occurrence(groups::IdentityOccurrence occurrence) const;
  // A group's consensus_protocol parses (ConsensusProtocolUnparseable). A
  // geographic community's members each hold a location proof in force now
  // whose cell lies within the community's constraint cell (InvalidArgument
  // naming the first member without one); their proofs are read one member
  // at a time.
  Task<void> put_family(groups::Family family) const;
  Task<void> put_community(groups::Community community) const;
  // A valid lower-case H3 cell of the stated resolution, at resolution 7 or
  // coarser (InvalidArgument).
  Task<void> put_location_proof(groups::LocationProof proof) const;
  // Not dated ahead of the clock beyond its skew, no payment processor's
  // identifier in the envelope, then the role gate: the attester a root
  // steward of `root_stewards` or holding an org_admin grant in force,
  // chained to one, among the organization's stored memberships, its
  // signature verified under `key_directory`. The gate runs inside the
  // store's write, beside its read of the memberships: one trip.
  Task<void> put_organization(groups::Organization organization,
                              std::vector<verification::ThresholdMember> key_directory,
                              std::vector<std::string> root_stewards) const;
  Task<void> put_org_membership(groups::OrgMembership membership,
                                std::vector<verification::ThresholdMember> key_directory,
                                std::vector<std::string> root_stewards) const;
  // The same envelope checks, a steward quorum over `steward_roster`, a
  // threshold a 32-bit integer holds (InvalidArgument "threshold {} out of
  // range"), then no revision rollback against the license's stored records,
  // judged inside the store's write: one trip.
  Task<void> put_partner_record(groups::SignedPartnerRecord record,
                                std::vector<verification::ThresholdMember> steward_roster) const;

  // --- signatures checked against the directory's keys ---------------------
  // The signer's key while in force, from one look-up of the key with its
  // revocations, else what verify_hybrid refuses before any signature work:
  // Crypto "verify_unknown_key" (rules::kUnknownKeyText, with the codes
  // callers report in daskor/rules/verify_refusal.hpp), Crypto "federation
  // directory lookup: {}", or Crypto naming the key and why it may not
  // verify now, by its standing (above) as key_standing judges it: "key {} is not
  // yet valid (valid_from {})", "key {} has expired (valid_until {})" or "key
  // {} is revoked (effective_at {})" (the earliest revocation whose effective
  // time has come). The record is the directory's held one, shared and never
  // changed (a later read of the key holds a new one): nothing is copied for
  // a signer found.
  common::Task<tl::expected<std::shared_ptr<const directory::KeyRecord>, verification::HybridVerifyError>>
  usable_signer(std::string signing_key_id) const;
  // The signer's registered keys verify the signature over `canonical_bytes`
  // under `policy`, after usable_signer's refusals.
  common::Task<verification::HybridVerifyResult> verify_hybrid(
      std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
      std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
      std::optional<verification::HybridDuration> row_age) const;

  // --- peers, trust grants and goals --------------------------------------------
  // The operator's own rows: each rule below is judged here, and a rule that
  // needs a stored row runs inside the store's transaction, over the row it
  // locked, so every write costs the one trip it did before.
  //
  // A key row and its peer metadata row, written together.
  Task<void> add_peer_record(std::string key_id, std::string pubkey_ed25519_base64, std::string identity_type,
                             std::optional<std::string> transport_identity) const;
  // Peers written whole or not at all (the transport's start-up seeds its
  // canonical peers so): every peer's texts, then each peer's own checks as
  // add_peer_record makes them, are judged before anything is written; then
  // one transaction writes each peer's key and metadata rows and sets its
  // alias and notes when given, as update_peer_alias and update_peer_notes
  // do. The first refusal of any peer writes nothing. (Over a directory
  // alone the peers are written one after the other once all are judged.)
  struct PeerSeed {
    std::string key_id;
    std::string pubkey_ed25519_base64;
    std::string identity_type;
    std::optional<std::string> transport_identity;
    std::optional<std::string> alias;
    std::optional<std::string> notes;
  };
  Task<void> add_peers(std::vector<PeerSeed> peers) const;
  // A live peer's metadata changed, as it stands after the change; no live
  // peer is PeerNotFound, then a row whose texts a backend could not hold is
  // TextRefused (rules/record_texts.hpp: "alias holds a NUL byte", "notes is
  // {} bytes, above ...", "policy_blob holds a NUL byte"). Nothing is written
  // on a refusal.
  Task<directory::PeerMetadataRow> update_peer_alias(std::string key_id, std::optional<std::string> alias) const;
  Task<directory::PeerMetadataRow> update_peer_notes(std::string key_id, std::optional<std::string> notes) const;
  Task<directory::PeerMetadataRow> update_peer_trust(std::string key_id, directory::TrustClass trust) const;
  Task<directory::PeerMetadataRow> update_peer_policy(std::string key_id, common::json::Value policy) const;
  // Soft marks a live peer removed (a new add starts it afresh); hard deletes
  // its key row and metadata. No live peer is PeerNotFound; a hard removal
  // while attestations name the key (attesting, attested or scrub key) is
  // HardRemoveWithActiveAttestations with their count; then, while rows of
  // the outbound queue name it, Backend "remove_peer_record: key_id {} is
  // named by {} rows of the outbound queue ..." (their key is replaced with
  // replace_public_key instead); another row naming it (a goal, a
  // revocation) is the database's refusal, Backend.
  Task<void> remove_peer_record(std::string key_id, bool hard) const;
  // The grant of a key the directory holds: its texts (TextRefused), then
  // TrustGrant::validate's refusals, then InvalidArgument "federation_keys
  // row {} does not exist — call put_public_key first".
  Task<void> grant_trust(directory::TrustGrant grant) const;
  // Ends the key's grant now; an ended grant or a key without one stays as
  // it is. InvalidArgument "key must be non-empty" / "revoked_by must be
  // non-empty", then TextRefused.
  Task<void> revoke_trust(std::string key, std::string revoked_by) const;
  // Its texts first (TextRefused); the same goal again succeeds, other
  // content under its goal_id is Conflict "goal_id {} already exists with
  // different content". A declarer the directory does not hold is the
  // database's refusal, InvalidArgument "FK constraint violated on put_goal:
  // {}".
  Task<void> put_goal(groups::Goal goal) const;
  // A goal is retired once: a second retirement keeps the first retired_at;
  // an unknown goal is InvalidArgument "goal_id {} does not exist".
  Task<void> retire_goal(common::Uuid goal_id, common::UtcTime retired_at) const;

  // --- rooting: whether a claimed binding is vouched for -----------------------
  // Whether the claimed (key_id, Ed25519 key) pair is the directory's and
  // roots in a steward (topology_queries.hpp: every row's signature holds
  // up to a self-signed steward bootstrap), and the key speaks for its
  // identity now, judged along its chain as key_binding judges it: the one
  // judgement ingest, verification and the Python binding's root_binding
  // all make. Where it does not: the key itself out of force is
  // UnknownKeyId, as lookups answer it; a link out of force is
  // BrokenProvenanceLink naming the key below it and itself; a chain ending
  // at a row no trust anchor gave is NotRootedAtSteward naming that row; a
  // registration that may not bind what it names (its registrar re-keyed,
  // no steward, or the identity bound through another chain) is
  // UnsignedProvenanceLink, its detail the rule's words. A look-up that
  // fails is DirectoryError. Never fails otherwise: a directory failure is
  // the DirectoryError verdict.
  common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> root_binding(
      std::string key_id, std::string claimed_pubkey_ed25519_base64) const;
  // The registrations from `key_id` through each signer to the first
  // self-signed one, as stored (no standing judged).
  common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> provenance_chain(std::string key_id) const;

  // --- the cohort scope an envelope claims (cohort_admission.hpp) -------------
  // `claimed` judged under `enforcement` against the scope the sender's peer
  // metadata records (read only for a claim other than Public;
  // directory_service_peers.cpp). Never fails: metadata that cannot be read is
  // judged as nothing recorded, and the verdict says why it could not.
  common::Task<CohortAdmission> admit_cohort_scope(std::string sender_key_id,
                                                   std::optional<trace::CohortScope> claimed,
                                                   CohortEnforcement enforcement) const;

  // Where the rows of the records replication offers its peers stand
  // against the writes (db::kReplicatedTables): a listing of them read
  // between two equal stamps still stands while the stamp stays so. It
  // moves with every statement of this process that may have written them
  // (whichever engine or client made it), and on SQLite with every commit of
  // another connection to the file; on PostgreSQL another engine's writes
  // of them move it only where they are of the key rows (their
  // notifications). None while no stamp may be had (key_standing's cases).
  struct RowsStamp {
    std::uint64_t local = 0;
    std::uint64_t shared = 0;
    friend bool operator==(const RowsStamp&, const RowsStamp&) = default;
  };
  std::optional<RowsStamp> replicated_rows_stamp() const noexcept;

  // The same for every copy of one service and different for another's: what
  // a holder keys its state per directory by (the transport's host, one per
  // engine).
  const void* identity() const noexcept { return parts_.get(); }

  // A copy whose writes of key records, attestations and revocations take
  // them as delivered by the peer `peer_key_id` (replication's), not given
  // by the operator: a record whose envelope leaves out what it says, one
  // that carries no signature, a revocation's count by its giver, and a key
  // row's place under its key id then follow whether that peer is a trust
  // anchor (a trust grant in force, or the installed trust gate's
  // admission). Every other call is the service's own.
  DirectoryService delivered_by(std::string peer_key_id) const;

  struct Parts;
  explicit DirectoryService(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<const Parts> parts_;
  std::optional<std::string> delivered_by_;  // none: the operator's writes
};

}  // namespace daskor::engine
