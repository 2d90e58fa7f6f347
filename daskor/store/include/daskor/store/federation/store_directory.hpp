// The federation directory of a Store: every operation a
// FederationDirectory leaves to its backend, written once over the store's
// lane (sql/db.hpp), with its rows bound and read from their record
// descriptions. Operations are grouped by file under src/federation/.
//
//   auto dir = store.directory();                  // one per store
//   auto key = co_await dir->lookup_public_key("k1");
//
// Failures are FederationError values whose Backend texts start with the
// operation's name.
//
// The directory's rules are not applied here: the engine's directory service
// decides what may be written (an attestation's axis schema, trust gate,
// key, dimension, cohort label, write scope and identifiers; a key's
// registration; a revocation's fields and anti-rollback; a local-tier
// attestation's eligibility and dimension; what may complete a row's hybrid
// signature; the arguments of peers, trust grants and goals) and hands a
// write the part of its rule that needs a stored fact (PeerChange,
// PeerRemovalCheck, GoalRetirement, ... of federation_directory.hpp), to run
// beside the statement's own read of it, over the locked row, on the lane.
//
// Ownership: shares the lane with its store. Thread-safety: as
// FederationDirectory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/export.hpp"
#include "common/json_error.hpp"
#include "crypto/primitives.hpp"
#include "daskor/db/db.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/reads/trace_reads.hpp"

namespace daskor::store::federation {

// The Ed25519 key of a key or peer row: canonical padded base64 of 32 bytes
// that decode as a point of the prime-order group (small-order and
// mixed-order points refused). The failure is InvalidArgument: "public_key_base64
// decode: {}", "public_key_base64 wrong length: got {}, expected 32" or
// "public_key parse: {}".
DirectoryResult<void> parse_ed25519_public_key(std::string_view pubkey_ed25519_base64);

// The advisory lock spaces of the admissions of organizations and
// memberships (by organization) and of partner records (by license) on
// PostgreSQL: pg_advisory_xact_lock(space, hashtext(id)) is taken before the
// rows a check reads, so two engines admitting records of one id take turns.
inline constexpr std::int32_t kOrganizationAdmissionLockSpace = 0x4F524741;  // "ORGA"
inline constexpr std::int32_t kLicenseAdmissionLockSpace = 0x4C494345;       // "LICE"

// Which stored revocations count, as a condition over a revocation row
// named `alias` at the statement's own clock: all but those the directory
// judged not to (admitted false, V112), and of those a peer signed of a key
// it gave (counts_on_grant_of, V128), only while the key's row is still
// that peer's and the peer's trust grant is in force. A row nobody judged
// yet counts as it did before it was judged; the engine judges such rows
// when it opens.
std::string revocation_counts(db::SqlDialect dialect, std::string_view alias = "r");
// The rule revision of the verdicts this version makes (verdict_rule, V125);
// a verdict of an earlier rule that a revocation counts for nothing is made
// again (kRevocationUnjudged).
inline constexpr std::int64_t kRevocationVerdictRule = 3;
// The revocations whose verdict is still to be made by this rule: those
// nobody judged, and those an earlier rule found not to count.
inline constexpr std::string_view kRevocationUnjudged =
    "(admitted IS NULL OR (admitted = FALSE AND verdict_rule IS NULL))";

// The signing keys of `key_ids` this directory holds (every key it holds
// for none), each as lookup_signing_key reads it, in one statement on the
// caller's connection.
db::DbResult<std::vector<SigningKey>> signing_keys_on(db::Db& db, const std::optional<std::vector<std::string>>& key_ids);
// The same for `key_ids` and every row of their registration chains (each
// key's signer, that signer's, up to directory::kMaxBindingLinks links), in
// one statement: what judging whom they speak for reads
// (directory::judge_binding).
db::DbResult<std::vector<SigningKey>> signing_chains_on(db::Db& db, const std::vector<std::string>& key_ids);

// What ingest judges a signing key by at `now`: its start
// (directory::key_validity_start), its end, the earliest revocation that
// counts, and whom it speaks for, judged along its chain among `chain` (the
// rows signing_chains_on read with it) by directory::judge_binding.
ingest::SignerKeyRow signer_key_row(const SigningKey& signing, const directory::KeyLinkLookup& chain,
                                    const common::UtcTime& now);

// Which table a batch of post-quantum halves completes.
enum class PqcRowKind { key, attestation, revocation };

// One row's post-quantum half for attach_pqc_signatures: `id` is the key_id,
// attestation_id or revocation_id; the ML-DSA-65 key is stored for key rows
// only (an attestation or revocation is checked against its signer's).
struct PqcCompletion {
  std::string id;
  std::string pubkey_ml_dsa_65_base64;
  std::string scrub_signature_pqc;
};

// One of a signer's own hybrid-pending rows, listed for that signer to
// complete in this process (list_own_pending): the row as read, the exact
// text of its envelope column, and the key row of its scrub_key_id read in
// the same statement batch (null when there is none). The half is made over
// the listed bytes; attach_own_pqc_signatures stamps it only while the row
// still holds them.
struct OwnPendingRow {
  std::variant<directory::KeyRecord, directory::Attestation, directory::Revocation> row;
  std::string envelope_text;
  std::shared_ptr<const directory::KeyRecord> signer;

