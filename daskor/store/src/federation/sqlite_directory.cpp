/*
 * Keeps the federation directory in SQLite: identity occurrences, groups, location proofs,
 * revocations, goals, peers, and signed organization and partner records. An operation does its
 * checks and hashing first, then hands backend_->run a closure that owns its data and talks to the
 * connection; the SQLite outcome is turned into a directory error on the way out. A row hash has
 * to be set after the last change to the record it covers. Peer changes and signed admissions
 * read, decide and write inside one transaction, built as a block of steps whose failure leads to
 * a rollback. Table, column and operation names are passed as views of string literals, while
 * caller data is bound as parameters.
 */
#include "daskor/store/federation/sqlite_directory.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/json_writer.hpp"
#include "common/overloaded.hpp"
#include "common/record_sql.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/encryption_pubkeys.hpp"
#include "daskor/rules/operational_admission.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::store::federation {
namespace {

using common::sql::row_columns;
using directory::Attestation;
using directory::KeyRecord;
using directory::Revocation;

// T appears only in the return type, so it cannot be deduced and each caller names it, as in
// failure<void>(conflict(...)).
template <class T>
DirectoryResult<T> failure(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

// The three builders sort failures for the caller: Backend for storage and decoding trouble,
// InvalidArgument for input that can never be accepted as it stands, Conflict for an id already
// held by different content.
FederationError backend_error(std::string text) { return FederationError(FederationError::Backend{std::move(text)}); }
FederationError invalid_argument(std::string text) {
  return FederationError(FederationError::InvalidArgument{std::move(text)});
}
FederationError conflict(std::string text) { return FederationError(FederationError::Conflict{std::move(text)}); }

// A SQLite outcome as the directory reports it: Backend "<prefix>: <cause>".
template <class T>
DirectoryResult<T> reported(SqliteResult<T> outcome, std::string_view prefix) {
  // The outcome is taken by value so that a large list can be moved out of it instead of copied.
  if (!outcome) return failure<T>(backend_error(fmt::format("{}: {}", prefix, outcome.error().message())));
  return std::move(*outcome);
}

// For statements whose row count does not matter: the count is dropped, so an UPDATE that matched
// no row is a success here, which retire_goal relies on.
DirectoryResult<void> reported_void(const SqliteResult<std::int64_t>& outcome, std::string_view prefix) {
  if (!outcome) return failure<void>(backend_error(fmt::format("{}: {}", prefix, outcome.error().message())));
  return {};
}

// "c1, c2": a column list for SELECT.
std::string sqlite_column_list(const std::vector<std::string_view>& columns) {
  std::string out;
  for (auto c : columns) {
    // The separator depends on the text built so far, not on an index, so an empty column list
    // gives an empty string and the first name gets no comma.
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// "INSERT INTO table (c1, c2) VALUES (?1, ?2)".
std::string sqlite_insert_sql(std::string_view table, const std::vector<std::string_view>& columns) {
  // Placeholders are numbered from 1 in column order, so the values bound later have to come in
  // the same order as `columns`. bound_row and row_columns both work from the record's own
  // description, which keeps them in step.
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, sqlite_column_list(columns),
                     sqlite_placeholders(columns.size()));
}

// One string per record type, built on first use and kept for the life of the program, so
// returning a reference is fine.
template <class T>
const std::string& select_list() {
  static const std::string list = sqlite_column_list(row_columns<T>());
  return list;
}

// The cached text is per T, not per table: the first table passed for a T stays in its statement,
// and a later call with another table would still get the first one. Each record type therefore
// has to belong to exactly one table, as it does throughout this code.
template <class T>
const std::string& insert_statement(std::string_view table) {
  static const std::string sql = sqlite_insert_sql(table, row_columns<T>());
  return sql;
}

// Binds a record's row; the mapping only refuses a NaN or infinite number.
template <class T>
SqliteResult<std::unique_ptr<SqliteRowBinder>> bound_row(const T& record) {
  // A refusal by the mapping is dressed as a SqliteError so that closures running on the
  // connection have one error type to return.
  auto binder = std::make_unique<SqliteRowBinder>();
  if (auto b = common::sql::bind_row(record, *binder); !b)
    return common::make_unexpected(SqliteError(SqliteError::Database{0, b.error().message}));
  return binder;
}

// The feeds compare stored timestamps with text made here, so cursors and stored values have to
// share this format for the comparison to follow time.
std::string timestamp_text(const common::UtcTime& t) { return common::sql::format_sql_time(t); }

// The current instant as a timestamp column keeps it (whole milliseconds), so
// a row hash taken over it still matches the row read back.
common::UtcTime stored_now() { return common::UtcTime::from_unix_millis(common::utc_now().unix_millis()); }

// A caller's instants cut to what a timestamp column keeps, before the row
// hash is taken over the record, for the same reason.
void keep_stored_precision(common::UtcTime& t) { t = common::UtcTime::from_unix_millis(t.unix_millis()); }
// An unset instant stays unset, so the row hash still tells "no value" from a value. Dereferencing
// picks the overload above, which changes the instant in place.
void keep_stored_precision(std::optional<common::UtcTime>& t) {
  if (t) keep_stored_precision(*t);
}
// Takes the base type, so organizations and memberships share it. An instant added to the base has
// to be added here too, or it would be hashed with digits that its column does not keep.
void keep_stored_precision(groups::SignedAssertion& r) {
  keep_stored_precision(r.asserted_at);
  keep_stored_precision(r.valid_until);
  keep_stored_precision(r.withdrawn_at);
}
void keep_stored_precision(groups::PartnerRecord& r) {
  keep_stored_precision(r.issued_at);
  keep_stored_precision(r.expires_at);
  keep_stored_precision(r.asserted_at);
  keep_stored_precision(r.withdrawn_at);
}

// ---------------------------------------------------------------------------
// Statements.

constexpr std::string_view kKeysTable = "federation_keys";

// Identity occurrences keep their encryption keys in two columns.
constexpr std::string_view kOccurrenceColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "daskor_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";

// Columns are read by name, so their order in the SELECT does not matter here, and the first one
// that cannot be read ends the row with its error. hardware_attestation, valid_until and the two
// encryption keys may be NULL; the other columns may not.
SqliteResult<groups::IdentityOccurrence> read_occurrence(const SqliteRow& row) {
  groups::IdentityOccurrence o;
  auto identity = row.text("identity_key_id");
  if (!identity) return common::make_unexpected(std::move(identity).error());
  o.identity_key_id = std::move(*identity);
  auto occurrence = row.text("occurrence_key_id");
  if (!occurrence) return common::make_unexpected(std::move(occurrence).error());
  o.occurrence_key_id = std::move(*occurrence);
  auto device = row.text("device_class");
  if (!device) return common::make_unexpected(std::move(device).error());
  o.device_class = std::move(*device);
  auto hardware = row.optional_text("hardware_attestation");
  if (!hardware) return common::make_unexpected(std::move(hardware).error());
  o.hardware_attestation = std::move(*hardware);
  auto asserted = row.timestamp("asserted_at");
  if (!asserted) return common::make_unexpected(std::move(asserted).error());
  o.asserted_at = *asserted;
  auto valid_until = row.optional_timestamp("valid_until");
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

}  // namespace

// Turns the outcome of an insert into the directory's verdict, dropping the row count on success.
// For kind "family" a missing referenced row gives InvalidArgument "FK constraint violated on
// family insert: ..."; other failures, a duplicate key among them, give Backend "insert family:
// ...".
DirectoryResult<void> map_fk_violation(const SqliteResult<std::int64_t>& outcome, std::string_view record_kind) {
  if (outcome) return {};
  const std::string cause = outcome.error().message();
  // The cause is recognized by SQLite's own message, "FOREIGN KEY constraint failed". If the
  // error's message() stopped carrying that text, these failures would turn into Backend errors.
  if (cause.find("FOREIGN KEY") != std::string::npos)
    return failure<void>(invalid_argument(fmt::format("FK constraint violated on {} insert: {}", record_kind, cause)));
  return failure<void>(backend_error(fmt::format("insert {}: {}", record_kind, cause)));
}

// Checks the key without returning it. The steps go from cheap to costly and each depends on the
// one before: text to bytes, byte count, library ready, point on the curve. The error string is
// worded for the caller to pass on.
common::Result<void, std::string> parse_ed25519_public_key(std::string_view pubkey_ed25519_base64) {
  auto bytes = common::base64_decode(pubkey_ed25519_base64);
  if (!bytes) return common::make_unexpected(fmt::format("public_key_base64 decode: {}", bytes.error()));
  // libsodium's point check takes a bare pointer and reads exactly crypto_core_ed25519_BYTES from
  // it, so a shorter key has to be refused here or the check would read past its end.
  if (bytes->size() != crypto_core_ed25519_BYTES)
    return common::make_unexpected(
        fmt::format("public_key_base64 wrong length: got {}, expected {}", bytes->size(), crypto_core_ed25519_BYTES));
  // sodium_init may be called again and again: it returns 0 the first time, 1 when the library is
  // already set up and a negative value only on failure.
  if (sodium_init() < 0) return common::make_unexpected(std::string("public_key parse: libsodium unavailable"));
  // Refuses non-canonical encodings, points off the curve and points of
  // small or mixed order: such a key makes signatures that verify for any
  // message or under several keys.
  if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1)
    return common::make_unexpected(std::string("public_key parse: not a point of the prime-order group"));
  return {};
}

// ---------------------------------------------------------------------------
// Identity occurrences, families, communities, location proofs.

DirectoryTask<void> SqliteDirectory::put_identity_occurrence(IdentityOccurrence occurrence) {
  // Both validations come before the hash and the database, so a refused occurrence never reaches
  // the connection.
  if (auto known = rules::validate_device_class(occurrence.device_class); !known)
    co_return failure<void>(std::move(known).error());
  // Encryption keys are optional. When present, both halves are validated together, since
  // read_occurrence gives back a pair or nothing.
  if (occurrence.encryption_pubkeys)
    if (auto valid = rules::validate_encryption_pubkeys(occurrence.encryption_pubkeys->x25519_base64,
                                                        occurrence.encryption_pubkeys->ml_kem_768_base64);
        !valid)
      co_return failure<void>(std::move(valid).error());
  // Replaces whatever hash the caller put in the record. It has to be computed before the move
  // into the closure, and the record must not change after it.
  occurrence.daskor_row_hash = groups::row_hash_identity_occurrence(occurrence);
  auto body = [o = std::move(occurrence)](SqliteConnection& c) {
    // Both stay empty when the occurrence has no encryption keys, so the two columns are either
    // both NULL or both set.
    std::optional<std::string> x25519, ml_kem;
    if (o.encryption_pubkeys) {
      x25519 = o.encryption_pubkeys->x25519_base64;
      ml_kem = o.encryption_pubkeys->ml_kem_768_base64;
    }
    // The nine values follow the order of kOccurrenceColumns, with x25519 as ?8 and ml_kem as ?9.
    // There is no ON CONFLICT clause, so a row that breaks a uniqueness rule of the table is an
    // error and not a silent repeat.
    return c.run(fmt::format("INSERT INTO federation_identity_occurrences ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                             "?8, ?9)",
                             kOccurrenceColumns),
                 {SqlParam(o.identity_key_id), SqlParam(o.occurrence_key_id), SqlParam(o.device_class),
                  SqlParam(o.hardware_attestation), SqlParam(timestamp_text(o.asserted_at)),
                  o.valid_until ? SqlParam(timestamp_text(*o.valid_until)) : SqlParam(), SqlParam(o.daskor_row_hash),
                  SqlParam(x25519), SqlParam(ml_kem)});
  };
  co_return map_fk_violation(co_await backend_->run(std::move(body)), "identity_occurrence");
}

// Returns every stored occurrence of the identity, including those whose valid_until has passed;
// revocations live in their own table and are not applied here. An unknown identity gives an empty
// list, not an error.
DirectoryTask<std::vector<groups::IdentityOccurrence>> SqliteDirectory::list_identity_occurrences_for(
    std::string identity_key_id) {
  auto body = [identity = std::move(identity_key_id)](SqliteConnection& c) {
    return c.query_list(fmt::format("SELECT {} FROM federation_identity_occurrences WHERE identity_key_id = ?1 ORDER "
                                    "BY occurrence_key_id ASC",
                                    kOccurrenceColumns),
                        {SqlParam(identity)}, read_occurrence);
  };
  co_return reported(co_await backend_->run(std::move(body)), "list_identity_occurrences_for");
}

DirectoryTask<std::optional<groups::IdentityOccurrence>> SqliteDirectory::lookup_identity_for_occurrence(
    std::string occurrence_key_id) {
  // An occurrence key bound to more than one identity answers with its first
  // binding, so a later binding cannot take the key over.
  auto body = [occurrence = std::move(occurrence_key_id)](SqliteConnection& c) {
    // Bindings are ranked by asserted_at, and equal instants by identity_key_id, so the answer is
    // the same on each call. With identity "b" at 10:00 and "a" at 10:05 the result is "b"; with
    // both at 10:00 it is "a". No binding at all gives an empty optional.
    return c.query_optional(fmt::format("SELECT {} FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 "
                                        "ORDER BY asserted_at ASC, identity_key_id ASC LIMIT 1",
                                        kOccurrenceColumns),
                            {SqlParam(occurrence)}, read_occurrence);
  };
  co_return reported(co_await backend_->run(std::move(body)), "lookup_identity_for_occurrence");
}

namespace {

// Families and communities are stored alike: one row per group under its own
// key id, its members a JSON list of objects carrying "key_id".
template <class G>
struct GroupRows;
// The primary template has no definition, so put_group, lookup_group and list_groups_for_member
// compile only for group types that have a specialization. A new group type needs its table, its
// key column, the words used in errors and its hash function here.
template <>
struct GroupRows<groups::Family> {
  static constexpr std::string_view table = "federation_families";
  static constexpr std::string_view key_column = "family_key_id";
  static constexpr std::string_view kind = "family";
  static constexpr std::string_view lookup_operation = "lookup_family";
  static constexpr std::string_view list_operation = "list_families_for_member";
  static std::string row_hash(const groups::Family& family) { return groups::row_hash_family(family); }
};
// key_column serves the lookup and also orders the member listing. The operation names become the
// error prefixes, so a failed read says "lookup_community: ...".
template <>
struct GroupRows<groups::Community> {
  static constexpr std::string_view table = "federation_communities";
  static constexpr std::string_view key_column = "community_key_id";
  static constexpr std::string_view kind = "community";
  static constexpr std::string_view lookup_operation = "lookup_community";
  static constexpr std::string_view list_operation = "list_communities_for_member";
  static std::string row_hash(const groups::Community& community) { return groups::row_hash_community(community); }
};

// Stores a group under its own key. The protocol check comes first, then the hash over the group
// as it will be written, then the insert; a second group with a stored key is left for the table's
// key rule to refuse.
template <class G>
DirectoryTask<void> put_group(std::shared_ptr<SqliteBackend> backend, G group) {
  using Rows = GroupRows<G>;
  // The error carries the rejected protocol text itself, so the caller can show what was not
  // understood.
  if (!rules::validate_consensus_protocol(group.consensus_protocol))
    co_return failure<void>(FederationError(FederationError::ConsensusProtocolUnparseable{group.consensus_protocol}));
  group.daskor_row_hash = Rows::row_hash(group);
  auto body = [group = std::move(group)](SqliteConnection& c) -> SqliteResult<std::int64_t> {
    // Binding happens inside the closure, so a value the mapping refuses comes back by the same
    // route as a failed insert and is worded "insert <kind>: ...".
    auto binder = bound_row(group);
    if (!binder) return common::make_unexpected(std::move(binder).error());
    return c.run(insert_statement<G>(Rows::table), (*binder)->params());
  };
  co_return map_fk_violation(co_await backend->run(std::move(body)), Rows::kind);
}

// Table and key column come from compile-time constants of GroupRows and are placed in the text;
// only the id is bound. No row gives an empty optional, which is not an error.
template <class G>
DirectoryTask<std::optional<G>> lookup_group(std::shared_ptr<SqliteBackend> backend, std::string key_id) {
  using Rows = GroupRows<G>;
  auto body = [id = std::move(key_id)](SqliteConnection& c) {
    return c.query_optional(
        fmt::format("SELECT {} FROM {} WHERE {} = ?1", select_list<G>(), Rows::table, Rows::key_column), {SqlParam(id)},
        read_sqlite_row<G>);
  };
  co_return reported(co_await backend->run(std::move(body)), Rows::lookup_operation);
}

template <class G>
DirectoryTask<std::vector<G>> list_groups_for_member(std::shared_ptr<SqliteBackend> backend,
                                                     std::string member_identity_key_id) {
  using Rows = GroupRows<G>;
  auto body = [member = std::move(member_identity_key_id)](SqliteConnection& c) {
    // json_each turns the members array into rows, and each element's key_id is compared with the
    // bound member. EXISTS yields a group once even if its list names the member twice; a join
    // would repeat it. Ordering by the group's own key keeps the result stable.
    return c.query_list(fmt::format("SELECT {} FROM {} g WHERE EXISTS (SELECT 1 FROM json_each(g.members) m WHERE "
                                    "json_extract(m.value, '$.key_id') = ?1) ORDER BY {} ASC",
                                    select_list<G>(), Rows::table, Rows::key_column),
                        {SqlParam(member)}, read_sqlite_row<G>);
  };
  co_return reported(co_await backend->run(std::move(body)), Rows::list_operation);
}

}  // namespace

DirectoryTask<void> SqliteDirectory::put_family(Family family) { return put_group(backend_, std::move(family)); }

DirectoryTask<std::optional<groups::Family>> SqliteDirectory::lookup_family(std::string family_key_id) {
  return lookup_group<Family>(backend_, std::move(family_key_id));
}

DirectoryTask<std::vector<groups::Family>> SqliteDirectory::list_families_for_member(
    std::string member_identity_key_id) {
  return list_groups_for_member<Family>(backend_, std::move(member_identity_key_id));
}

DirectoryTask<void> SqliteDirectory::put_community(Community community) {
  return put_group(backend_, std::move(community));
}

DirectoryTask<std::optional<groups::Community>> SqliteDirectory::lookup_community(std::string community_key_id) {
  return lookup_group<Community>(backend_, std::move(community_key_id));
}

DirectoryTask<std::vector<groups::Community>> SqliteDirectory::list_communities_for_member(
    std::string member_identity_key_id) {
  return list_groups_for_member<Community>(backend_, std::move(member_identity_key_id));
}

DirectoryTask<void> SqliteDirectory::put_location_proof(LocationProof proof) {
  // The cell id and the resolution are judged together, before the hash, and a mismatch is the
  // caller's InvalidArgument.
  if (auto cell = groups::location::validate_location_proof_cell(proof.cell_id, proof.cell_resolution); !cell)
    co_return failure<void>(invalid_argument(std::move(cell).error()));
  proof.daskor_row_hash = groups::row_hash_location_proof(proof);
  // The proof is moved into the closure with its hash already set, so the row that is bound is the
  // one that was hashed.
  auto body = [proof = std::move(proof)](SqliteConnection& c) -> SqliteResult<std::int64_t> {
    auto binder = bound_row(proof);
    if (!binder) return common::make_unexpected(std::move(binder).error());
    return c.run(insert_statement<LocationProof>("federation_location_proofs"), (*binder)->params());
  };
  co_return map_fk_violation(co_await backend_->run(std::move(body)), "location_proof");
}

DirectoryTask<std::vector<groups::LocationProof>> SqliteDirectory::list_location_proofs_for(
    std::string subject_key_id) {
  auto body = [subject = std::move(subject_key_id)](SqliteConnection& c) {
    // Oldest proof first. Nothing is filtered out, so a subject with several proofs gets its whole
    // history, and one without any gets an empty list.
    return c.query_list(fmt::format("SELECT {} FROM federation_location_proofs WHERE subject_key_id = ?1 ORDER BY "
                                    "asserted_at ASC",
                                    select_list<LocationProof>()),
                        {SqlParam(subject)}, read_sqlite_row<LocationProof>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "list_location_proofs_for");
}

// Works in two stages. SQL narrows the table to communities whose policy calls itself geographic,
// and the loop below keeps those whose cell contains cell_id, because that containment test is a
// C++ function and not part of the query.
DirectoryTask<std::vector<groups::Community>> SqliteDirectory::communities_containing(std::string cell_id) {
  auto body = [](SqliteConnection& c) {
    // json_valid guards json_extract, which raises an error on text that is not JSON; without the
    // guard one malformed policy would fail the query for all communities. Rows without the marker
    // give NULL and are dropped.
    return c.query_list(
        fmt::format("SELECT {} FROM federation_communities WHERE json_valid(policy_blob) AND "
                    "json_extract(policy_blob, '$.cohort_subkind') = 'geographic' ORDER BY community_key_id ASC",
                    select_list<Community>()),
        {}, read_sqlite_row<Community>);
  };
  auto candidates = reported(co_await backend_->run(std::move(body)), "communities_containing");
  if (!candidates) co_return candidates;
  // Drops a community whose policy yields no cell, as well as one whose cell does not contain the
  // asked one. cell_id is the inner cell and *outer the enclosing one, so the arguments must not
  // be swapped. erase_if keeps the order set by the query.
  std::erase_if(*candidates, [&](const Community& community) {
    const auto outer = groups::location::policy_geographic_cell_id(community.policy_blob);
    return !outer || !groups::location::h3_cell_within(cell_id, *outer);
  });
  co_return candidates;
}

// ---------------------------------------------------------------------------
// Membership and occurrence revocations.

namespace {

// Shared by the three kinds of revocation. It writes the record as given, so the caller has to
// have set the row hash, and `table` has to be the one that belongs to R because the insert text
// is cached per type. The string views have to outlive the task, which literals do.
template <class R>
DirectoryTask<void> put_removal(std::shared_ptr<SqliteBackend> backend, R revocation, std::string_view table,
                                std::string_view record_kind) {
  auto body = [revocation = std::move(revocation),
               sql = insert_statement<R>(table)](SqliteConnection& c) -> SqliteResult<std::int64_t> {
    auto binder = bound_row(revocation);
    if (!binder) return common::make_unexpected(std::move(binder).error());
    return c.run(sql, (*binder)->params());
  };
  co_return map_fk_violation(co_await backend->run(std::move(body)), record_kind);
}

// key_column selects the identity or group whose removals are wanted, and member_column, the
// removed party, orders them. The statement is built before the closure runs, so the closure
// carries only the finished text and the key.
template <class R>
DirectoryTask<std::vector<R>> list_removals(std::shared_ptr<SqliteBackend> backend, std::string key,
                                            std::string_view table, std::string_view key_column,
                                            std::string_view member_column, std::string_view operation) {
  auto body = [key = std::move(key), sql = fmt::format("SELECT {} FROM {} WHERE {} = ?1 ORDER BY {} ASC",
                                                       select_list<R>(), table, key_column, member_column)](
                  SqliteConnection& c) { return c.query_list(sql, {SqlParam(key)}, read_sqlite_row<R>); };
  co_return reported(co_await backend->run(std::move(body)), operation);
}

}  // namespace

// The hash is set here and not in put_removal, because each revocation type has a hash function of
// its own.
DirectoryTask<void> SqliteDirectory::put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_identity_occurrence_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_identity_occurrence_revocations",
                     "identity_occurrence_revocation");
}

