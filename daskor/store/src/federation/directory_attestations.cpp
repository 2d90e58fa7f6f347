// The directory's attestations and key revocations: their statements (the
// federation-tier write, which runs its caller's admission beside the key's
// read, the local-tier writes, promotion) and the listings. What may be
// written is the engine's directory service's to decide. Their post-quantum
// completion is in directory_completion.cpp.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/sql_row.hpp"
#include "common/uuid.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/query_support.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_listing.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

using directory::Attestation;
using directory::Revocation;
using namespace dirrows;

namespace {

// Whether the key's row exists; on PostgreSQL it stays locked to the end of
// the transaction, so writes under one key take turns.
DirectoryResult<bool> lock_key_row(db::Db& db, std::string_view operation, const std::string& key_id) {
  db::SqlValues values;
  values.text(key_id);
  auto found = db.query_optional<std::int64_t>(
      fmt::format("SELECT 1 AS one FROM vistrel.federation_keys WHERE key_id = $1{}", row_lock_clause(db.dialect())),
      values, [](db::DbRow& r) { return r.int64("one"); });
  if (!found) return failure<bool>(db_failure(operation, found.error()));
  return found->has_value();
}

template <class T>
DirectoryTask<std::vector<T>> rows_where(std::shared_ptr<db::DbLane> lane, std::string_view operation, std::string sql,
                                         std::string key) {
  auto body = [sql = std::move(sql), key = std::move(key)](db::Db& db) {
    db::SqlValues values;
    values.text(key);
    return db.query_list<T>(sql, values);
  };
  co_return co_await lane->run(std::move(body), db_failure(operation));
}

// One key's federation-tier attestations come in this order, whichever
// listing reads them.
constexpr std::string_view kFederationAttestationOrder = "asserted_at DESC, attestation_id ASC";

std::string federation_attestations_where(std::string_view column) {
  return fmt::format("SELECT {} FROM vistrel.federation_attestations WHERE {} = $1 AND tier = 'federation' ORDER BY {}",
                     db::select_list<Attestation>(), column, kFederationAttestationOrder);
}

// A revocation's times as the columns keep them (to the microsecond), before
// the anti-rollback check and the row hash: two signed times within one
// microsecond would be stored equal, and the check must compare what stays.
void keep_revocation_precision(Revocation& r) {
  keep_stored_precision(r.revoked_at);
  keep_stored_precision(r.effective_at);
  keep_stored_precision(r.scrub_timestamp);
  keep_stored_precision(r.pqc_completed_at);
}

void keep_attestation_precision(Attestation& a) {
  keep_stored_precision(a.asserted_at);
  keep_stored_precision(a.expires_at);
  keep_stored_precision(a.scrub_timestamp);
  keep_stored_precision(a.pqc_completed_at);
}

// The row put_attestation stores, with what its caller found of it.
struct PreparedAttestation {
  Attestation row;
  std::optional<FederationError> deferred;  // reported once no equal composer was found
  std::optional<std::string> composer;      // the attestation a structural composer acts on
  std::optional<StoreDirectory::HeldAttestingKey> attesting_key;
};

PreparedAttestation prepare_attestation(Attestation attestation, StoreDirectory::AttestationWrite write) {
  // Every row written here is federation-tier and never promoted; the row
  // hash is taken over the row as stored, so it verifies when read back.
  attestation.tier = std::string(directory::default_attestation_tier());
  attestation.promoted_at.reset();
  keep_attestation_precision(attestation);
  attestation.daskor_row_hash = directory::row_hash_attestation(attestation);
  return PreparedAttestation{std::move(attestation), std::move(write.deferred), std::move(write.composer),
                             std::move(write.attesting_key)};
}

// A refused insert: InvalidArgument when a foreign key names no row, else
// Backend "<operation>: <cause>".
FederationError insert_failure(const db::DbError& e, std::string_view fk_text, std::string_view operation) {
  if (e.violates(db::Constraint::foreign_key)) return invalid_argument(fmt::format("{}: {}", fk_text, e.message()));
  return db_failure(operation, e);
}

FederationError taken_id_conflict(std::string_view id_member, const std::string& id, const std::string& stored,
                                  const std::string& given) {
  return conflict(
      fmt::format("{} {} already exists with different content (the row's daskor_row_hash {}, the record's {})",
                  id_member, id, stored, given));
}

// What a write answers once its record's id is found taken: false for this
// very record, true for its post-quantum half completing the row pending it,
// the conflict for another record; none while no row holds the id.
std::optional<DirectoryResult<bool>> taken_id_answer(const TakenId& taken, std::string_view id_member,
                                                     const std::string& id, const std::string& given_hash) {
  switch (taken.found) {
    case TakenId::Found::held: return false;
    case TakenId::Found::completed: return true;
    case TakenId::Found::different:
      return failure<bool>(taken_id_conflict(id_member, id, taken.stored_hash, given_hash));
    case TakenId::Found::none: break;
  }
  return std::nullopt;
}

// The row's INSERT; true once it is stored (or its post-quantum half
// completed the row pending it), false when this very row (its id and its
// row hash) was stored before: a record put again is held, while other
// content under the same id is a Conflict. What the id holds is only looked
// for once the insert stored nothing, so a new row costs nothing more.
// Outside a transaction the plain INSERT's unique violation tells that;
// inside one, where PostgreSQL's failed statement would end the transaction,
// the INSERT does nothing on a taken id instead, at the price of
// PostgreSQL's speculative insertion (some 7% of a put_attestation there).
DirectoryResult<bool> insert_attestation(db::Db& db, const PreparedAttestation& prepared,
                                         const std::optional<FederationError>& last, bool in_transaction) {
  if (prepared.deferred) return failure<bool>(*prepared.deferred);
  if (last) return failure<bool>(*last);
  auto values = bound_row(prepared.row);
  if (!values) return failure<bool>(std::move(values).error());
  static const std::string insert = record_insert_sql<Attestation>(kAttestationsTable);
  static const std::string insert_unless_taken = insert + " ON CONFLICT (attestation_id) DO NOTHING";
  auto written = db.execute(in_transaction ? insert_unless_taken : insert, *values);
  const bool violated = !written && written.error().violates(db::Constraint::unique);
  if (!written && !violated)
    return failure<bool>(
        insert_failure(written.error(), "FK constraint violated on attestation insert", "insert attestation"));
  if (written && *written == 1) return true;
  const Attestation& row = prepared.row;
  auto taken = settle_taken_id(db, kAttestationsTable, "attestation_id", row.attestation_id, row,
                               &directory::row_hash_attestation);
  if (!taken) return failure<bool>(db_failure("insert attestation", taken.error()));
  if (auto answer = taken_id_answer(*taken, "attestation_id", row.attestation_id, row.daskor_row_hash))
    return std::move(*answer);
  if (violated)
    return failure<bool>(
        insert_failure(written.error(), "FK constraint violated on attestation insert", "insert attestation"));
  return failure<bool>(backend_error("insert attestation: the row was not stored, and no row holds its id"));
}

// The row stored without its post-quantum half, which its signer's key
// does not verify: a half still to come, as a pending row is completed.
PreparedAttestation without_its_half(const PreparedAttestation& prepared) {
  PreparedAttestation pending = prepared;
  pending.row.scrub_signature_pqc.reset();
  pending.row.pqc_completed_at.reset();
  pending.row.daskor_row_hash = directory::row_hash_attestation(pending.row);
  return pending;
}

// A structural composer: the look-up of an equal one and the insert in one
// transaction under the attesting key's row, so of two equal composers one
// is stored. False when an equal one was already recorded.
DirectoryResult<bool> store_composer(db::Db& db, const PreparedAttestation& prepared,
                                     const std::optional<FederationError>& last) {
  constexpr std::string_view operation = "insert attestation";
  const Attestation& row = prepared.row;
  auto exists = lock_key_row(db, operation, row.attesting_key_id);
  if (!exists) return failure<bool>(std::move(exists).error());
  if (!*exists)
    return failure<bool>(
        invalid_argument(fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
  db::SqlValues values;
  values.text(row.attestation_type);
  values.text(row.attesting_key_id);
  values.text(*prepared.composer);
  auto repeat = db.query_optional<std::int64_t>(
      fmt::format("SELECT 1 AS one FROM vistrel.federation_attestations WHERE attestation_type = $1 AND "
                  "attesting_key_id = $2 AND {} = $3 LIMIT 1",
                  envelope_text_field(db.dialect(), "attestation_envelope", "references_attestation_id")),
      values, [](db::DbRow& r) { return r.int64("one"); });
  if (!repeat) return failure<bool>(db_failure("dedup lookup structural composer", repeat.error()));
  if (*repeat) return false;
  return insert_attestation(db, prepared, last, true);
}

// The attesting key's identity type, read under a lock of its row on
// PostgreSQL; none when the key is not registered.
db::DbResult<std::optional<std::string>> locked_identity_type(db::Db& db, const std::string& key_id) {
  db::SqlValues values;
  values.text(key_id);
  return db.query_optional<std::string>(
      fmt::format("SELECT identity_type FROM vistrel.federation_keys WHERE key_id = $1{}",
                  row_lock_clause(db.dialect())),
      values, [](db::DbRow& r) { return r.text("identity_type"); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings.

DirectoryTask<std::optional<Attestation>> StoreDirectory::get_attestation(std::string attestation_id) {
  return row_by_uuid<Attestation>(lane_, kAttestationsTable, "attestation_id", std::move(attestation_id),
                                  "get_attestation");
}

DirectoryTask<std::vector<Attestation>> StoreDirectory::list_attestations_for(std::string attested_key_id) {
  return rows_where<Attestation>(lane_, "list_attestations_for", federation_attestations_where("attested_key_id"),
                                 std::move(attested_key_id));
}

DirectoryTask<std::vector<Attestation>> StoreDirectory::list_attestations_by(std::string attesting_key_id) {
  return rows_where<Attestation>(lane_, "list_attestations_by", federation_attestations_where("attesting_key_id"),
                                 std::move(attesting_key_id));
}

DirectoryTask<std::vector<Attestation>> StoreDirectory::list_delegations_by(
    std::vector<std::string> delegating_key_ids) {
  constexpr std::string_view operation = "list_delegations_by";
  if (delegating_key_ids.size() > kMaxKeysPerDelegationRead)
    co_return failure<std::vector<Attestation>>(invalid_argument(
        fmt::format("{}: {} keys, at most {}", operation, delegating_key_ids.size(), kMaxKeysPerDelegationRead)));
  if (delegating_key_ids.empty()) co_return std::vector<Attestation>{};
  // Both the rows and the look-up of a withdrawal's delegation go through
  // the index on (attestation_type, attesting_key_id).
  auto body = [keys = std::move(delegating_key_ids)](db::Db& db) {
    db::SqlValues values;
    std::vector<std::string> marks;
    for (const auto& key : keys) marks.push_back(values.text(key));
    return db.query_list<Attestation>(
        fmt::format("SELECT {} FROM vistrel.federation_attestations a WHERE attesting_key_id IN ({}) AND "
                    "attestation_type IN ('delegates_to', 'withdraws', 'recants') AND tier = 'federation' AND "
                    "(attestation_type = 'delegates_to' OR EXISTS (SELECT 1 FROM vistrel.federation_attestations d "
                    "WHERE d.attestation_type = 'delegates_to' AND d.attesting_key_id = a.attesting_key_id AND "
                    "d.attested_key_id = a.attested_key_id AND d.tier = 'federation')) ORDER BY {}",
                    db::select_list<Attestation>(), fmt::join(marks, ", "), kFederationAttestationOrder),
        values);
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<std::vector<Revocation>> StoreDirectory::revocations_for(std::string revoked_key_id) {
  auto body = [key = std::move(revoked_key_id)](db::Db& db) {
    db::SqlValues values;
    values.text(key);
    return db.query_list<Revocation>(
        fmt::format("SELECT {} FROM vistrel.federation_revocations r WHERE revoked_key_id = $1 AND {} ORDER BY "
                    "effective_at DESC, revocation_id ASC",
                    db::select_list<Revocation>(), revocation_counts(db.dialect())),
        values);
  };
  co_return co_await lane_->run(std::move(body), db_failure("revocations_for"));
}

std::string revocation_counts(db::SqlDialect dialect, std::string_view alias) {
  const std::string now = dialect == db::SqlDialect::postgres ? "now()" : "'now'";
  return fmt::format(
      "({0}.admitted IS NOT FALSE AND ({0}.counts_on_grant_of IS NULL OR EXISTS (SELECT 1 FROM "
      "vistrel.federation_keys given JOIN vistrel.federation_keys giver ON giver.key_id = given.given_by WHERE "
      "given.key_id = {0}.revoked_key_id AND given.given_by = {0}.counts_on_grant_of AND giver.trusted_by IS NOT "
      "NULL AND (giver.expires_at IS NULL OR {1}))))",
      alias, db::sql_instant_compare(dialect, "giver.expires_at", ">", now));
}

// ---------------------------------------------------------------------------
// Writes.

DirectoryTask<void> StoreDirectory::put_attestation(Attestation attestation) {
  auto stored = co_await put_attestation_if_new(std::move(attestation));
  if (!stored) co_return failure<void>(std::move(stored).error());
  co_return DirectoryResult<void>();
}

namespace {

constexpr std::string_view kInsertAttestation = "insert attestation";

// The admission beside the attesting key's read, then the insert (a
// composer's under its key's row). The admission reads what the row's
// preparation leaves as given (its keys, type, envelope and scope), so it is
// handed the prepared row rather than a second copy of the caller's.
// `in_transaction`: the connection is inside a transaction (a composer's,
// or the caller's of an attestation_step).
DirectoryResult<bool> insert_admitted(db::Db& db, const PreparedAttestation& prepared,
                                      const std::optional<FederationError>& last, bool in_transaction) {
  if (!prepared.composer) return insert_attestation(db, prepared, last, in_transaction);
  return store_composer(db, prepared, last);
}

// The attesting key's row for the admission: the caller's held copy while
// the key rows' stamp has not moved since it was read, else read now (and
// handed to the caller's keep when the stamp held still over the read).
// Null: the key is not registered. `changes` null: nothing is taken as held.
db::DbResult<std::shared_ptr<const SigningKey>> attesting_key_on(db::Db& db, const PreparedAttestation& prepared,
                                                                 const db::KeyRowChanges* changes) {
  const auto& held = prepared.attesting_key;
  const auto read_at = changes != nullptr && held ? changes->stamp() : std::nullopt;
  if (read_at && held->row && *read_at == held->read_at) return held->row;
  auto read = signing_key_on(db, prepared.row.attesting_key_id);
  if (!read) return common::make_unexpected(std::move(read).error());
  if (!*read) return std::shared_ptr<const SigningKey>();
  auto row = std::make_shared<const SigningKey>(std::move(**read));
  if (read_at && held->keep) held->keep(row, *read_at);
  return row;
}

DirectoryResult<bool> admit_and_insert(db::Db& db, const PreparedAttestation& prepared,
                                       const StoreDirectory::AttestationAdmission& admit, bool in_transaction,
                                       const db::KeyRowChanges* changes) {
  if (!admit) return insert_admitted(db, prepared, std::nullopt, in_transaction);
  auto attesting_key = attesting_key_on(db, prepared, changes);
  if (!attesting_key) return failure<bool>(db_failure("lookup attesting key", attesting_key.error()));
  auto admitted = admit(prepared.row, attesting_key->get());
  if (!admitted) return failure<bool>(std::move(admitted).error());
  if (admitted->half_to_come) return insert_admitted(db, without_its_half(prepared), admitted->refusal, in_transaction);
  return insert_admitted(db, prepared, admitted->refusal, in_transaction);
}

}  // namespace

DirectoryTask<bool> StoreDirectory::put_attestation_if_new(Attestation attestation, AttestationAdmission admit,
                                                           AttestationWrite write) {
  // Only composers need the transaction: any other row is one INSERT, whose
  // foreign keys already refuse keys that are gone, and writers of one key
  // do not queue behind its row. The admission's key look-up shares the
  // trip with the insert.
  auto body = [prepared = prepare_attestation(std::move(attestation), std::move(write)), admit = std::move(admit),
               changes = key_row_changes()](db::Db& db) -> DirectoryResult<bool> {
    if (!prepared.composer) return admit_and_insert(db, prepared, admit, false, changes);
    return in_transaction(db, kInsertAttestation,
                          [&](db::Db& t) { return admit_and_insert(t, prepared, admit, true, changes); });
  };
  co_return co_await lane_->run(std::move(body), db_failure(kInsertAttestation));
}

StoreDirectory::AttestationStep StoreDirectory::attestation_step(Attestation attestation, AttestationAdmission admit,
                                                                 AttestationWrite write) {
  return [prepared = prepare_attestation(std::move(attestation), std::move(write)),
          admit = std::move(admit)](db::Db& db) { return admit_and_insert(db, prepared, admit, true, nullptr); };
}

// One transaction under the attesting key's row, so two engines replacing
// the same (key, dimension) row leave one row; the admission's read of the
// key is the lock's, so the write is one trip.
DirectoryTask<std::string> StoreDirectory::put_local_attestation(LocalAttestationInput input,
                                                                 std::optional<std::string> replaced_dimension,
                                                                 LocalAttestationAdmission admit) {
  std::string id = new_uuid_text();
  auto row = Attestation::from_local_input(std::move(input), id, stored_now());
  keep_attestation_precision(row);
  row.daskor_row_hash = directory::row_hash_attestation(row);
  constexpr std::string_view operation = "insert local attestation";
  auto body = [row = std::move(row), dimension = std::move(replaced_dimension), admit = std::move(admit),
               operation](db::Db& db) {
    return in_transaction(db, operation, [&](db::Db& t) -> DirectoryResult<void> {
      auto identity_type = locked_identity_type(t, row.attesting_key_id);
      if (!identity_type) return failure<void>(db_failure(operation, identity_type.error()));
      if (admit)
        if (auto admitted = admit(*identity_type); !admitted) return failure<void>(std::move(admitted).error());
      if (!*identity_type)
        return failure<void>(invalid_argument(
            fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
      if (dimension) {
        db::SqlValues key;
        key.text(row.attesting_key_id);
        key.text(*dimension);
        auto deleted = t.execute(fmt::format("DELETE FROM vistrel.federation_attestations WHERE attesting_key_id = $1 "
                                             "AND tier = 'local' AND {} = $2",
                                             envelope_text_field(t.dialect(), "attestation_envelope", "dimension")),
                                 key);
        if (!deleted) return failure<void>(db_failure(operation, deleted.error()));
      }
      auto values = bound_row(row);
      if (!values) return failure<void>(std::move(values).error());
      if (auto written = t.execute(record_insert_sql<Attestation>(kAttestationsTable), *values); !written)
        return failure<void>(insert_failure(written.error(),
                                            "FK constraint violated on local attestation insert (attesting/attested/"
                                            "scrub key must exist in federation_keys)",
                                            operation));
      return {};
    });
  };
  auto written = co_await lane_->run(std::move(body), db_failure(operation));
  if (!written) co_return failure<std::string>(std::move(written).error());
  co_return id;
}

// The plain writes replace by the envelope's "dimension" as stored; an
// envelope without one replaces nothing.
DirectoryTask<std::string> StoreDirectory::attestation_upsert_local(LocalAttestationInput input) {
  auto dimension = rules::envelope_dimension(input.attestation_envelope);
  return put_local_attestation(std::move(input), std::move(dimension));
}

DirectoryTask<std::string> StoreDirectory::attestation_insert_local(LocalAttestationInput input) {
  return put_local_attestation(std::move(input), std::nullopt);
}

DirectoryTask<bool> StoreDirectory::promote_attestation(std::string attestation_id,
                                                        std::string scrub_signature_classical,
                                                        std::optional<std::string> scrub_signature_pqc,
                                                        std::string original_content_hash, std::string scrub_key_id,
                                                        common::UtcTime scrub_timestamp,
                                                        std::optional<common::json::Value> signed_envelope) {
  keep_stored_precision(scrub_timestamp);
  auto found = co_await get_attestation(attestation_id);
  if (!found) co_return failure<bool>(std::move(found).error());
  if (!*found)
    co_return failure<bool>(
        invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
  Attestation record = std::move(**found);
  if (record.tier == "federation") co_return false;
  auto hash = common::hex_decode(original_content_hash);
  if (!hash) co_return failure<bool>(invalid_argument(fmt::format("original_content_hash hex: {}", hash.error())));
  record.original_content_hash = common::hex_encode(*hash);
  record.scrub_signature_classical = std::move(scrub_signature_classical);
  record.scrub_signature_pqc = std::move(scrub_signature_pqc);
  record.scrub_key_id = std::move(scrub_key_id);
  record.scrub_timestamp = scrub_timestamp;
  record.pqc_completed_at = record.scrub_signature_pqc ? std::optional<common::UtcTime>(scrub_timestamp) : std::nullopt;
  record.tier = "federation";
  record.promoted_at = scrub_timestamp;
  if (signed_envelope) record.attestation_envelope = std::move(*signed_envelope);
  record.daskor_row_hash = directory::row_hash_attestation(record);
  auto update = [record = std::move(record), hash = std::move(*hash)](db::Db& db) {
    db::SqlValues values;
    values.text(common::json::to_text(record.attestation_envelope));
    values.blob(hash);
    values.text(record.scrub_signature_classical);
    values.optional_text(record.scrub_signature_pqc);
    values.text(record.scrub_key_id);
    values.instant(record.scrub_timestamp);
    values.optional_instant(record.pqc_completed_at);
    values.text(record.daskor_row_hash);
    values.text(record.attestation_id);
    return db.execute(
        "UPDATE vistrel.federation_attestations SET attestation_envelope = $1, original_content_hash = "
        "$2, scrub_signature_classical = $3, scrub_signature_pqc = $4, scrub_key_id = $5, scrub_timestamp = $6, "
        "pqc_completed_at = $7, daskor_row_hash = $8, tier = 'federation', promoted_at = $6 WHERE attestation_id = "
        "$9::uuid AND tier = 'local'",
        values);
  };
  auto changed = co_await lane_->run(std::move(update));
  if (!changed) co_return failure<bool>(db_failure("promote_attestation", changed.error()));
  if (!*changed)
    co_return failure<bool>(
        insert_failure(changed->error(), "FK constraint violated on promote_attestation", "promote_attestation"));
  if (**changed == 0)
    co_return failure<bool>(
        conflict(fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)));
  co_return true;
}

DirectoryTask<void> StoreDirectory::put_revocation(Revocation revocation) {
  auto stored = co_await put_revocation_if_new(std::move(revocation));
  if (!stored) co_return failure<void>(std::move(stored).error());
  co_return DirectoryResult<void>();
}

DirectoryTask<bool> StoreDirectory::put_revocation_if_new(Revocation revocation, RevocationAdmission admit,
                                                          std::optional<RevocationCount> counts) {
  keep_revocation_precision(revocation);
  revocation.daskor_row_hash = directory::row_hash_revocation(revocation);
  // The check and the insert share one transaction under the revoked key's
  // row: a second engine storing a revocation of the same key waits, then
  // compares against the first one's row.
  constexpr std::string_view operation = "insert revocation";
  auto body = [revocation = std::move(revocation), admit = std::move(admit), counts, operation](db::Db& db) {
    return in_transaction(db, operation, [&](db::Db& t) -> DirectoryResult<bool> {
      auto locked = lock_key_row(t, operation, revocation.revoked_key_id);
      if (!locked) return failure<bool>(std::move(locked).error());
      // The same signed revocation again is held already, before the
      // admission would judge it as a new one; the same completed by its
      // post-quantum half completes the row pending it.
      auto taken = settle_taken_id(t, kRevocationsTable, "revocation_id", revocation.revocation_id, revocation,
                                   &directory::row_hash_revocation);
      if (!taken) return failure<bool>(db_failure("revocation repeat lookup", taken.error()));
      if (auto answer = taken_id_answer(*taken, "revocation_id", revocation.revocation_id, revocation.daskor_row_hash))
        return std::move(*answer);
      if (admit) {
        db::SqlValues key;
        key.text(revocation.revoked_key_id);
        // Only the revocations that count: one found not to verify holds
        // back no later revocation, whatever time it claims.
        auto stored = t.query_list<std::optional<common::UtcTime>>(
            fmt::format("SELECT scrub_timestamp::text AS scrub_timestamp FROM vistrel.federation_revocations r WHERE "
                        "revoked_key_id = $1 AND {}",
                        revocation_counts(t.dialect())),
            key, [](db::DbRow& r) -> db::DbResult<std::optional<common::UtcTime>> {
              auto text = r.text("scrub_timestamp");
              if (!text) return common::make_unexpected(std::move(text).error());
              auto at = common::sql::parse_sql_time(*text);
              if (!at) return std::optional<common::UtcTime>();
              return std::optional<common::UtcTime>(*at);
            });
        if (!stored) return failure<bool>(db_failure("anti-rollback lookup", stored.error()));
        if (auto admitted = admit(revocation, *stored); !admitted) return failure<bool>(std::move(admitted).error());
      }
      auto values = bound_row(revocation);
      if (!values) return failure<bool>(std::move(values).error());
      // A row the caller judged says whether it counts, and by which rule;
      // any other is left unjudged.
      std::string insert = record_insert_sql<Revocation>(kRevocationsTable);
      if (counts) {
        insert = record_insert_sql<Revocation>(kRevocationsTable, {"admitted", "verdict_rule", "counts_on_grant_of"});
        values->boolean(counts->counts);
        values->int64(kRevocationVerdictRule);
        values->optional_text(counts->on_grant_of);
      }
      if (auto written = t.execute(insert, *values); !written)
        return failure<bool>(insert_failure(written.error(), "FK constraint violated on revocation insert", operation));
      return true;
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<std::vector<Revocation>> StoreDirectory::list_unjudged_revocations(std::optional<std::string> after,
                                                                                 std::uint32_t limit) {
  auto body = [after = std::move(after), limit](db::Db& db) {
    db::SqlValues values;
    std::string from;
    if (after) from = fmt::format(" AND revocation_id > {}::uuid", values.text(*after));
    const std::string n = values.int64(limit);
    return db.query_list<Revocation>(
        fmt::format("SELECT {} FROM vistrel.federation_revocations WHERE {}{} ORDER BY revocation_id LIMIT {}",
                    db::select_list<Revocation>(), kRevocationUnjudged, from, n),
        values);
  };
  co_return co_await lane_->run(std::move(body), db_failure("list_unjudged_revocations"));
}

DirectoryTask<void> StoreDirectory::record_revocation_verdicts(std::vector<std::pair<std::string, bool>> verdicts) {
  constexpr std::string_view operation = "record_revocation_verdicts";
  auto body = [verdicts = std::move(verdicts), operation](db::Db& db) {
    return in_transaction(db, operation, [&](db::Db& t) -> DirectoryResult<void> {
      for (const auto& [id, admitted] : verdicts) {
        db::SqlValues values;
        values.text(id);
        values.boolean(admitted);
        values.int64(kRevocationVerdictRule);
        if (auto set = t.execute(
                fmt::format("UPDATE vistrel.federation_revocations SET admitted = $2, verdict_rule = $3 WHERE "
                            "revocation_id = $1::uuid AND {}",
                            kRevocationUnjudged),
                values);
            !set)
          return failure<void>(db_failure(operation, set.error()));
      }
      return {};
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<std::vector<Revocation>> StoreDirectory::discount_earlier_revocations_by_others(
    std::string revoked_key_id) {
  constexpr std::string_view operation = "discount_earlier_revocations_by_others";
  auto body = [revoked = std::move(revoked_key_id), operation](db::Db& db) {
    return in_transaction(db, operation, [&](db::Db& t) -> DirectoryResult<std::vector<Revocation>> {
      db::SqlValues values;
      values.text(revoked);
      values.int64(kRevocationVerdictRule);
      constexpr std::string_view which =
          "revoked_key_id = $1 AND revoking_key_id <> $1 AND admitted = TRUE AND (verdict_rule IS NULL OR "
          "verdict_rule < $2)";
      auto rows = t.query_list<Revocation>(
          fmt::format("SELECT {} FROM vistrel.federation_revocations WHERE {} ORDER BY revocation_id",
                      db::select_list<Revocation>(), which),
          values);
      if (!rows) return failure<std::vector<Revocation>>(db_failure(operation, rows.error()));
      if (rows->empty()) return std::move(*rows);
      if (auto set = t.execute(
              fmt::format("UPDATE vistrel.federation_revocations SET admitted = FALSE, verdict_rule = $2 WHERE {}",
                          which),
              values);
          !set)
        return failure<std::vector<Revocation>>(db_failure(operation, set.error()));
      return std::move(*rows);
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<StoreDirectory::Dropped> StoreDirectory::drop_signed_under_other_keys(std::string key_id,
                                                                                    SignedUnder signed_under_holds) {
  constexpr std::string_view operation = "drop_signed_under_other_keys";
  auto body = [key_id = std::move(key_id), holds = std::move(signed_under_holds), operation](db::Db& db) {
    return in_transaction(db, operation, [&](db::Db& t) -> DirectoryResult<Dropped> {
      Dropped dropped;
      db::SqlValues key;
      key.text(key_id);
      auto attestations = t.query_list<Attestation>(
          fmt::format("SELECT {} FROM vistrel.federation_attestations WHERE attesting_key_id = $1 AND tier = "
                      "'federation'",
                      db::select_list<Attestation>()),
          key);
      if (!attestations) return failure<Dropped>(db_failure(operation, attestations.error()));
      for (const auto& a : *attestations) {
        if (holds.attestation(a)) continue;
        db::SqlValues id;
        id.text(a.attestation_id);
        if (auto gone = t.execute("DELETE FROM vistrel.federation_attestations WHERE attestation_id = $1::uuid", id);
            !gone)
          return failure<Dropped>(db_failure(operation, gone.error()));
        ++dropped.attestations;
      }
      auto revocations = t.query_list<Revocation>(
          fmt::format("SELECT {} FROM vistrel.federation_revocations WHERE revoking_key_id = $1 AND admitted IS NOT "
                      "FALSE",
                      db::select_list<Revocation>()),
          key);
      if (!revocations) return failure<Dropped>(db_failure(operation, revocations.error()));
      for (const auto& r : *revocations) {
        if (holds.revocation(r)) continue;
        db::SqlValues id;
        id.text(r.revocation_id);
        id.int64(kRevocationVerdictRule);
        if (auto kept = t.execute("UPDATE vistrel.federation_revocations SET admitted = FALSE, verdict_rule = $2 "
                                  "WHERE revocation_id = $1::uuid",
                                  id);
            !kept)
          return failure<Dropped>(db_failure(operation, kept.error()));
        ++dropped.revocations;
      }
      return dropped;
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

// ---------------------------------------------------------------------------
// The paged listings.

namespace {

// Which attestations the caller sees: federation rows by their cohort scope
// over the key they are about; a local row, unsigned and private until it is
// promoted, only by the occurrence that wrote it, named by its occurrence
// key or by the identity that key is bound to.
std::string attestation_visibility(db::SqlValues& values, db::SqlDialect dialect, const ReaderScope& scope) {
  const std::string federation = reader_scope_clause(values, dialect, scope, "cohort_scope", "attested_key_id");
  if (!scope) return fmt::format("(tier = 'federation' AND {})", federation);
  const std::string occurrence = values.text(scope->occurrence_key_id);
  const std::string identity = values.text(scope->identity_key_id);
  return fmt::format("((tier = 'federation' AND {}) OR (tier = 'local' AND attesting_key_id IN ({}, {})))", federation,
                     occurrence, identity);
}

// Every test is a bound value. A dimension prefix is a LIKE pattern that
// matches it literally (rules::like_prefix_pattern): each dialect's LIKE,
// SQLite's ignoring the case of ASCII letters, PostgreSQL's keeping it.
std::vector<std::string> attestation_filter_conditions(const directory::AttestationFilter& f, db::SqlValues& values,
                                                       db::SqlDialect dialect) {
  std::vector<std::string> c;
  if (f.attesting_key_id) c.push_back(fmt::format("attesting_key_id = {}", values.text(*f.attesting_key_id)));
  if (f.attested_key_id) c.push_back(fmt::format("attested_key_id = {}", values.text(*f.attested_key_id)));
  if (f.attestation_type) c.push_back(fmt::format("attestation_type = {}", values.text(*f.attestation_type)));
  if (f.pqc_completed) c.emplace_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (!f.dimension_prefixes.empty()) {
    const std::string dimension = envelope_text_field(dialect, "attestation_envelope", "dimension");
    std::vector<std::string> tests;
    for (const std::string& prefix : f.dimension_prefixes) {
      const std::string p = values.text(rules::like_prefix_pattern(prefix));
      tests.push_back(fmt::format("{} LIKE {} ESCAPE '\\'", dimension, p));
    }
    c.push_back(fmt::format("({})", fmt::join(tests, " OR ")));
  }
  if (f.valid_at) {
    // Stored instants are whole microseconds: against them a finer time
    // tests as the microsecond it falls in.
    const std::string at = values.instant(*f.valid_at);
    c.push_back(fmt::format("(asserted_at <= {0} AND (expires_at IS NULL OR expires_at > {0}))", at));
  }
  if (f.confidence_floor)
    c.push_back(fmt::format("(weight IS NOT NULL AND weight >= {})", values.real(*f.confidence_floor)));
  if (f.subject_key_id) {
    const std::string key = values.text(*f.subject_key_id);
    c.push_back(dialect == db::SqlDialect::sqlite
                    ? fmt::format("EXISTS (SELECT 1 FROM json_each(subject_key_ids) WHERE value = {})", key)
                    : fmt::format("subject_key_ids::jsonb @> jsonb_build_array({}::text)", key));
  }
  return c;
}

ScopedRead<read::AttestationListPage> attestation_page_on(db::Db& db, const ListingShape& shape,
                                                          std::vector<std::string> conditions, db::SqlValues& values,
                                                          const ReaderScope& scope,
                                                          const std::optional<read::AttestationCursor>& cursor,
                                                          std::size_t limit) {
  conditions.push_back(attestation_visibility(values, db.dialect(), scope));
  if (auto k = keyset_condition(conditions, values, db.dialect(), cursor, shape); !k)
    return common::make_unexpected(std::move(k).error());
  auto rows = listing_rows<Attestation>(db, shape, conditions, values, limit);
  if (!rows) return common::make_unexpected(std::move(rows).error());
  return read::attestation_page(std::move(*rows), limit);
}

}  // namespace

common::Task<ScopedRead<read::AttestationListPage>> StoreDirectory::list_attestations_page(
    directory::AttestationFilter filter, std::optional<read::AttestationCursor> cursor, std::int64_t limit,
    ReaderAdmission admission) {
  auto read = [filter = std::move(filter), cursor = std::move(cursor)](db::Db& db, const ReaderScope& scope,
                                                                       std::size_t n) {
    db::SqlValues values;
    auto conditions = attestation_filter_conditions(filter, values, db.dialect());
    return attestation_page_on(db, kAttestationListing, std::move(conditions), values, scope, cursor, n);
  };
  return scoped_listing<read::AttestationListPage>(listing_lane_, kAttestationListing, std::move(admission), limit,
                                                   std::move(read));
}

common::Task<ScopedRead<read::AttestationListPage>> StoreDirectory::list_attestations_for_page(
    std::string target_key_id, std::optional<read::AttestationCursor> cursor, std::int64_t limit,
    ReaderAdmission admission) {
  auto read = [target = std::move(target_key_id), cursor = std::move(cursor)](db::Db& db, const ReaderScope& scope,
                                                                              std::size_t n) {
    db::SqlValues values;
    std::vector<std::string> conditions{fmt::format("attested_key_id = {}", values.text(target))};
    return attestation_page_on(db, kAttestationsForListing, std::move(conditions), values, scope, cursor, n);
  };
  return scoped_listing<read::AttestationListPage>(listing_lane_, kAttestationsForListing, std::move(admission), limit,
                                                   std::move(read));
}

common::Task<ScopedRead<read::RevocationListPage>> StoreDirectory::list_revocations_page(
    read::RevocationFilter filter, std::optional<read::RevocationCursor> cursor, std::int64_t limit,
    std::optional<std::string> caller) {
  // Revocations carry no cohort scope: admission must resolve the caller,
  // and then every caller sees the same rows.
  auto read = [filter = std::move(filter), cursor = std::move(cursor)](
                  db::Db& db, std::size_t n) -> ScopedRead<read::RevocationListPage> {
    db::SqlValues values;
    std::vector<std::string> conditions;
    if (filter.revoked_key_id)
      conditions.push_back(fmt::format("revoked_key_id = {}", values.text(*filter.revoked_key_id)));
    if (filter.revoking_key_id)
      conditions.push_back(fmt::format("revoking_key_id = {}", values.text(*filter.revoking_key_id)));
    if (filter.pqc_completed)
      conditions.emplace_back(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
    // A revocation the directory found not to count is not one to show.
    conditions.push_back(revocation_counts(db.dialect(), "vistrel.federation_revocations"));
    if (auto k = keyset_condition(conditions, values, db.dialect(), cursor, kRevocationListing); !k)
      return common::make_unexpected(std::move(k).error());
    auto rows = listing_rows<Revocation>(db, kRevocationListing, conditions, values, n);
    if (!rows) return common::make_unexpected(std::move(rows).error());
    return read::revocation_page(std::move(*rows), n);
  };
  return unscoped_listing<read::RevocationListPage>(listing_lane_, kRevocationListing, std::move(caller), limit,
                                                    std::move(read));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