  const std::string& id() const;
  const common::json::Value& envelope() const;
  const std::string& scrub_signature_classical() const;
};

// A listed own row with the ML-DSA-65 half its signer made over the row's
// canonical envelope followed by its classical signature.
struct OwnPqcCompletion {
  OwnPendingRow listed;
  std::string pubkey_ml_dsa_65_base64;
  std::string scrub_signature_pqc;
};

// A row a post-quantum half is to complete, as its attach read it, handed
// to the caller's check of the half: whether a row has the id and already has
// its half, what the half is made over, the key row its scrub_key_id names
// (read for a pending row; null when there is none) and the half itself. The
// views last for the check's call only.
struct PqcAttachCandidate {
  PqcRowKind kind = PqcRowKind::key;
  std::string_view table;  // the row's table, as refusals name the row
  std::string_view id;
  bool found = false;
  bool complete = false;
  const common::json::Value* envelope = nullptr;
  std::string_view original_content_hash;
  std::string_view scrub_signature_classical;
  std::string_view scrub_key_id;
  std::string_view row_key_id;                 // a key row's own key_id; empty for other rows
  std::string_view row_pubkey_ed25519_base64;  // a key row's own Ed25519 key
  // A key row add_peer_record wrote for a peer it did not hold, as the row
  // records it (a row of the same content that came another way is not
  // one). Read for the attach of one row only.
  bool bare_peer_row = false;
  const directory::KeyRecord* signer = nullptr;
  std::string_view pubkey_ml_dsa_65_base64;  // the half's key (a key row stores it)
  std::string_view scrub_signature_pqc;
};

// Where a key row comes from, as the row records it (SigningKey's
// directory::KeyStandingFacts); the default is the operator's.
struct KeyProvenance {
  bool from_anchor = true;
  std::optional<std::string> given_by;
  bool given_on_grant = false;
  std::optional<std::string> registered_under;
  bool identity_bound_elsewhere = false;

  // Whether a row given so is more an anchor's word than one given as
  // `stored`: an anchor's over a stranger's, the operator's over a peer's.
  bool outranks(const directory::KeyStandingFacts& stored) const noexcept {
    if (!from_anchor) return false;
    if (!stored.from_anchor) return true;
    return !given_by && (stored.given_by || stored.given_on_grant);
  }
};

// A revocation's verdict, as its row records it: whether it counts, and
// the peer whose trust grant its count rests on (a peer's revocation of a
// key it gave).
struct RevocationCount {
  bool counts = false;
  std::optional<std::string> on_grant_of;
};

class StoreDirectory final : public FederationDirectory {
 public:
  // The directory over `lane`; its cursor-paged listings of keys,
  // attestations and revocations over `listing_lane` (the store's
  // single-attempt lane), over `lane` when none is given.
  explicit StoreDirectory(std::shared_ptr<db::DbLane> lane, std::shared_ptr<db::DbLane> listing_lane = nullptr);
  ~StoreDirectory() override;