// This row only records the removal. The family row and its members list are not touched, so
// list_families_for_member still finds the group for the removed identity.
DirectoryTask<void> SqliteDirectory::put_family_membership_revocation(FamilyMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_family_membership_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_family_membership_revocations",
                     "family_membership_revocation");
}

// As with families, the community's stored members list stays as it was; a reader who wants the
// current members has to combine it with these rows.
DirectoryTask<void> SqliteDirectory::put_community_membership_revocation(CommunityMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_community_membership_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_community_membership_revocations",
                     "community_membership_revocation");
}

// Answers for one identity, ordered by the revoked occurrence key. The occurrences themselves are
// not joined in, so the caller matches these rows against list_identity_occurrences_for.
DirectoryTask<std::vector<groups::IdentityOccurrenceRevocation>>
SqliteDirectory::list_identity_occurrence_revocations_for(std::string identity_key_id) {
  return list_removals<IdentityOccurrenceRevocation>(backend_, std::move(identity_key_id),
                                                     "federation_identity_occurrence_revocations", "identity_key_id",
                                                     "occurrence_key_id", "list_identity_occurrence_revocations_for");
}

DirectoryTask<std::vector<groups::FamilyMembershipRevocation>> SqliteDirectory::list_family_membership_revocations_for(
    std::string family_key_id) {
  return list_removals<FamilyMembershipRevocation>(backend_, std::move(family_key_id),
                                                   "federation_family_membership_revocations", "family_key_id",
                                                   "removed_identity_key_id", "list_family_membership_revocations_for");
}

