// The directory's topology on the store's lane: identity occurrences,
// families and communities, the revocations of occurrences and memberships,
// and location proofs. Rows are bound and read from their record
// descriptions, except occurrences, which keep their encryption keys in two
// columns of their own. What a row must be to be written is the caller's to
// judge (the engine's directory service) before the write, or, for an
// occurrence, through the admission the write runs.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "daskor/groups/location_proof.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "store_directory_rows.hpp"

// Writes and reads the rows that tie occurrence keys to identities, members to groups and subjects
// to places. A write sets the row hash, binds the record to an INSERT and runs it on the shared
// lane; a read builds one SELECT, runs it the same way and turns the rows back into records.
// Templates hold what the record types share, and the StoreDirectory methods mostly pick the type,
// table, columns and operation name. The hash has to be set after every other change to a record,
// since it is stored beside the fields it covers.
VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {
using namespace dirrows;

namespace directory_topology {

using groups::Community;
using groups::Family;
using groups::IdentityOccurrence;

// One list serves the INSERT and both SELECTs. The insert binds by position, so
// put_identity_occurrence must bind its values in just this order; read_occurrence fetches by name
// and does not depend on it.
constexpr std::string_view kOccurrenceColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "daskor_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";

// Stops at the first column that cannot be read and returns that column's error, so a partly
// filled occurrence never reaches the caller.
db::DbResult<IdentityOccurrence> read_occurrence(db::DbRow& row) {
  IdentityOccurrence o;
  auto identity = row.text("identity_key_id");
  if (!identity) return common::make_unexpected(std::move(identity).error());
  o.identity_key_id = std::move(*identity);
  auto occurrence = row.text("occurrence_key_id");
  if (!occurrence) return common::make_unexpected(std::move(occurrence).error());
  o.occurrence_key_id = std::move(*occurrence);
  auto device = row.text("device_class");
  if (!device) return common::make_unexpected(std::move(device).error());
  o.device_class = std::move(*device);
  // Two layers: the outer result fails when the column cannot be read, while the inner optional is
  // empty for NULL. Only the first ends the read.
  auto hardware = row.optional_text("hardware_attestation");
  if (!hardware) return common::make_unexpected(std::move(hardware).error());
  o.hardware_attestation = std::move(*hardware);
  auto asserted = row.time("asserted_at");
  if (!asserted) return common::make_unexpected(std::move(asserted).error());
  o.asserted_at = *asserted;
  auto valid_until = row.optional_time("valid_until");
  if (!valid_until) return common::make_unexpected(std::move(valid_until).error());
  o.valid_until = *valid_until;
  auto hash = row.text("daskor_row_hash");
  if (!hash) return common::make_unexpected(std::move(hash).error());
  o.daskor_row_hash = std::move(*hash);
  auto x25519 = row.optional_text("pubkey_x25519_base64");
  if (!x25519) return common::make_unexpected(std::move(x25519).error());
  auto ml_kem = row.optional_text("pubkey_ml_kem_768_base64");
  if (!ml_kem) return common::make_unexpected(std::move(ml_kem).error());
  // A pair or nothing: one key alone encrypts to nobody.
  if (*x25519 && *ml_kem) o.encryption_pubkeys = directory::EncryptionPubkeys{std::move(**x25519), std::move(**ml_kem)};
  return o;
}

// Families and communities are stored alike: one row per group under its own
// key id, its members a JSON list of objects carrying "key_id".
template <class G>
struct GroupRows;
// The primary template is declared but not defined, so the group templates work only for types
// with a specialization like this one. The table and column names go straight into the SQL text
// and must stay fixed names, never input.
template <>
struct GroupRows<Family> {
  static constexpr std::string_view table = "federation_families";
  static constexpr std::string_view key_column = "family_key_id";
  static constexpr std::string_view kind = "family";
  static constexpr std::string_view lookup_operation = "lookup_family";
  static constexpr std::string_view list_operation = "list_families_for_member";
  // Gives the two differently named hash functions one name, so that put_group can call either.
  static std::string row_hash(const Family& family) { return groups::row_hash_family(family); }
};
template <>
struct GroupRows<Community> {
  static constexpr std::string_view table = "federation_communities";
  static constexpr std::string_view key_column = "community_key_id";
  static constexpr std::string_view kind = "community";
  static constexpr std::string_view lookup_operation = "lookup_community";
  static constexpr std::string_view list_operation = "list_communities_for_member";
  static std::string row_hash(const Community& community) { return groups::row_hash_community(community); }
};

// "the members JSON list holds an object whose key_id is $1": containment of
// the list as jsonb (its GIN index's expression) on PostgreSQL, json_each on
// SQLite.
std::string_view member_condition(db::SqlDialect dialect) {
  // Both forms expect the member's key id as the first bound value. For $1 = 'k1' the list
  // [{"key_id":"k1","role":"x"}] matches, since containment ignores extra fields, and
  // [{"key_id":"k2"}] does not. The ::text cast is needed because jsonb_build_object takes
  // arguments of any type, which leaves PostgreSQL nothing to infer the parameter's type from.
  return dialect == db::SqlDialect::postgres
             ? "members::jsonb @> jsonb_build_array(jsonb_build_object('key_id', $1::text))"
             : "EXISTS (SELECT 1 FROM json_each(members) m WHERE json_extract(m.value, '$.key_id') = $1)";
}

// "the policy names a geographic cohort".
std::string_view geographic_condition(db::SqlDialect dialect) {
  // On SQLite json_extract raises an error for malformed JSON, so json_valid is there to leave out
  // a bad policy instead of failing the query. A policy without cohort_subkind compares as NULL
  // and its row is not selected. No value is bound, which lets communities_containing pass an
  // empty SqlValues.
  return dialect == db::SqlDialect::postgres
             ? "policy_blob->>'cohort_subkind' = 'geographic'"
             : "json_valid(policy_blob) AND json_extract(policy_blob, '$.cohort_subkind') = 'geographic'";
}

// The record is moved into the lane body, but table and record_kind stay views: callers must pass
// text that outlives the task, as the literals and static constants here do.
template <class R>
DirectoryTask<void> insert_record(std::shared_ptr<db::DbLane> lane, R record, std::string_view table,
                                  std::string_view record_kind) {
  auto body = [record = std::move(record), table, record_kind](db::Db& db) -> DirectoryResult<void> {
    // Binding can fail by itself, and then no statement is run.
    auto values = bound_row(record);
    if (!values) return failure<void>(std::move(values).error());
    return insert_reported(db.execute(record_insert_sql<R>(table), *values), record_kind);
  };
  co_return co_await lane->run(std::move(body), db_failure(record_kind));
}

template <class G>
DirectoryTask<void> put_group(std::shared_ptr<db::DbLane> lane, G group) {
  using Rows = GroupRows<G>;
  // Replaces whatever hash the caller sent, and must come before the move below, which gives the
  // group away. This is a plain function, not a coroutine; the moved arguments live on in the
  // frame of insert_record until the write ends.
  group.daskor_row_hash = Rows::row_hash(group);
  return insert_record(std::move(lane), std::move(group), Rows::table, Rows::kind);
}

template <class G>
DirectoryTask<std::optional<G>> lookup_group(std::shared_ptr<db::DbLane> lane, std::string key_id) {
  using Rows = GroupRows<G>;
  auto body = [id = std::move(key_id)](db::Db& db) {
    db::SqlValues values;
    values.text(id);
    // An unknown key id is a success with an empty optional, not an error. For Family the
    // condition becomes "family_key_id = $1" on vistrel.federation_families.
    return statement_reported(db.query_optional<G>(fmt::format("SELECT {} FROM vistrel.{} WHERE {} = $1",
                                                               db::select_list<G>(), Rows::table, Rows::key_column),
                                                   values),
                              Rows::lookup_operation);
  };
  co_return co_await lane->run(std::move(body), db_failure(Rows::lookup_operation));
}

template <class G>
DirectoryTask<std::vector<G>> list_groups_for_member(std::shared_ptr<db::DbLane> lane, std::string member) {
  using Rows = GroupRows<G>;
  auto body = [member = std::move(member)](db::Db& db) {
    db::SqlValues values;
    values.text(member);
    // The SQL is built inside the body because the member test depends on the dialect, which comes
    // from db. The member is bound once, as the $1 that member_condition refers to; someone in no
    // group gets an empty list.
    return statement_reported(
        db.query_list<G>(fmt::format("SELECT {} FROM vistrel.{} WHERE {} ORDER BY {} ASC", db::select_list<G>(),
                                     Rows::table, member_condition(db.dialect()), Rows::key_column),
                         values),
        Rows::list_operation);
  };
  co_return co_await lane->run(std::move(body), db_failure(Rows::list_operation));
}

// The rows of `table` whose `key_column` is `key`, ordered by `order_column`.
// A witness set that is no list of key ids, as PostgreSQL's reader names it
// ("error deserializing column witness_set: ..."), is told as the witness
// set's own failure:
// "witness_set deserialize: ..." with the reader's cause. SQLite's frame
// names the column and its place in the row instead, as every conversion.
template <class T>
db::DbResult<T> witness_set_named(db::SqlDialect dialect, db::DbResult<T> outcome) {
  // Only a failed outcome on PostgreSQL is looked at further; rows, and every SQLite outcome, pass
  // through untouched.
  if (outcome || dialect != db::SqlDialect::postgres) return outcome;
  const auto* decode = outcome.error().template get_if<db::DbError::Decode>();
  if (decode == nullptr || decode->column != "witness_set") return outcome;
  // A view into the error held by outcome, so outcome must not be moved from before the new text
  // is formatted.
  std::string_view cause = decode->text;
  // With the text "error deserializing column witness_set: bad item" the result reads "witness_set
  // deserialize: bad item". A text without the prefix is kept whole behind the new one.
  if (constexpr std::string_view kReader = "error deserializing column witness_set: "; cause.starts_with(kReader))
    cause.remove_prefix(kReader.size());
  return common::make_unexpected(
      db::DbError(db::DbError::Decode{decode->column, fmt::format("witness_set deserialize: {}", cause)}));
}

template <class R>
DirectoryTask<std::vector<R>> list_records(std::shared_ptr<db::DbLane> lane, std::string key, std::string_view table,
                                           std::string_view key_column, std::string_view order_column,
                                           std::string_view operation) {
  // The SQL text is finished when the lambda is made, so table, key_column and order_column need
  // to live only until then. operation is captured as a view and must outlive the whole task.
  auto body = [key = std::move(key), operation,
               sql = fmt::format("SELECT {} FROM vistrel.{} WHERE {} = $1 ORDER BY {} ASC", db::select_list<R>(), table,
                                 key_column, order_column)](db::Db& db) {
    db::SqlValues values;
    values.text(key);
    // The renaming works on the DbResult, so it has to come before statement_reported takes the
    // outcome over. For records that have no witness_set column it changes nothing.
    return statement_reported(witness_set_named(db.dialect(), db.query_list<R>(sql, values)), operation);
  };
  co_return co_await lane->run(std::move(body), db_failure(operation));
}

}  // namespace directory_topology

using namespace directory_topology;

// ---------------------------------------------------------------------------
// Identity occurrences.

DirectoryTask<void> StoreDirectory::put_identity_occurrence(IdentityOccurrence occurrence, OccurrenceAdmission admit) {
  // The texts are checked first, so the admission is never asked about an occurrence already
  // refused for them.
  if (auto refused = refused_texts(occurrence)) co_return failure<void>(std::move(*refused));
  // An empty admission means no check is run. Otherwise it sees the occurrence as the caller gave
  // it, before the instants are adjusted and the hash is replaced, and its refusal is returned as
  // it stands with nothing written.
  if (admit)
    if (auto admitted = admit(occurrence); !admitted) co_return admitted;
  // Both instants are brought to the stored precision before the hash is taken. Hashing first
  // would cover digits that the row does not keep, and a hash recomputed from the row read back
  // would then differ.
  keep_stored_precision(occurrence.asserted_at);
  keep_stored_precision(occurrence.valid_until);
  occurrence.daskor_row_hash = groups::row_hash_identity_occurrence(occurrence);
  auto body = [o = std::move(occurrence)](db::Db& db) {
    db::SqlValues values;
    // These binds follow kOccurrenceColumns one for one; swapping two text values would still
    // insert, but into each other's columns.
    values.text(o.identity_key_id);
    values.text(o.occurrence_key_id);
    values.text(o.device_class);
    values.optional_text(o.hardware_attestation);
    values.instant(o.asserted_at);
    values.optional_instant(o.valid_until);
    values.text(o.daskor_row_hash);
    // The same optional decides both key columns, so a row gets two keys or two NULLs, which is
    // the pairing read_occurrence relies on.
    values.optional_text(o.encryption_pubkeys ? std::optional(o.encryption_pubkeys->x25519_base64) : std::nullopt);
    values.optional_text(o.encryption_pubkeys ? std::optional(o.encryption_pubkeys->ml_kem_768_base64) : std::nullopt);
    // The placeholders are counted from the values bound so far, nine here for nine columns. A
    // column added to the list needs a bind above this line too, or the counts disagree.
    return insert_reported(
        db.execute(fmt::format("INSERT INTO vistrel.federation_identity_occurrences ({}) VALUES ({})",
                               kOccurrenceColumns, db::placeholders(values.size())),
                   values),
        "identity_occurrence");
  };
  co_return co_await lane_->run(std::move(body), db_failure("insert identity_occurrence"));
}

DirectoryTask<std::vector<IdentityOccurrence>> StoreDirectory::list_identity_occurrences_for(
    std::string identity_key_id) {
  // Being static, the name can be used in the lambda without a capture and its text outlives the
  // coroutine.
  static constexpr std::string_view operation = "list_identity_occurrences_for";
  auto body = [identity = std::move(identity_key_id)](db::Db& db) {
    db::SqlValues values;
    values.text(identity);
    // Neither valid_until nor the revocations are consulted, so expired and revoked occurrences
    // are listed as well. An identity without occurrences gives an empty list.
    return statement_reported(
        db.query_list<IdentityOccurrence>(
            fmt::format("SELECT {} FROM vistrel.federation_identity_occurrences WHERE identity_key_id = $1 "
                        "ORDER BY occurrence_key_id ASC",
                        kOccurrenceColumns),
            values, read_occurrence),
        operation);
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<std::optional<IdentityOccurrence>> StoreDirectory::lookup_identity_for_occurrence(
    std::string occurrence_key_id) {
  static constexpr std::string_view operation = "lookup_identity_for_occurrence";
  // An occurrence key bound to more than one identity answers with its first
  // binding, so that a later binding cannot take the key over; ordered, so
  // that the answer does not depend on the plan.
  auto body = [occurrence = std::move(occurrence_key_id)](db::Db& db) {
    db::SqlValues values;
    values.text(occurrence);
    // If the key was bound to identity b at 09:00 and to identity a at 10:00, b is returned. With
    // equal times the smaller identity_key_id decides, so a would be. The choice ignores
    // valid_until: an expired first binding still answers.
    return statement_reported(
        db.query_optional<IdentityOccurrence>(
            fmt::format("SELECT {} FROM vistrel.federation_identity_occurrences WHERE occurrence_key_id = "
                        "$1 ORDER BY asserted_at ASC, identity_key_id ASC LIMIT 1",
                        kOccurrenceColumns),
            values, read_occurrence),
        operation);
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

// ---------------------------------------------------------------------------
// Families and communities.

DirectoryTask<void> StoreDirectory::put_family(Family family) { return put_group(lane_, std::move(family)); }

// The type has to be spelled out here because it appears only in the return type of lookup_group;
// put_group deduces it from its argument.
DirectoryTask<std::optional<Family>> StoreDirectory::lookup_family(std::string family_key_id) {
  return lookup_group<Family>(lane_, std::move(family_key_id));
}

DirectoryTask<std::vector<Family>> StoreDirectory::list_families_for_member(std::string member_identity_key_id) {
  return list_groups_for_member<Family>(lane_, std::move(member_identity_key_id));
}

DirectoryTask<void> StoreDirectory::put_community(Community community) {
  return put_group(lane_, std::move(community));
}

DirectoryTask<std::optional<Community>> StoreDirectory::lookup_community(std::string community_key_id) {
  return lookup_group<Community>(lane_, std::move(community_key_id));
}

DirectoryTask<std::vector<Community>> StoreDirectory::list_communities_for_member(std::string member_identity_key_id) {
  return list_groups_for_member<Community>(lane_, std::move(member_identity_key_id));
}

// ---------------------------------------------------------------------------
// Revocations of occurrences and memberships.

DirectoryTask<void> StoreDirectory::put_identity_occurrence_revocation(
    groups::IdentityOccurrenceRevocation revocation) {
  // The hash is computed from the revocation as received, so no field may be changed between this
  // line and the insert.
  revocation.daskor_row_hash = groups::row_hash_identity_occurrence_revocation(revocation);
  // The record's type decides the columns, but the table and the kind are passed as plain text, so
  // nothing except care keeps the three matching.
  return insert_record(lane_, std::move(revocation), "federation_identity_occurrence_revocations",
                       "identity_occurrence_revocation");
}

DirectoryTask<void> StoreDirectory::put_family_membership_revocation(groups::FamilyMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_family_membership_revocation(revocation);
  return insert_record(lane_, std::move(revocation), "federation_family_membership_revocations",
                       "family_membership_revocation");
}

DirectoryTask<void> StoreDirectory::put_community_membership_revocation(
    groups::CommunityMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_community_membership_revocation(revocation);
  return insert_record(lane_, std::move(revocation), "federation_community_membership_revocations",
                       "community_membership_revocation");
}

// The occurrence reads above do not look at these rows, so a caller that wants only unrevoked
// occurrences has to combine both lists itself.
DirectoryTask<std::vector<groups::IdentityOccurrenceRevocation>>
StoreDirectory::list_identity_occurrence_revocations_for(std::string identity_key_id) {
  return list_records<groups::IdentityOccurrenceRevocation>(
      lane_, std::move(identity_key_id), "federation_identity_occurrence_revocations", "identity_key_id",
      "occurrence_key_id", "list_identity_occurrence_revocations_for");
}

// The family's key selects the rows and the removed member's key orders them; the community list
// below works alike.
DirectoryTask<std::vector<groups::FamilyMembershipRevocation>> StoreDirectory::list_family_membership_revocations_for(
    std::string family_key_id) {
  return list_records<groups::FamilyMembershipRevocation>(
      lane_, std::move(family_key_id), "federation_family_membership_revocations", "family_key_id",
      "removed_identity_key_id", "list_family_membership_revocations_for");
}

DirectoryTask<std::vector<groups::CommunityMembershipRevocation>>
StoreDirectory::list_community_membership_revocations_for(std::string community_key_id) {
  return list_records<groups::CommunityMembershipRevocation>(
      lane_, std::move(community_key_id), "federation_community_membership_revocations", "community_key_id",
      "removed_identity_key_id", "list_community_membership_revocations_for");
}

// ---------------------------------------------------------------------------
// Location proofs and the geographic communities a cell lies in.

DirectoryTask<void> StoreDirectory::put_location_proof(groups::LocationProof proof) {
  // Proofs take the common insert path, so a binding failure or a refused insert is reported under
  // "location_proof".
  proof.daskor_row_hash = groups::row_hash_location_proof(proof);
  return insert_record(lane_, std::move(proof), "federation_location_proofs", "location_proof");
}

// Returns all stored proofs of the subject in ascending asserted_at; picking the one that counts
// is left to the caller.
DirectoryTask<std::vector<groups::LocationProof>> StoreDirectory::list_location_proofs_for(std::string subject_key_id) {
  return list_records<groups::LocationProof>(lane_, std::move(subject_key_id), "federation_location_proofs",
                                             "subject_key_id", "asserted_at", "list_location_proofs_for");
}

// Works in two steps: SQL picks every community with a geographic cohort, then the cells are
// compared here, outside the database. Each call therefore reads all geographic communities,
// however few of them match.
DirectoryTask<std::vector<Community>> StoreDirectory::communities_containing(std::string cell_id) {
  static constexpr std::string_view operation = "communities_containing";
  auto body = [](db::Db& db) {
    return statement_reported(
        db.query_list<Community>(fmt::format("SELECT {} FROM vistrel.federation_communities WHERE {} ORDER BY "
                                             "community_key_id ASC",
                                             db::select_list<Community>(), geographic_condition(db.dialect())),
                                 db::SqlValues()),
        operation);
  };
  auto candidates = co_await lane_->run(std::move(body), db_failure(operation));
  // A failed query is returned before the filter, which dereferences the list.
  if (!candidates) co_return candidates;
  // cell_id is a by-value parameter of the coroutine, so it is still alive after the await and can
  // be captured by reference.
  std::erase_if(*candidates, [&](const Community& community) {
    // A policy that yields no cell id drops its community instead of failing the call. The order
    // of the arguments matters: the given cell comes first and the community's second, since the
    // question is whether the first lies within the second.
    const auto outer = groups::location::policy_geographic_cell_id(community.policy_blob);
    return !outer || !groups::location::h3_cell_within(cell_id, *outer);
  });
  co_return candidates;
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