  // The stamps of the key rows of this directory's database for a cache of
  // them (db::DbLane::key_row_changes): null where none may be kept.
  const db::KeyRowChanges* key_row_changes() const noexcept { return lane_->key_row_changes(); }

  // The puts that also say whether this call stored the row: false when it
  // was held already (a success that wrote nothing), so that a replica can
  // count what it already had. A record is held when the row under its id
  // carries the same row hash, that is the same record byte for byte (for a
  // structural composer also when an equal one was recorded); other content
  // under the same id is refused as by the plain put. The plain puts answer
  // a held record with success too.
  //
  // A caller's admission of a federation-tier attestation runs inside the
  // write, on the database's thread, between the read of the attesting key's
  // row as lookup_signing_key reads it (none: the key is not registered) and
  // the insert, so the look-up costs no trip of its own; it must not block
  // (checking a signature is not blocking). It is handed the row
  // as it will be stored (tier, times cut to the microsecond, row hash),
  // whose keys, type, envelope and scope are the caller's. Its refusal is the
  // write's, and nothing is stored; the refusal it answers instead (none:
  // admitted) is one the write reports last, after `deferred` below, as the
  // caller's final word on the row (its signature). Without one the row is
  // written as given.
  //
  // `attesting_key` is the caller's held copy of that row, if it keeps one
  // (a cache stamped by key_row_changes): the write takes it in place of its
  // own read while the stamp is still the one it was read at, checked on the
  // database's thread just before the admission, so a key row written since
  // by this process or any other writer the stamp hears of is read again.
  // A row the write read itself is handed to `keep` with the stamp taken
  // before its read.
  //
  // `composer` names the attestation a structural composer acts on: the
  // write then looks for an equal composer by the same key under that key's
  // row, and holds the record if one was recorded. `deferred` is a refusal
  // the caller found in the record, reported only once no equal composer was
  // found, so that a repeat succeeds whatever it carries.
  //
  // The admission may also find the record's post-quantum half not to
  // verify under its signer's ML-DSA-65 key (half_to_come): the row is then
  // stored without it, pending, as a half still to come. Other content under
  // the attestation's id is a Conflict, but the same record that completes
  // the row pending its half: that row is completed with it.
  struct AttestationVerdict {
    std::optional<FederationError> refusal;  // reported last; none: admitted
    bool half_to_come = false;
  };
  // `attesting_key` null: the key is not registered.
  using AttestationAdmission =
      std::function<DirectoryResult<AttestationVerdict>(const Attestation&, const SigningKey* attesting_key)>;
  struct HeldAttestingKey {
    std::shared_ptr<const SigningKey> row;  // null: not held
    db::KeyRowStamp read_at;                // the stamp `row` was read at
    std::function<void(const std::shared_ptr<const SigningKey>&, const db::KeyRowStamp&)> keep;
  };
  struct AttestationWrite {
    std::optional<std::string> composer;
    std::optional<FederationError> deferred;
    std::optional<HeldAttestingKey> attesting_key;
  };
  DirectoryTask<bool> put_attestation_if_new(Attestation attestation, AttestationAdmission admit = {},
                                             AttestationWrite write = {});
  // The same write as a step of another write's transaction, which the
  // caller runs on that transaction's connection (a blob row and the holder
  // claim that names it, stored together or not at all). It begins no
  // transaction of its own; a failed step leaves the caller's to roll back.
  // Its answer is put_attestation_if_new's.
  using AttestationStep = std::function<DirectoryResult<bool>(db::Db&)>;
  static AttestationStep attestation_step(Attestation attestation, AttestationAdmission admit = {},
                                          AttestationWrite write = {});
  // A key's admission runs once its texts are found storable and before its
  // row hash is taken; it may put the record in its canonical form. Its
  // refusal is the write's.
  using KeyAdmission = std::function<DirectoryResult<void>(KeyRecord&)>;
  DirectoryTask<bool> put_public_key_if_new(KeyRecord record, KeyAdmission admit = {});
  using KeyProvenance = federation::KeyProvenance;
  // The write put_public_key_if_new makes, recording the row's provenance,
  // which answers other content under the key_id with what is stored there
  // (its row hash and whether an anchor gave it) instead of refusing it, for
  // the caller to judge: the row is left as it was. The record itself pending
  // its post-quantum half, which the record carries (and its caller found to
  // verify), is completed with it: the half and its ML-DSA-65 key. The same
  // record given by a source that outranks the row's (KeyProvenance::
  // outranks: the operator confirming a stranger's row, say) takes that
  // source's provenance: `confirmed`.
  struct KeyPut {
    enum class Outcome : std::uint8_t { inserted, same, completed, confirmed, different };
    Outcome outcome = Outcome::inserted;
    std::string row_hash;     // the record's
    std::string stored_hash;  // different: the row's
    bool stored_from_anchor = true;
    KeyProvenance provenance;  // the record's, as given or as its rule judged it
  };
  DirectoryTask<KeyPut> put_key_row(KeyRecord record, KeyAdmission admit, KeyProvenance provenance);
  // What a key write reads in its own trip, before its insert, for the rule
  // that gives the row its provenance (the directory service's): the trust
  // grant of the peer that gave the record, and the rows naming the record's
  // identity (anchors' first, at most `limit`), with the registration chains
  // of those rows and of the record's registrar when any row names it.
  struct KeyGivingQuestion {
    struct Identity {
      std::string type;
      std::string ref;
      std::uint32_t limit = 0;
      std::string registrar;
    };
    std::optional<std::string> giver;  // none: no grant is read
    std::optional<Identity> identity;  // none: no row naming it is read
  };
  struct KeyGivingFacts {
    std::optional<TrustRow> giver_grant;
    std::vector<SigningKey> identity_binders;
    std::vector<SigningKey> chains;
  };
  // Runs on the database's thread, between the reads and the insert: it
  // reads nothing and waits for nothing.
  using KeyProvenanceRule = std::function<KeyProvenance(const KeyGivingFacts&)>;
  // put_key_row with the provenance the rule gives over what `question`
  // reads, in one trip to the database's thread: a peer's registration
  // costs its write one hand-off, as the operator's does.
  DirectoryTask<KeyPut> put_key_row(KeyRecord record, KeyAdmission admit, KeyGivingQuestion question,
                                    KeyProvenanceRule rule);
  // The record takes the place of whatever row its key_id holds, in one
  // transaction with the row locked: every column the record writes is
  // overwritten, so the row's key_id, every row of another table naming it
  // (queued envelopes, attestations, revocations, goals, the peer's
  // metadata) and the key's trust grant stay as they are. Admitted as
  // put_public_key_if_new admits; its answer: whether a row was replaced,
  // stored afresh, or already held this content, with the replaced row's
  // hash.
  // The row records `provenance`. With `only_over`, only the row of that
  // row hash is replaced: any other row under the key_id (or none) is left
  // as it is, answered `moved`.
  struct KeyReplacement {
    enum class Outcome : std::uint8_t { inserted, same, replaced, moved };
    Outcome outcome = Outcome::inserted;
    std::string row_hash;                      // the row's hash now
    std::optional<std::string> replaced_hash;  // the hash of the row replaced
  };
  DirectoryTask<KeyReplacement> replace_public_key(KeyRecord record, KeyAdmission admit = {},
                                                   KeyProvenance provenance = {},
                                                   std::optional<std::string> only_over = std::nullopt);
  // A revocation's admission runs on the database's thread, in the write's
  // transaction under the revoked key's row, once the record is known not to
  // be held already: it sees the record as it will be stored and the signed
  // times (scrub_timestamp) of the key's stored revocations, none for a
  // stored time that does not read as an instant. It must not block. Without
  // one the row is written as given.
  // The stored signed times are those of the revocations that count
  // (kRevocationCounts). `counts`: the caller's verdict on whether the
  // revocation counts, which the row records (none: stored unjudged). Other
  // content under its revocation_id is a Conflict, but the same record that
  // completes the row pending its half: that row is completed with it.
  using RevocationAdmission = std::function<DirectoryResult<void>(
      const Revocation&, const std::vector<std::optional<common::UtcTime>>& stored_signed_times)>;
  DirectoryTask<bool> put_revocation_if_new(Revocation revocation, RevocationAdmission admit = {},
                                            std::optional<RevocationCount> counts = std::nullopt);
  // The revocations whose verdict is still to be made (kRevocationUnjudged:
  // stored before the directory judged them, by a store alone, or found not
  // to count by an earlier rule), at most `limit`, by revocation_id after
  // `after`; and the verdicts on them, each row's set once (a row judged
  // meanwhile keeps its verdict).
  DirectoryTask<std::vector<Revocation>> list_unjudged_revocations(std::optional<std::string> after,
                                                                   std::uint32_t limit);
  DirectoryTask<void> record_revocation_verdicts(std::vector<std::pair<std::string, bool>> verdicts);
  // The revocations of `revoked_key_id` not signed by it that count by the
  // verdict of a rule before this one (verdict_rule below
  // kRevocationVerdictRule), made to count for nothing by this one (in one
  // statement), and answered: this engine's own key is revoked only by its
  // operator's word, which such a row does not show.
  DirectoryTask<std::vector<Revocation>> discount_earlier_revocations_by_others(std::string revoked_key_id);