DirectoryTask<std::vector<groups::CommunityMembershipRevocation>>
SqliteDirectory::list_community_membership_revocations_for(std::string community_key_id) {
  return list_removals<CommunityMembershipRevocation>(
      backend_, std::move(community_key_id), "federation_community_membership_revocations", "community_key_id",
      "removed_identity_key_id", "list_community_membership_revocations_for");
}

// ---------------------------------------------------------------------------
// Goals.

namespace {

// read_goal fetches values by name but reports conversion errors by position in this list: goal_id
// is 0, scope_kind 4, scope_cohort_id 5, meta_dimension 6 and meta_deliberation 8. Reordering the
// list means changing those numbers as well.
constexpr std::string_view kGoalColumns =
    "goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at";

// Rebuilds a goal from its flat columns: scope_kind and scope_cohort_id become one variant, and
// the three meta columns become meta_goal_alignment. A value that fits no known form makes the row
// an error instead of a default, so one such row also fails the list it is part of.
SqliteResult<groups::Goal> read_goal(const SqliteRow& row) {
  // Wraps a value that was read but not understood as a SQLite conversion error, so that it
  // travels the same way as a failure to read the column.
  auto conversion = [](int index, std::string detail) {
    return SqliteError(SqliteError::Conversion{"Text", index, std::move(detail)});
  };
  groups::Goal g;
  auto id = row.text("goal_id");
  if (!id) return common::make_unexpected(std::move(id).error());
  auto uuid = common::parse_uuid(*id);
  if (!uuid) return common::make_unexpected(conversion(0, uuid.error()));
  g.goal_id = *uuid;
  auto kind = row.text("scope_kind");
  if (!kind) return common::make_unexpected(std::move(kind).error());
  auto cohort = row.optional_text("scope_cohort_id");
  if (!cohort) return common::make_unexpected(std::move(cohort).error());
  // The cohort id counts only for the "cohort" kind; for the other two a value in that column is
  // ignored. These three words have to match the ones scope_kind_of writes.
  if (*kind == "federation") {
    g.scope = groups::FederationScope{};
  } else if (*kind == "single_declarer") {
    g.scope = groups::SingleDeclarerScope{};
  } else if (*kind == "cohort") {
    if (!*cohort)
      return common::make_unexpected(
          conversion(5, "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"));
    g.scope = groups::CohortScope{std::move(**cohort)};
  } else {
    return common::make_unexpected(conversion(4, fmt::format("unknown scope_kind: {}", *kind)));
  }
  auto dimension = row.text("meta_dimension");
  if (!dimension) return common::make_unexpected(std::move(dimension).error());
  auto m1 = common::json::enum_from_name<groups::M1Dimension>(*dimension);
  if (!m1) return common::make_unexpected(conversion(6, fmt::format("unknown meta_dimension: {}", *dimension)));
  g.meta_goal_alignment.dimension = *m1;
  auto rationale = row.text("meta_rationale");
  if (!rationale) return common::make_unexpected(std::move(rationale).error());
  g.meta_goal_alignment.rationale = std::move(*rationale);
  auto deliberation = row.optional_text("meta_deliberation");
  if (!deliberation) return common::make_unexpected(std::move(deliberation).error());
  // NULL and empty text both mean that there is no deliberation, and deliberation_ref stays unset.
  // Anything else has to parse as a DeliberationRef.
  if (*deliberation && !(*deliberation)->empty()) {
    auto ref = common::json::from_text<groups::DeliberationRef>(**deliberation);
    if (!ref) return common::make_unexpected(conversion(8, ref.error().to_string()));
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  auto declared_by = row.text("declared_by_key_id");
  if (!declared_by) return common::make_unexpected(std::move(declared_by).error());
  g.declared_by_key_id = std::move(*declared_by);
  auto declared_at = row.timestamp("declared_at");
  if (!declared_at) return common::make_unexpected(std::move(declared_at).error());
  g.declared_at = *declared_at;
  auto text = row.text("goal_text");
  if (!text) return common::make_unexpected(std::move(text).error());
  g.goal_text = std::move(*text);
  auto retired = row.optional_timestamp("retired_at");
  if (!retired) return common::make_unexpected(std::move(retired).error());
  g.retired_at = *retired;
  return g;
}

std::string_view scope_kind_of(const groups::GoalScope& scope) {
  // Picks the name by the position of the active alternative, so the variants table and the
  // alternatives of GoalScope have to be in the same order.
  return common::json::Tagged<groups::GoalScope>::variants[scope.index()];
}

}  // namespace

// Storing the same goal twice succeeds without a second row, while other content under a known
// goal_id is a Conflict. "Same" means an equal row hash, so a goal that has since been retired,
// whose stored hash was replaced, no longer matches its first version.
DirectoryTask<void> SqliteDirectory::put_goal(Goal goal) {
  const std::string hash = groups::row_hash_goal(goal);
  const std::string goal_id = common::to_string(goal.goal_id);
  // Captures a copy of goal_id, because the id is needed again for the conflict text and for the
  // insert.
  auto check = [goal_id](SqliteConnection& c) {
    return c.query_optional("SELECT daskor_row_hash FROM goals WHERE goal_id = ?1", {SqlParam(goal_id)},
                            [](const SqliteRow& r) { return r.text(0); });
  };
  auto stored = co_await backend_->run(std::move(check));
  if (!stored) co_return failure<void>(backend_error(fmt::format("conflict check: {}", stored.error().message())));
  // The result has two layers: the outer one says whether the query ran, the inner optional
  // whether a row exists. Only when both hold is there a stored hash to compare.
  if (*stored) {
    if (**stored == hash) co_return DirectoryResult<void>{};
    co_return failure<void>(conflict(fmt::format("goal_id {} already exists with different content", goal_id)));
  }
  auto insert = [goal = std::move(goal), goal_id, hash](SqliteConnection& c) {
    // Null for any scope other than a cohort, which stores NULL in scope_cohort_id. read_goal
    // accepts that NULL for the other two kinds and refuses it for "cohort".
    const auto* cohort = std::get_if<groups::CohortScope>(&goal.scope);
    std::optional<std::string> deliberation;
    if (goal.meta_goal_alignment.deliberation_ref)
      deliberation = common::json::to_text(*goal.meta_goal_alignment.deliberation_ref);
    // goal_text is kept as written, and beside it goes a copy with its whitespace collapsed. The
    // twelve values have to stay in the order of the column list. The hash is the one compared
    // above, taken before goal was moved into the closure.
    return c.run(
        "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, "
        "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, daskor_row_hash) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        {SqlParam(goal_id), SqlParam(goal.declared_by_key_id), SqlParam(timestamp_text(goal.declared_at)),
         SqlParam(goal.goal_text), SqlParam(groups::collapse_whitespace(goal.goal_text)),
         SqlParam(scope_kind_of(goal.scope)), cohort ? SqlParam(cohort->cohort_id) : SqlParam(),
         SqlParam(common::json::enum_name(goal.meta_goal_alignment.dimension)),
         SqlParam(goal.meta_goal_alignment.rationale), SqlParam(deliberation),
         goal.retired_at ? SqlParam(timestamp_text(*goal.retired_at)) : SqlParam(), SqlParam(hash)});
  };
  auto inserted = co_await backend_->run(std::move(insert));
  if (!inserted) {
    const std::string cause = inserted.error().message();
    // A failed reference, for example an unknown declarer where the schema demands a known one, is
    // the caller's mistake and becomes InvalidArgument. Both spellings are accepted because the
    // test is on message text.
    if (cause.find("FOREIGN KEY") != std::string::npos || cause.find("foreign key") != std::string::npos)
      co_return failure<void>(invalid_argument(fmt::format("FK constraint violated on put_goal: {}", cause)));
    co_return failure<void>(backend_error(fmt::format("insert goal: {}", cause)));
  }
  co_return DirectoryResult<void>{};
}

// Finds retired goals as well, which retire_goal depends on to tell "already retired" from "does
// not exist".
DirectoryTask<std::optional<groups::Goal>> SqliteDirectory::get_goal(common::Uuid goal_id) {
  auto body = [id = common::to_string(goal_id)](SqliteConnection& c) {
    return c.query_optional(fmt::format("SELECT {} FROM goals WHERE goal_id = ?1", kGoalColumns), {SqlParam(id)},
                            read_goal);
  };
  co_return reported(co_await backend_->run(std::move(body)), "get_goal");
}

DirectoryTask<std::vector<groups::Goal>> SqliteDirectory::list_goals(GoalsFilter filter) {
  auto body = [filter = std::move(filter)](SqliteConnection& c) {
    // A condition that is always true, so that each filter can begin with AND and an empty filter
    // still makes a valid WHERE clause.
    std::string conditions = "1 = 1";
    std::vector<std::string> texts;
    // The value is pushed before the text is formatted, so texts.size() is already the number of
    // its placeholder. With a declarer and a cohort set the clause reads "1 = 1 AND
    // declared_by_key_id = ?1 AND scope_cohort_id = ?2". Column names come from the calls below;
    // values are only ever bound.
    auto add = [&](std::string_view column, std::string value) {
      texts.push_back(std::move(value));
      conditions += fmt::format(" AND {} = ?{}", column, texts.size());
    };
    if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
    if (filter.m1_dimension) add("meta_dimension", std::string(common::json::enum_name(*filter.m1_dimension)));
    if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
    if (filter.cohort_id) add("scope_cohort_id", *filter.cohort_id);
    // Adds no placeholder, so its position among the filters does not disturb the numbering.
    if (!filter.include_retired) conditions += " AND retired_at IS NULL";
    // Made only once texts has stopped growing: a parameter that refers to its string would be
    // left dangling if a later push_back moved the strings.
    std::vector<SqlParam> params(texts.begin(), texts.end());
    return c.query_list(
        fmt::format("SELECT {} FROM goals WHERE {} ORDER BY declared_at ASC, goal_id ASC", kGoalColumns, conditions),
        std::span<const SqlParam>(params), read_goal);
  };
  co_return reported(co_await backend_->run(std::move(body)), "list_goals");
}

// Retiring is one-way and keeps the first instant: a goal already retired gives success and stays
// unchanged, whatever retired_at is passed. An unknown goal is InvalidArgument.
DirectoryTask<void> SqliteDirectory::retire_goal(common::Uuid goal_id, common::UtcTime retired_at) {
  auto found = co_await get_goal(goal_id);
  if (!found) co_return failure<void>(std::move(found).error());
  if (!*found)
    co_return failure<void>(invalid_argument(fmt::format("goal {} does not exist", common::to_string(goal_id))));
  if ((*found)->retired_at) co_return DirectoryResult<void>{};
  // The row hash covers the whole goal, retired_at included, so the full record is needed to
  // compute the new hash even though the UPDATE changes just two columns.
  Goal retired = std::move(**found);
  retired.retired_at = retired_at;
  auto body = [id = common::to_string(goal_id), at = timestamp_text(retired_at),
               hash = groups::row_hash_goal(retired)](SqliteConnection& c) {
    // The read above and this UPDATE are separate runs on the backend, so another retirement can
    // land between them. The retired_at IS NULL condition then matches no row, the first
    // retirement stands with its own hash, and this call still reports success.
    return c.run("UPDATE goals SET retired_at = ?2, daskor_row_hash = ?3 WHERE goal_id = ?1 AND retired_at IS NULL",
                 {SqlParam(id), SqlParam(at), SqlParam(hash)});
  };
  co_return reported_void(co_await backend_->run(std::move(body)), "retire_goal");
}