  // What the key id `key_id` signed while its row held other keys than
  // `holds` now: the rows of its attestations (as attesting key) and of its
  // revocations (as revoking key) for which `signed_under_holds` is false
  // are dropped, attestations deleted and revocations kept counting for
  // nothing, in one transaction. `signed_under_holds` runs on the
  // database's thread and must not block (a signature check does not).
  // Answers how many of each were dropped.
  struct SignedUnder {
    std::function<bool(const Attestation&)> attestation;
    std::function<bool(const Revocation&)> revocation;
  };
  struct Dropped {
    std::uint64_t attestations = 0;
    std::uint64_t revocations = 0;
  };
  DirectoryTask<Dropped> drop_signed_under_other_keys(std::string key_id, SignedUnder signed_under_holds);

  // The key rows an upgrade took the standing of (standing_lost_at_upgrade,
  // V128), and the open's settlement of them: `restored` get their standing
  // back (this engine's own chain), and every such row is no longer marked.
  DirectoryTask<std::vector<SigningKey>> list_standing_lost_at_upgrade();
  DirectoryTask<void> settle_standing_lost_at_upgrade(std::vector<std::string> restored);

  // Peers written whole or not at all, in one transaction: each peer's key
  // row and metadata row as add_peer_record writes them, then its changes
  // (PeerChange, as update_peer_metadata runs them) over its live row, in
  // list order. Every peer's own arguments are judged before the
  // transaction begins; the first refusal, before or in it, writes nothing.
  struct PeerSeed {
    directory::AddPeerRecordPayload peer;
    std::vector<PeerChange> changes;
  };
  DirectoryTask<void> add_peers(std::vector<PeerSeed> peers);