// ---------------------------------------------------------------------------
// Organizations, memberships and partner records: histories and replication
// feeds.

namespace {

// Reads the partner record's own columns first and then the two stored beside them,
// steward_signatures and threshold. The row therefore has to come from a SELECT that includes
// both, as SELECT * in feed_page does.
SqliteResult<groups::SignedPartnerRecord> read_signed_partner_record(const SqliteRow& row) {
  auto record = read_sqlite_row<groups::PartnerRecord>(row);
  if (!record) return common::make_unexpected(std::move(record).error());
  groups::SignedPartnerRecord signed_record;
  signed_record.partner_record = std::move(*record);
  auto signatures = row.text("steward_signatures");
  if (!signatures) return common::make_unexpected(std::move(signatures).error());
  auto parsed = common::json::from_text<std::vector<groups::ThresholdSignature>>(*signatures);
  if (!parsed) {
    // The column's position is looked up only for the error report; -1 is used if even that fails.
    auto index = row.resolve("steward_signatures");
    return common::make_unexpected(
        SqliteError(SqliteError::Conversion{"Text", index ? *index : -1, parsed.error().to_string()}));
  }
  signed_record.steward_signatures = std::move(*parsed);
  auto threshold = row.int64("threshold");
  if (!threshold) return common::make_unexpected(std::move(threshold).error());
  // Undoes the cast to a signed 64-bit integer made when put_partner_record stored the value.
  signed_record.threshold = static_cast<std::uint64_t>(*threshold);
  return signed_record;
}

// Lets feed_page treat both row shapes alike: the requires test is settled at compile time, and a
// SignedPartnerRecord is read through the record it wraps. It returns a reference into the row,
// which has to outlive its use.
template <class T>
const std::string& attestation_id_of(const T& row) {
  if constexpr (requires { row.partner_record; })
    return row.partner_record.attestation_id;
  else
    return row.attestation_id;
}

template <class T>
common::UtcTime asserted_at_of(const T& row) {
  if constexpr (requires { row.partner_record; })
    return row.partner_record.asserted_at;
  else
    return row.asserted_at;
}

// A page of a feed ordered by (asserted_at, attestation_id) after `since`.
// A page that fills `limit` is completed with the rest of the run of rows
// that share its last asserted_at: the next call asks for rows after that
// instant, and would otherwise never see them.
template <class T, class Read>
SqliteResult<std::vector<T>> feed_page(SqliteConnection& c, std::string_view table,
                                       const std::optional<common::UtcTime>& since, std::uint32_t limit, Read read) {
  // Needed for more than speed: with a limit of 0 the empty page would pass the size test below as
  // full, and page->back() would be called on an empty vector.
  if (limit == 0) return std::vector<T>();
  // Without `since` the cursor is bound as NULL, which makes the first half of the WHERE clause
  // true and starts the feed at its oldest row.
  const std::optional<std::string> cursor = since ? std::optional<std::string>(timestamp_text(*since)) : std::nullopt;
  auto page = c.query_list(fmt::format("SELECT * FROM {} WHERE (?1 IS NULL OR asserted_at > ?1) ORDER BY asserted_at "
                                       "ASC, attestation_id ASC LIMIT ?2",
                                       table),
                           {SqlParam(cursor), SqlParam(std::int64_t{limit})}, read);
  // Fewer rows than asked for means that the table has no more after the cursor, so there is no
  // cut-off run to complete. A failed query leaves by the same line.
  if (!page || page->size() < limit) return page;
  const std::string last_at = timestamp_text(asserted_at_of(page->back()));
  const std::string last_id = attestation_id_of(page->back());
  // With limit 2 and rows A at 1, B at 2, C at 2 and D at 3, the page holds A and B, and this
  // query adds C. The caller gets three rows, more than limit, and asking again after instant 2
  // gives D. Without the addition C would be skipped.
  auto rest = c.query_list(
      fmt::format("SELECT * FROM {} WHERE asserted_at = ?1 AND attestation_id > ?2 ORDER BY attestation_id ASC", table),
      {SqlParam(last_at), SqlParam(last_id)}, read);
  if (!rest) return common::make_unexpected(std::move(rest).error());
  // The extra rows share the last instant and have greater ids, so appending them keeps the page
  // in feed order.
  for (auto& row : *rest) page->push_back(std::move(row));
  return page;
}

// The whole history of one business id, oldest first, with attestation_id settling equal instants.
// Withdrawn and expired rows are included; judging them is left to the caller.
template <class T>
DirectoryTask<std::vector<T>> history(std::shared_ptr<SqliteBackend> backend, std::string key, std::string_view table,
                                      std::string_view key_column, std::string_view operation) {
  auto body = [key = std::move(key), sql = fmt::format("SELECT * FROM {} WHERE {} = ?1 ORDER BY asserted_at ASC, "
                                                       "attestation_id ASC",
                                                       table, key_column)](SqliteConnection& c) {
    return c.query_list(sql, {SqlParam(key)}, read_sqlite_row<T>);
  };
  co_return reported(co_await backend->run(std::move(body)), operation);
}

template <class T, class Read>
DirectoryTask<std::vector<T>> feed(std::shared_ptr<SqliteBackend> backend, std::string_view table,
                                   std::optional<common::UtcTime> since, std::uint32_t limit, Read read,
                                   std::string_view operation) {
  // Both queries of a page run inside one closure on one connection. `since`, limit and read are
  // copied into it, and table is a view of a literal.
  auto body = [table, since, limit, read](SqliteConnection& c) { return feed_page<T>(c, table, since, limit, read); };
  co_return reported(co_await backend->run(std::move(body)), operation);
}

}  // namespace

DirectoryTask<std::vector<groups::Organization>> SqliteDirectory::list_organizations_for(std::string org_id) {
  return history<Organization>(backend_, std::move(org_id), "federation_organizations", "org_id",
                               "list_organizations_for");
}

DirectoryTask<std::vector<groups::OrgMembership>> SqliteDirectory::list_org_memberships_for(std::string org_id) {
  return history<OrgMembership>(backend_, std::move(org_id), "federation_org_memberships", "org_id",
                                "list_org_memberships_for");
}

// Leaves out the steward signatures and the threshold, although they are stored in the same rows;
// the signed feed below returns them.
DirectoryTask<std::vector<groups::PartnerRecord>> SqliteDirectory::list_partner_records_for(std::string license_id) {
  return history<PartnerRecord>(backend_, std::move(license_id), "federation_partner_records", "license_id",
                                "list_partner_records_for");
}

// To walk the feed, a caller passes the asserted_at of the last row received as the next `since`.
// A page may hold more than limit rows, so its length should be compared with "fewer than limit"
// and not with "equal to limit".
DirectoryTask<std::vector<groups::Organization>> SqliteDirectory::list_organizations_since(Since since,
                                                                                           std::uint32_t limit) {
  return feed<Organization>(backend_, "federation_organizations", since, limit, read_sqlite_row<Organization>,
                            "list_organizations_since");
}

DirectoryTask<std::vector<groups::OrgMembership>> SqliteDirectory::list_org_memberships_since(Since since,
                                                                                              std::uint32_t limit) {
  return feed<OrgMembership>(backend_, "federation_org_memberships", since, limit, read_sqlite_row<OrgMembership>,
                             "list_org_memberships_since");
}

DirectoryTask<std::vector<groups::PartnerRecord>> SqliteDirectory::list_partner_records_since(Since since,
                                                                                              std::uint32_t limit) {
  return feed<PartnerRecord>(backend_, "federation_partner_records", since, limit, read_sqlite_row<PartnerRecord>,
                             "list_partner_records_since");
}

// Reads the same rows as list_partner_records_since, but with the signatures and the threshold,
// which gives back the shape that put_partner_record takes.
DirectoryTask<std::vector<groups::SignedPartnerRecord>> SqliteDirectory::list_signed_partner_records_since(
    Since since, std::uint32_t limit) {
  return feed<SignedPartnerRecord>(backend_, "federation_partner_records", since, limit, read_signed_partner_record,
                                   "list_signed_partner_records_since");
}

// ---------------------------------------------------------------------------
// Peers: a key row and the operator's metadata row beside it.

namespace {

using directory::PeerMetadataRow;

// A failure inside a peer transaction: either the directory's own verdict or
// SQLite's, which the operation words.
using PeerOutcome = common::Result<void, std::variant<FederationError, SqliteError>>;

// The column list for each SELECT whose rows go to read_peer, which fetches all ten by name. A
// column dropped here would make every peer read fail.
constexpr std::string_view kPeerColumns =
    "key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at, updated_at, "
    "daskor_row_hash";

// The metadata row as stored; the trust word, the policy and inserted_at are
// read strictly.
common::Result<PeerMetadataRow, std::variant<FederationError, SqliteError>> read_peer(const SqliteRow& row) {
  using R = common::Result<PeerMetadataRow, std::variant<FederationError, SqliteError>>;
  // Two ways to fail: a SqliteError gets its operation's prefix later in peer_result, while the
  // text given to `federation` is final and passes through unchanged.
  auto sqlite = [](SqliteError e) {
    return R(common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(e))));
  };
  auto federation = [](std::string text) {
    return R(common::make_unexpected(std::variant<FederationError, SqliteError>(backend_error(std::move(text)))));
  };
  PeerMetadataRow p;
  auto key = row.text("key_id");
  if (!key) return sqlite(std::move(key).error());
  p.key_id = std::move(*key);
  auto alias = row.optional_text("alias");
  if (!alias) return sqlite(std::move(alias).error());
  p.alias = std::move(*alias);
  auto trust = row.text("trust");
  if (!trust) return sqlite(std::move(trust).error());
  auto notes = row.optional_text("notes");
  if (!notes) return sqlite(std::move(notes).error());
  p.notes = std::move(*notes);
  auto policy = row.optional_text("policy_blob");
  if (!policy) return sqlite(std::move(policy).error());
  auto transport = row.optional_text("transport_identity");
  if (!transport) return sqlite(std::move(transport).error());
  p.transport_identity = std::move(*transport);
  // Fetched as plain text and parsed further down, so that a malformed value is reported as
  // "inserted_at parse: ..." and not as a column conversion error.
  auto inserted = row.text("inserted_at");
  if (!inserted) return sqlite(std::move(inserted).error());
  auto removed = row.optional_timestamp("removed_at");
  if (!removed) return sqlite(std::move(removed).error());
  p.removed_at = *removed;
  auto updated = row.timestamp("updated_at");
  if (!updated) return sqlite(std::move(updated).error());
  p.updated_at = *updated;
  auto hash = row.text("daskor_row_hash");
  if (!hash) return sqlite(std::move(hash).error());
  p.daskor_row_hash = std::move(*hash);

  // Interpretation starts only after every column has been fetched, so a column that cannot be
  // read is reported ahead of a value that is not understood.
  auto trust_class = common::json::enum_from_name<directory::TrustClass>(*trust);
  if (!trust_class)
    return federation(fmt::format(
        "federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass — direct SQL write?)",
        common::debug_quoted(*trust)));
  p.trust = *trust_class;
  // A NULL column leaves policy_blob unset; a stored JSON null is a value and is parsed like any
  // other.
  if (*policy) {
    auto parsed = common::json::parse(**policy);
    if (!parsed) return federation(fmt::format("policy_blob JSON decode: {}", parsed.error().to_string()));
    p.policy_blob = std::move(*parsed);
  }
  auto inserted_at = parse_sqlite_timestamp(*inserted);
  if (!inserted_at) return federation(fmt::format("inserted_at parse: {}", common::to_string(inserted_at.error())));
  p.inserted_at = *inserted_at;
  return p;
}

template <class T>
DirectoryResult<T> peer_result(common::Result<T, std::variant<FederationError, SqliteError>> outcome,
                               std::string_view sqlite_prefix) {
  if (outcome) {
    // A void result has no value to move out, so the two cases have to be separated at compile
    // time.
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*outcome);
  }
  // A directory verdict such as PeerNotFound or Conflict keeps its kind, and only SQLite's own
  // error becomes Backend with the given prefix. outcome is this function's own copy, which is why
  // the first lambda may move from it.
  return failure<T>(
      std::visit(common::Overloaded{
                     [](FederationError& e) { return std::move(e); },
                     [&](SqliteError& e) { return backend_error(fmt::format("{}: {}", sqlite_prefix, e.message())); }},
                 outcome.error()));
}

using PeerUpdate = std::function<void(PeerMetadataRow&)>;

// One transaction: read the live row, change one column, store it with its
// new hash and update time.
DirectoryTask<PeerMetadataRow> update_peer(std::shared_ptr<SqliteBackend> backend, std::string key_id,
                                           std::string_view column, PeerUpdate apply,
                                           std::function<SqlParam(const PeerMetadataRow&, std::string&)> value) {
  using R = common::Result<PeerMetadataRow, std::variant<FederationError, SqliteError>>;
  // column, apply and value have to speak of the same field. The new hash is taken over the row
  // that apply changed, while the UPDATE writes only `column`; if the two differed, the stored
  // hash would not match the stored row.
  auto body = [key_id, column, apply = std::move(apply), value = std::move(value)](SqliteConnection& c) -> R {
    // Cut to milliseconds before it is hashed and written, so the updated_at in the hash equals
    // the one read back.
    const auto now = stored_now();
    auto begun = c.begin();
    if (!begun) return common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(begun).error()));
    // The steps run in a lambda called on the spot, so that each early return inside lands at the
    // one place below that rolls back.
    auto outcome = [&]() -> R {
      std::optional<R> read;
      auto found =
          c.query_optional(fmt::format("SELECT {} FROM federation_peer_metadata WHERE key_id = ?1", kPeerColumns),
                           {SqlParam(key_id)}, [&](const SqliteRow& row) -> SqliteResult<int> {
                             // The reader may only return a SqliteResult, which cannot carry a
                             // FederationError, so the real result is put in `read` and a dummy 0
                             // is returned. `read` staying empty then means that no row matched.
                             read = read_peer(row);
                             return 0;
                           });
      if (!found) return common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(found).error()));
      // A missing row and a soft-removed one look the same to the caller. A row that was found but
      // could not be read is neither: `*read &&` lets it past this test, and the next line returns
      // its own error.
      if (!read || (*read && (**read).removed_at))
        return common::make_unexpected(
            std::variant<FederationError, SqliteError>(FederationError(FederationError::PeerNotFound{key_id})));
      if (!*read) return std::move(*read);
      PeerMetadataRow row = std::move(**read);
      apply(row);
      row.updated_at = now;
      row.daskor_row_hash = directory::row_hash_peer_metadata(row);
      // Holds text that `value` may build for its parameter, the policy's JSON for instance, and
      // has to live until the statement has run.
      std::string storage;
      auto written =
          c.run(fmt::format("UPDATE federation_peer_metadata SET {} = ?2, updated_at = ?3, daskor_row_hash "
                            "= ?4 WHERE key_id = ?1",
                            column),
                {SqlParam(key_id), value(row, storage), SqlParam(timestamp_text(now)), SqlParam(row.daskor_row_hash)});
      if (!written)
        return common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(written).error()));
      return row;
    }();
    if (!outcome) {
      // The rollback's own result is not looked at, so the caller sees the error that stopped the
      // steps.
      c.rollback_quietly();
      return outcome;
    }
    if (auto committed = c.commit_or_rollback(); !committed)
      return common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(committed).error()));
    return outcome;
  };
  co_return peer_result(co_await backend->run(std::move(body)), "update_peer_* sqlite");
}

}  // namespace