  // A local-tier attestation written in one transaction under its attesting
  // key's row, its attestation_id the answer. `replaced_dimension` names the
  // dimension whose earlier local rows of that key it replaces (none: it is
  // appended). The admission runs on the database's thread between the read
  // of the attesting key's identity type (none: not registered) and the
  // write; it must not block. Without one only an unregistered key is
  // refused.
  using LocalAttestationAdmission =
      std::function<DirectoryResult<void>(const std::optional<std::string>& identity_type)>;
  DirectoryTask<std::string> put_local_attestation(LocalAttestationInput input,
                                                   std::optional<std::string> replaced_dimension,
                                                   LocalAttestationAdmission admit = {});

  // What a delegation walk reads of a level of keys, in one statement: the
  // federation-tier "delegates_to" attestations issued by any of
  // `delegating_key_ids`, and beside them each key's withdrawals
  // ("withdraws", "recants") of a key it delegates to. A withdrawal of a key
  // its issuer does not delegate to annotates no delegation and is left out.
  // Each key's rows come in list_attestations_by's order (newest asserted_at
  // first, ties by attestation_id); rows of different keys interleave. At
  // most kMaxKeysPerDelegationRead keys, so that a statement's values stay
  // bounded (InvalidArgument beyond); no keys reads nothing.
  static constexpr std::size_t kMaxKeysPerDelegationRead = 256;
  DirectoryTask<std::vector<Attestation>> list_delegations_by(std::vector<std::string> delegating_key_ids);