DirectoryTask<void> SqliteDirectory::add_peer_record(std::string key_id, std::string pubkey_ed25519_base64,
                                                     std::string identity_type,
                                                     std::optional<std::string> transport_identity) {
  // Validates the four inputs as one payload before any row is built from them.
  directory::AddPeerRecordPayload payload{key_id, pubkey_ed25519_base64, identity_type, transport_identity};
  if (auto valid = payload.validate(); !valid) co_return failure<void>(std::move(valid).error());
  // The same rule as every key row: a key that is no usable Ed25519 point
  // never enters the directory.
  if (auto parsed = parse_ed25519_public_key(pubkey_ed25519_base64); !parsed)
    co_return failure<void>(invalid_argument(std::move(parsed).error()));
  const auto now = stored_now();
  // No registration stands behind a peer added by hand, so the key row points at itself:
  // identity_ref and scrub_key_id are its own key_id, and the envelope says only that an operator
  // added it.
  KeyRecord key;
  key.key_id = key_id;
  key.pubkey_ed25519_base64 = pubkey_ed25519_base64;
  key.algorithm = "hybrid";
  key.identity_type = identity_type;
  key.identity_ref = key_id;
  key.valid_from = now;
  common::json::Object envelope;
  envelope.insert_or_assign("peer_added_by_operator", common::json::Value(true));
  key.registration_envelope = common::json::Value(std::move(envelope));
  key.original_content_hash = std::string(64, '0');
  key.scrub_key_id = key_id;
  key.scrub_timestamp = now;
  // Comes after the last key field is set, and `key` is not changed again before it is bound.
  key.daskor_row_hash = directory::row_hash_key(key);
  // alias, trust, notes, policy and removed_at keep their defaults, and the hash covers them.
  // Those defaults have to agree with what the statements below write as literals, NULL and
  // 'untrusted', or the hash would not fit the row.
  PeerMetadataRow meta;
  meta.key_id = key_id;
  meta.transport_identity = transport_identity;
  meta.inserted_at = now;
  meta.updated_at = now;
  meta.daskor_row_hash = directory::row_hash_peer_metadata(meta);
  auto body = [key = std::move(key), meta = std::move(meta)](SqliteConnection& c) -> PeerOutcome {
    auto sqlite = [](SqliteError e) {
      return PeerOutcome(common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(e))));
    };
    auto begun = c.begin();
    if (!begun) return sqlite(std::move(begun).error());
    auto steps = [&]() -> PeerOutcome {
      auto binder = bound_row(key);
      if (!binder) return sqlite(std::move(binder).error());
      // An existing key row is kept as it is, so a peer may be added for a key that the directory
      // already holds. The insert reports no difference between the two cases, which is why the
      // stored key is read back next.
      if (auto inserted =
              c.run(insert_statement<KeyRecord>(kKeysTable) + " ON CONFLICT (key_id) DO NOTHING", (*binder)->params());
          !inserted)
        return sqlite(std::move(inserted).error());
      auto stored = c.query_optional("SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1",
                                     {SqlParam(key.key_id)}, [](const SqliteRow& r) { return r.text(0); });
      if (!stored) return sqlite(std::move(stored).error());
      // After the insert a row exists either way. If it holds another public key, the id is taken,
      // and the rollback undoes the whole attempt.
      if (*stored && **stored != key.pubkey_ed25519_base64)
        return PeerOutcome(common::make_unexpected(std::variant<FederationError, SqliteError>(
            conflict(fmt::format("key_id {} already exists with different pubkey", key.key_id)))));
      // The answer has three states: no row for a peer never added, 0 for a soft-removed one and 1
      // for a live one.
      auto live = c.query_optional("SELECT removed_at IS NULL FROM federation_peer_metadata WHERE key_id = ?1",
                                   {SqlParam(key.key_id)}, [](const SqliteRow& r) { return r.int64(0); });
      if (!live) return sqlite(std::move(live).error());
      const std::string at = timestamp_text(meta.inserted_at);
      // Stays 0 for a peer that is already live. Nothing is written then and the call succeeds, so
      // adding a peer again keeps its alias, trust, notes and policy, and also ignores a new
      // transport_identity.
      SqliteResult<std::int64_t> written = 0;
      if (!*live) {
        written = c.run(
            "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, "
            "removed_at, inserted_at, updated_at, daskor_row_hash) VALUES (?1, NULL, 'untrusted', NULL, NULL, ?2, "
            "NULL, ?3, ?3, ?4)",
            {SqlParam(meta.key_id), SqlParam(meta.transport_identity), SqlParam(at), SqlParam(meta.daskor_row_hash)});
      } else if (**live == 0) {
        // A soft-removed peer comes back with a fresh row.
        written = c.run(
            "UPDATE federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob = NULL, "
            "transport_identity = ?2, removed_at = NULL, inserted_at = ?3, updated_at = ?3, daskor_row_hash = ?4 "
            "WHERE key_id = ?1",
            {SqlParam(meta.key_id), SqlParam(meta.transport_identity), SqlParam(at), SqlParam(meta.daskor_row_hash)});
      }
      // Checks whichever branch ran; with no branch taken it passes.
      if (!written) return sqlite(std::move(written).error());
      return {};
    }();
    if (!steps) {
      c.rollback_quietly();
      return steps;
    }
    if (auto committed = c.commit_or_rollback(); !committed) return sqlite(std::move(committed).error());
    return {};
  };
  co_return peer_result(co_await backend_->run(std::move(body)), "add_peer_record sqlite");
}

// A soft removal keeps both rows and marks the metadata row with the time, so add_peer_record can
// bring the peer back later. A hard removal deletes the key row and is refused while attestations
// refer to the key.
DirectoryTask<void> SqliteDirectory::remove_peer_record(std::string key_id, bool hard) {
  auto body = [key_id, hard](SqliteConnection& c) -> PeerOutcome {
    auto sqlite = [](SqliteError e) {
      return PeerOutcome(common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(e))));
    };
    auto refuse = [](FederationError e) {
      return PeerOutcome(common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(e))));
    };
    auto begun = c.begin();
    if (!begun) return sqlite(std::move(begun).error());
    auto steps = [&]() -> PeerOutcome {
      std::optional<common::Result<PeerMetadataRow, std::variant<FederationError, SqliteError>>> read;
      auto found =
          c.query_optional(fmt::format("SELECT {} FROM federation_peer_metadata WHERE key_id = ?1", kPeerColumns),
                           {SqlParam(key_id)}, [&](const SqliteRow& row) -> SqliteResult<int> {
                             read = read_peer(row);
                             return 0;
                           });
      if (!found) return sqlite(std::move(found).error());
      // Tested before `hard` is looked at, so a peer that was already soft-removed cannot be
      // hard-removed afterwards: both calls answer PeerNotFound.
      if (!read || (*read && (**read).removed_at))
        return refuse(FederationError(FederationError::PeerNotFound{key_id}));
      if (!*read) return PeerOutcome(common::make_unexpected(std::move(read->error())));
      if (hard) {
        // Counts an attestation once even if the key fills several of the three roles, as
        // attester, attested and scrub key. The count goes into the refusal so that the operator
        // sees how many stand in the way. It runs in the transaction of the delete, so the number
        // belongs to the state being changed.
        auto count = c.query_one(
            "SELECT count(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR "
            "scrub_key_id = ?1",
            {SqlParam(key_id)}, [](const SqliteRow& r) { return r.int64(0); });
        if (!count) return sqlite(std::move(count).error());
        if (*count > 0)
          return refuse(FederationError(
              FederationError::HardRemoveWithActiveAttestations{key_id, static_cast<std::uint64_t>(*count)}));
        if (auto deleted = c.run("DELETE FROM federation_keys WHERE key_id = ?1", {SqlParam(key_id)}); !deleted)
          return sqlite(std::move(deleted).error());
        return {};
      }
      PeerMetadataRow row = std::move(**read);
      const auto now = stored_now();
      // Both instants are the same value and are set before the hash, and the UPDATE writes them
      // from the one parameter ?2.
      row.removed_at = now;
      row.updated_at = now;
      row.daskor_row_hash = directory::row_hash_peer_metadata(row);
      const std::string at = timestamp_text(now);
      if (auto updated = c.run("UPDATE federation_peer_metadata SET removed_at = ?2, updated_at = ?2, daskor_row_hash "
                               "= ?3 WHERE key_id = ?1",
                               {SqlParam(key_id), SqlParam(at), SqlParam(row.daskor_row_hash)});
          !updated)
        return sqlite(std::move(updated).error());
      return {};
    }();
    if (!steps) {
      c.rollback_quietly();
      return steps;
    }
    if (auto committed = c.commit_or_rollback(); !committed) return sqlite(std::move(committed).error());
    return {};
  };
  co_return peer_result(co_await backend_->run(std::move(body)), "remove_peer_record sqlite");
}

// Passing no alias clears the column, because an empty optional is bound as NULL.
DirectoryTask<directory::PeerMetadataRow> SqliteDirectory::update_peer_alias(std::string key_id,
                                                                             std::optional<std::string> alias) {
  return update_peer(
      backend_, std::move(key_id), "alias", [alias](PeerMetadataRow& r) { r.alias = alias; },
      [](const PeerMetadataRow& r, std::string&) { return SqlParam(r.alias); });
}

// The word written has to be one that read_peer can turn back into a TrustClass, or the next read
// of this peer fails with the unrecognized value error.
DirectoryTask<directory::PeerMetadataRow> SqliteDirectory::update_peer_trust(std::string key_id, TrustClass trust) {
  return update_peer(
      backend_, std::move(key_id), "trust", [trust](PeerMetadataRow& r) { r.trust = trust; },
      [](const PeerMetadataRow& r, std::string&) { return SqlParam(directory::as_wire_str(r.trust)); });
}

DirectoryTask<directory::PeerMetadataRow> SqliteDirectory::update_peer_notes(std::string key_id,
                                                                             std::optional<std::string> notes) {
  return update_peer(
      backend_, std::move(key_id), "notes", [notes](PeerMetadataRow& r) { r.notes = notes; },
      [](const PeerMetadataRow& r, std::string&) { return SqlParam(r.notes); });
}

DirectoryTask<directory::PeerMetadataRow> SqliteDirectory::update_peer_policy(std::string key_id,
                                                                              common::json::Value policy) {
  // The apply step always sets policy_blob before the value step reads it, so the dereference
  // there has a value. The text goes into `storage` and not into a local, which would be gone
  // before the statement runs.
  return update_peer(
      backend_, std::move(key_id), "policy_blob",
      [policy = std::move(policy)](PeerMetadataRow& r) { r.policy_blob = policy; },
      [](const PeerMetadataRow& r, std::string& storage) {
        storage = common::json::to_text(*r.policy_blob);
        return SqlParam(storage);
      });
}

// A removed peer and an unknown one both give an empty optional, where the update calls answer
// PeerNotFound. A single SELECT needs no transaction, so there is no begin or commit here.
DirectoryTask<std::optional<directory::PeerMetadataRow>> SqliteDirectory::peer_metadata_for(std::string key_id) {
  using R = common::Result<std::optional<PeerMetadataRow>, std::variant<FederationError, SqliteError>>;
  auto body = [key_id = std::move(key_id)](SqliteConnection& c) -> R {
    std::optional<common::Result<PeerMetadataRow, std::variant<FederationError, SqliteError>>> read;
    auto found = c.query_optional(
        fmt::format("SELECT {} FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL", kPeerColumns),
        {SqlParam(key_id)}, [&](const SqliteRow& row) -> SqliteResult<int> {
          read = read_peer(row);
          return 0;
        });
    if (!found) return common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(found).error()));
    if (!read) return std::optional<PeerMetadataRow>();
    // A row that exists but does not decode is an error and is not passed off as an absent peer.
    if (!*read) return common::make_unexpected(std::move(read->error()));
    return std::optional<PeerMetadataRow>(std::move(**read));
  };
  co_return peer_result(co_await backend_->run(std::move(body)), "peer_metadata_for");
}