  // The keyset-paged listings of the Python API, newest first, behind caller
  // admission (reader_facts.hpp): attestations by (asserted_at,
  // attestation_id), revocations by (revoked_at, revocation_id). Federation
  // rows are shown by their cohort scope over attested_key_id; a local row
  // only to the occurrence that wrote it (its attesting key, as the
  // occurrence or as its identity); revocations carry no scope. Limits are
  // 1 to 10000; a cursor is "v1" and names a UUID. A cursor time finer than
  // the stored microseconds still splits the rows exactly.
  common::Task<ScopedRead<read::AttestationListPage>> list_attestations_page(
      directory::AttestationFilter filter, std::optional<read::AttestationCursor> cursor, std::int64_t limit,
      ReaderAdmission admission);
  common::Task<ScopedRead<read::AttestationListPage>> list_attestations_for_page(
      std::string target_key_id, std::optional<read::AttestationCursor> cursor, std::int64_t limit,
      ReaderAdmission admission);
  common::Task<ScopedRead<read::RevocationListPage>> list_revocations_page(read::RevocationFilter filter,
                                                                           std::optional<read::RevocationCursor> cursor,
                                                                           std::int64_t limit,
                                                                           std::optional<std::string> caller);
  // Revocations and keys take the caller alone: the directory's facts about
  // it are read (a look-up that fails refuses it as above) and nothing is
  // narrowed. Keys newest valid_from first, ties by key_id: every caller sees
  // every key. The cursor's key id is any text; times are compared as stored.
  common::Task<ScopedRead<read::FederationKeyListPage>> list_federation_keys_page(
      read::FederationKeyFilter filter, std::optional<read::FederationKeyCursor> cursor, std::int64_t limit,
      std::optional<std::string> caller);

  DirectoryTask<void> put_public_key(KeyRecord record) override;
  DirectoryTask<std::optional<KeyRecord>> lookup_public_key(std::string key_id) override;
  DirectoryTask<std::optional<SigningKey>> lookup_signing_key(std::string key_id) override;
  // The key's row and every row of its registration chain, as
  // signing_chains_on reads them, in one trip; empty when the key is not held.
  DirectoryTask<std::vector<SigningKey>> lookup_signing_chain(std::string key_id);
  // At most `limit` rows naming one identity (identity_type and
  // identity_ref), those a trust anchor gave first, then by key_id.
  DirectoryTask<std::vector<SigningKey>> keys_naming_identity(std::string identity_type, std::string identity_ref,
                                                              std::uint32_t limit);
  DirectoryTask<std::vector<KeyRecord>> lookup_keys_for_identity(std::string identity_ref) override;
  DirectoryTask<std::vector<KeyRecord>> list_keys_by_identity_type(std::string identity_type) override;
  DirectoryTask<void> put_attestation(Attestation attestation) override;
  DirectoryTask<std::string> attestation_upsert_local(LocalAttestationInput input) override;
  DirectoryTask<std::string> attestation_insert_local(LocalAttestationInput input) override;
  DirectoryTask<std::vector<Attestation>> list_attestations_for(std::string attested_key_id) override;
  DirectoryTask<std::vector<Attestation>> list_attestations_by(std::string attesting_key_id) override;
  DirectoryTask<void> put_revocation(Revocation revocation) override;
  DirectoryTask<std::vector<Revocation>> revocations_for(std::string revoked_key_id) override;
  DirectoryTask<void> put_identity_occurrence(IdentityOccurrence occurrence, OccurrenceAdmission admit = {}) override;
  DirectoryTask<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string identity_key_id) override;
  DirectoryTask<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string occurrence_key_id) override;
  DirectoryTask<void> put_family(Family family) override;
  DirectoryTask<std::optional<Family>> lookup_family(std::string family_key_id) override;
  DirectoryTask<std::vector<Family>> list_families_for_member(std::string member_identity_key_id) override;
  DirectoryTask<void> put_community(Community community) override;
  DirectoryTask<std::optional<Community>> lookup_community(std::string community_key_id) override;
  DirectoryTask<std::vector<Community>> list_communities_for_member(std::string member_identity_key_id) override;
  DirectoryTask<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) override;
  DirectoryTask<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) override;
  DirectoryTask<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) override;
  DirectoryTask<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string identity_key_id) override;
  DirectoryTask<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string family_key_id) override;
  DirectoryTask<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string community_key_id) override;
  DirectoryTask<void> put_location_proof(LocationProof proof) override;
  DirectoryTask<std::vector<LocationProof>> list_location_proofs_for(std::string subject_key_id) override;
  DirectoryTask<std::vector<Community>> communities_containing(std::string cell_id) override;
  DirectoryTask<void> put_organization(Organization organization, OrgAdmission admit) override;
  DirectoryTask<void> put_org_membership(OrgMembership membership, OrgAdmission admit) override;
  DirectoryTask<void> put_partner_record(SignedPartnerRecord record, PartnerAdmission admit) override;
  DirectoryTask<std::vector<Organization>> list_organizations_for(std::string org_id) override;
  DirectoryTask<std::vector<OrgMembership>> list_org_memberships_for(std::string org_id) override;
  DirectoryTask<std::vector<PartnerRecord>> list_partner_records_for(std::string license_id) override;
  DirectoryTask<std::vector<Organization>> list_organizations_since(Since since, std::uint32_t limit) override;
  DirectoryTask<std::vector<OrgMembership>> list_org_memberships_since(Since since, std::uint32_t limit) override;
  DirectoryTask<std::vector<PartnerRecord>> list_partner_records_since(Since since, std::uint32_t limit) override;
  DirectoryTask<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(Since since,
                                                                                    std::uint32_t limit) override;
  DirectoryTask<void> attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                               std::string scrub_signature_pqc) override;
  DirectoryTask<void> attach_attestation_pqc_signature(std::string attestation_id,
                                                       std::string scrub_signature_pqc) override;
  DirectoryTask<void> attach_revocation_pqc_signature(std::string revocation_id,
                                                      std::string scrub_signature_pqc) override;
  // The attaches of many rows of one table, each decided as its single
  // attach decides it (verified before it is stamped, at most once), one
  // result per completion in their order. The rows are read in one lane job
  // and updated in another, so a sweep pays the lane's hand-offs once per
  // batch instead of three times a row. The outer failure is the lane's.
  //
  // `check` decides whether each half may complete its row, as read; only a
  // row it passes is stamped (the half, its time, a key row's ML-DSA-65 key,
  // the row hash). The plain attaches above stamp without one.
  using PqcAttachCheck = std::function<DirectoryResult<void>(const PqcAttachCandidate&)>;
  DirectoryTask<std::vector<DirectoryResult<void>>> attach_pqc_signatures(PqcRowKind kind,
                                                                          std::vector<PqcCompletion> completions,
                                                                          PqcAttachCheck check = {});
  DirectoryTask<void> attach_pqc_signature(PqcRowKind kind, PqcCompletion completion, PqcAttachCheck check = {});
  // The completion path for halves the directory's owner made itself, in
  // this process, over rows it listed with list_own_pending; nothing from
  // outside (a caller's signature, a peer's row) may come this way, since
  // the ML-DSA-65 half is not verified again. The listing takes at most
  // `limit` of `signer_key_id`'s own pending rows of `kind`, oldest first,
  // as list_hybrid_pending_* does. The attach runs `check` on each row as
  // listed, on the calling task's thread before the lane (it must not
  // block), and stamps only the rows it passes. Each row is stamped by one guarded UPDATE that also requires the row
  // hash, envelope text, content hash and classical signature it was listed
  // with, all in one transaction: a row changed since it was listed keeps no
  // half over other bytes (InvalidArgument "... changed since it was
  // listed"; it stays pending), one completed meanwhile is a Conflict. One
  // result per completion in their order; the outer failure is the lane's.
  DirectoryTask<std::vector<OwnPendingRow>> list_own_pending(PqcRowKind kind, std::string signer_key_id,
                                                             std::int64_t limit);
  DirectoryTask<std::vector<DirectoryResult<void>>> attach_own_pqc_signatures(std::vector<OwnPqcCompletion> completions,
                                                                              PqcAttachCheck check = {});
  DirectoryTask<std::optional<Attestation>> get_attestation(std::string attestation_id) override;
  DirectoryTask<bool> promote_attestation(std::string attestation_id, std::string scrub_signature_classical,
                                          std::optional<std::string> scrub_signature_pqc,
                                          std::string original_content_hash, std::string scrub_key_id,
                                          common::UtcTime scrub_timestamp,
                                          std::optional<common::json::Value> signed_envelope) override;
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::string signer_key_id,
                                                                        std::int64_t limit) override;
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::string signer_key_id,
                                                                                std::int64_t limit) override;
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::string signer_key_id,
                                                                               std::int64_t limit) override;
  DirectoryTask<bool> grant_trust(TrustGrant grant) override;
  DirectoryTask<void> revoke_trust(std::string key) override;
  DirectoryTask<std::optional<TrustRow>> lookup_trust(std::string key) override;
  DirectoryTask<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter) override;
  DirectoryTask<StoredGoal> put_goal(Goal goal) override;
  DirectoryTask<std::optional<Goal>> get_goal(common::Uuid goal_id) override;
  DirectoryTask<std::vector<Goal>> list_goals(GoalsFilter filter) override;
  DirectoryTask<void> retire_goal(common::Uuid goal_id, common::UtcTime retired_at, GoalRetirement decide) override;
  DirectoryTask<void> add_peer_record(std::string key_id, std::string pubkey_ed25519_base64, std::string identity_type,
                                      std::optional<std::string> transport_identity) override;
  DirectoryTask<void> remove_peer_record(std::string key_id, bool hard, PeerRemovalCheck check) override;
  DirectoryTask<PeerMetadataRow> update_peer_metadata(std::string key_id, PeerChange change) override;
  DirectoryTask<std::optional<PeerMetadataRow>> peer_metadata_for(std::string key_id) override;

 private:
  std::shared_ptr<db::DbLane> lane_;
  std::shared_ptr<db::DbLane> listing_lane_;
};

}  // namespace daskor::store::federation