// ---------------------------------------------------------------------------
// Organizations, memberships and partner records: signed, append-only rows
// admitted after their checks. The stored rows a check reads and the insert
// run in one transaction on the lane, so two admissions of one organization
// or license never interleave between the read and the write.

namespace {

using AdmissionOutcome = common::Result<void, std::variant<FederationError, SqliteError>>;

// Reads the rows of `key` from `table`, runs `check` on them and, when it
// admits, inserts `binder`'s row with `insert_sql`; a stored row of the same
// attestation_id leaves the table as it was.
template <class Stored, class Check>
DirectoryTask<void> admit_row(std::shared_ptr<SqliteBackend> backend, std::string_view table,
                              std::string_view key_column, std::string key, std::string_view list_operation,
                              Check check, std::shared_ptr<SqliteRowBinder> binder, std::string insert_sql,
                              std::string_view record_kind) {
  // The views captured by [=] still point at the caller's text, so table, key_column,
  // list_operation and record_kind have to be literals or otherwise outlive the run. The
  // shared_ptr keeps the closure copyable, which a unique_ptr member would prevent.
  auto body = [=, key = std::move(key), check = std::move(check), binder = std::move(binder),
               insert_sql = std::move(insert_sql)](SqliteConnection& c) -> AdmissionOutcome {
    // Each failure in this closure is worded on the spot and wrapped as a FederationError, so the
    // prefix "admission" given to peer_result never shows up in an error from here.
    auto refuse = [](FederationError e) {
      return AdmissionOutcome(common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(e))));
    };
    auto begun = c.begin();
    if (!begun) return refuse(backend_error(fmt::format("insert {}: {}", record_kind, begun.error().message())));
    auto steps = [&]() -> AdmissionOutcome {
      // Reads inside the transaction that will insert, so check sees the state that the new row is
      // added to. An id without any rows hands check an empty list, and it is for check to say
      // whether a first record is admitted.
      auto stored =
          c.query_list(fmt::format("SELECT * FROM {} WHERE {} = ?1 ORDER BY attestation_id ASC", table, key_column),
                       {SqlParam(key)}, read_sqlite_row<Stored>);
      if (!stored) return refuse(backend_error(fmt::format("{}: {}", list_operation, stored.error().message())));
      if (auto admitted = check(*stored); !admitted) return refuse(std::move(admitted).error());
      // ON CONFLICT DO NOTHING turns a known attestation_id into an insert of 0 rows, which counts
      // as success because map_fk_violation ignores the count. Sending a record again is therefore
      // accepted, provided that check still admits it.
      if (auto inserted = map_fk_violation(c.run(insert_sql, binder->params()), record_kind); !inserted)
        return refuse(std::move(inserted).error());
      return {};
    }();
    if (!steps) {
      c.rollback_quietly();
      return steps;
    }
    // A failed commit is reported as an insert failure, since from the caller's side the record
    // was not stored.
    if (auto committed = c.commit_or_rollback(); !committed)
      return refuse(backend_error(fmt::format("insert {}: {}", record_kind, committed.error().message())));
    return {};
  };
  co_return peer_result(co_await backend->run(std::move(body)), "admission");
}

// The checks an organization and a membership share before role authority.
template <class R>
DirectoryResult<void> check_signed_assertion(const R& record, const common::UtcTime& now) {
  // Needs only asserted_at and signed_envelope, which is why put_partner_record can pass a
  // PartnerRecord as well. The date is judged first, at the caller's full precision.
  if (auto ok = rules::check_not_future_dated(record.asserted_at, now); !ok)
    return failure<void>(std::move(ok).error());
  if (auto ok = rules::reject_payment_processor_ids(record.signed_envelope); !ok)
    return failure<void>(std::move(ok).error());
  return {};
}

// Runs the checks on the record alone, fixes its instants and hash, binds the row and leaves the
// decision on authority to a closure that admit_row calls with the stored memberships.
// Organizations are judged on memberships too; `table` only says where the record is written.
template <class R>
DirectoryTask<void> admit_org_record(std::shared_ptr<SqliteBackend> backend, R record, std::string_view table,
                                     std::string_view record_kind,
                                     std::vector<verification::ThresholdMember> key_directory,
                                     std::vector<std::string> root_stewards) {
  // Kept in a variable because the authority check uses the same instant later, inside the
  // transaction; time spent waiting for the lane does not change the verdict.
  const auto now = common::utc_now();
  if (auto ok = check_signed_assertion(record, now); !ok) co_return ok;
  keep_stored_precision(static_cast<groups::SignedAssertion&>(record));
  // Chosen at compile time, because each hash function takes its own record type and the other
  // branch would not compile for R.
  if constexpr (std::is_same_v<R, groups::Organization>)
    record.daskor_row_hash = groups::row_hash_organization(record);
  else
    record.daskor_row_hash = groups::row_hash_org_membership(record);
  // Binds the full record now, after the hash was set; the check below keeps only its
  // SignedAssertion part.
  auto binder = bound_row(record);
  if (!binder) co_return failure<void>(backend_error(fmt::format("serialize envelope: {}", binder.error().message())));
  std::string org_id = record.org_id;
  // org_id is copied into the check and only afterwards moved into the admit_row call as the key,
  // so the check has to be built first.
  auto check = [record = static_cast<const groups::SignedAssertion&>(record), org_id,
                key_directory = std::move(key_directory), root_stewards = std::move(root_stewards),
                now](const std::vector<groups::OrgMembership>& stored) {
    return rules::check_org_admin(record, org_id, stored, key_directory, root_stewards, now);
  };
  co_return co_await admit_row<groups::OrgMembership>(
      std::move(backend), "federation_org_memberships", "org_id", std::move(org_id), "list_org_memberships_for",
      std::move(check), std::move(*binder), insert_statement<R>(table) + " ON CONFLICT (attestation_id) DO NOTHING",
      record_kind);
}

}  // namespace

DirectoryTask<void> SqliteDirectory::put_organization(Organization organization,
                                                      std::vector<ThresholdMember> key_directory,
                                                      std::vector<std::string> root_stewards) {
  return admit_org_record(backend_, std::move(organization), "federation_organizations", "organization",
                          std::move(key_directory), std::move(root_stewards));
}

DirectoryTask<void> SqliteDirectory::put_org_membership(OrgMembership membership,
                                                        std::vector<ThresholdMember> key_directory,
                                                        std::vector<std::string> root_stewards) {
  return admit_org_record(backend_, std::move(membership), "federation_org_memberships", "org_membership",
                          std::move(key_directory), std::move(root_stewards));
}

// Goes from the record alone to the stored rows: date and envelope, the stewards' quorum, then the
// revision check inside the transaction. Nothing is written unless all of them pass.
DirectoryTask<void> SqliteDirectory::put_partner_record(SignedPartnerRecord record,
                                                        std::vector<ThresholdMember> steward_roster) {
  PartnerRecord& partner = record.partner_record;
  if (auto ok = check_signed_assertion(partner, common::utc_now()); !ok) co_return ok;
  // Looks at the record as it was received; cutting the instants first would show the quorum check
  // other values than the caller sent.
  if (auto ok = rules::check_partner_record_quorum(record, steward_roster); !ok)
    co_return failure<void>(std::move(ok).error());
  // A serialization failure is returned as an error before the transaction begins, so no row is
  // stored with incomplete signatures.
  auto signatures = common::json::to_text_strict(record.steward_signatures);
  if (!signatures)
    co_return failure<void>(backend_error(fmt::format("serialize steward signatures: {}", signatures.error())));
  keep_stored_precision(partner);
  partner.daskor_row_hash = groups::row_hash_partner_record(partner);
  auto binder = bound_row(partner);
  if (!binder) co_return failure<void>(backend_error(fmt::format("serialize envelope: {}", binder.error().message())));
  (*binder)->append(SqlParam(*signatures));
  (*binder)->append(SqlParam(static_cast<std::int64_t>(record.threshold)));
  // The two extra columns stand last, in the order in which the values were appended to the
  // binder: signatures, then threshold. The base columns come from the record's description, so a
  // new PartnerRecord field needs no change here.
  static const std::string insert_sql = [] {
    auto columns = row_columns<PartnerRecord>();
    columns.push_back("steward_signatures");
    columns.push_back("threshold");
    return sqlite_insert_sql("federation_partner_records", columns) + " ON CONFLICT (attestation_id) DO NOTHING";
  }();
  // Copies the record, since partner is a reference into this coroutine's parameter and the
  // closure is handed on to the backend.
  auto check = [partner](const std::vector<PartnerRecord>& stored) -> common::Result<void, FederationError> {
    return rules::check_partner_record_revision(partner, stored);
  };
  // The key is the license, so the check receives all stored revisions of that license and none of
  // another.
  co_return co_await admit_row<PartnerRecord>(backend_, "federation_partner_records", "license_id", partner.license_id,
                                              "list_partner_records_for", std::move(check), std::move(*binder),
                                              insert_sql, "partner_record");
}

}  // namespace daskor::store::federation
