/*
 * Reads and writes the directory's occurrence, group, revocation, goal, partner and peer rows in
 * PostgreSQL. A simple write computes the row hash and hands on_connection a lambda that binds the
 * row and inserts it; a read hands over a query together with its row reader. The readers written
 * out by hand go through decode_column, which checks a column's type before it converts the text.
 * Where a write depends on what is stored, as in retiring a goal or changing a peer, one
 * transaction locks the row, computes the new hash from it and commits last.
 */
#include "daskor/store/federation/postgres_directory.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/record_sql.hpp"
#include "crypto/sha.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/encryption_pubkeys.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/federation/sqlite_directory.hpp"
#include "daskor/store/postgres_row_adapter.hpp"
#include "postgres_directory_internal.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::store::federation {
using namespace postgres_internal;

// ---------------------------------------------------------------------------
// Column decoding and insert failures.

namespace {

// Type OIDs of the columns the directory reads.
namespace oid {
// These are PostgreSQL's fixed numbers for its built-in types, compared with the type the result
// reports for a column. A type absent from this list, such as uuid, is refused by decode_column
// until the query casts it, as kGoalColumns does with ::text.
constexpr unsigned kBool = 16;
constexpr unsigned kName = 19;
constexpr unsigned kInt8 = 20;
constexpr unsigned kInt4 = 23;
constexpr unsigned kText = 25;
constexpr unsigned kJson = 114;
constexpr unsigned kUnknown = 705;
constexpr unsigned kNameArray = 1003;
constexpr unsigned kBpcharArray = 1014;
constexpr unsigned kTextArray = 1009;
constexpr unsigned kVarcharArray = 1015;
constexpr unsigned kBpchar = 1042;
constexpr unsigned kVarchar = 1043;
constexpr unsigned kTimestamptz = 1184;
constexpr unsigned kJsonb = 3802;
}  // namespace oid

// The error carries the column's position and the reason, but decode_failure_text puts only the
// position into the message.
PgError not_readable(int index, std::string_view why) {
  return PgError(PgError::Conversion{std::to_string(index), std::string(why)});
}

template <class I>
std::optional<I> parse_integer(std::string_view text) {
  I value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// How T reads a column: which column types it takes and how it converts
// the text of a non-NULL value.
template <class T>
struct ColumnRead;

// Only character types are taken, so the text already is the value and the conversion cannot fail.
// Number and json columns are refused although their text would fit into a string; a query that
// wants them as strings has to cast them.
template <>
struct ColumnRead<std::string> {
  static bool reads(unsigned type) {
    return type == oid::kText || type == oid::kVarchar || type == oid::kBpchar || type == oid::kName ||
           type == oid::kUnknown;
  }
  static PgResultOr<std::string> convert(std::string_view text, int) { return std::string(text); }
};
template <>
struct ColumnRead<std::int32_t> {
  static bool reads(unsigned type) { return type == oid::kInt4; }
  static PgResultOr<std::int32_t> convert(std::string_view text, int index) {
    auto v = parse_integer<std::int32_t>(text);
    if (!v) return common::make_unexpected(not_readable(index, "not an int4"));
    return *v;
  }
};
// Reads int8 only, the type PostgreSQL gives count(*), which remove_peer_record decodes this way.
// An int4 column is not widened but fails the type check, and an int8 column read as std::int32_t
// fails in the same way.
template <>
struct ColumnRead<std::int64_t> {
  static bool reads(unsigned type) { return type == oid::kInt8; }
  static PgResultOr<std::int64_t> convert(std::string_view text, int index) {
    auto v = parse_integer<std::int64_t>(text);
    if (!v) return common::make_unexpected(not_readable(index, "not an int8"));
    return *v;
  }
};
// PostgreSQL's text form of a boolean is a single letter, t or f. Any other spelling, "true"
// included, is an error and does not count as false.
template <>
struct ColumnRead<bool> {
  static bool reads(unsigned type) { return type == oid::kBool; }
  static PgResultOr<bool> convert(std::string_view text, int index) {
    if (text == "t") return true;
    if (text == "f") return false;
    return common::make_unexpected(not_readable(index, "not a boolean"));
  }
};
// Only timestamptz is taken, since it denotes an instant. A timestamp without time zone fails the
// type check, so no zone is ever assumed for it.
template <>
struct ColumnRead<common::UtcTime> {
  static bool reads(unsigned type) { return type == oid::kTimestamptz; }
  static PgResultOr<common::UtcTime> convert(std::string_view text, int index) {
    auto t = common::sql::parse_sql_time(text);
    if (!t) return common::make_unexpected(not_readable(index, "not an instant"));
    return *t;
  }
};
// json and jsonb both arrive as text and are parsed here. A JSON null stored in the column is a
// value and reaches the parser, unlike an SQL NULL, which decode_column settles before it calls
// convert.
template <>
struct ColumnRead<common::json::Value> {
  static bool reads(unsigned type) { return type == oid::kJson || type == oid::kJsonb; }
  static PgResultOr<common::json::Value> convert(std::string_view text, int index) {
    auto v = common::json::parse(text);
    if (!v) return common::make_unexpected(not_readable(index, "not JSON"));
    return std::move(*v);
  }
};
// The array arrives as one text literal, for example {a,b}, which parse_postgres_text_array splits
// into its items. If that fails, its error text becomes the reason in the conversion error.
template <>
struct ColumnRead<std::vector<std::string>> {
  static bool reads(unsigned type) {
    return type == oid::kTextArray || type == oid::kVarcharArray || type == oid::kBpcharArray ||
           type == oid::kNameArray;
  }
  static PgResultOr<std::vector<std::string>> convert(std::string_view text, int index) {
    auto items = parse_postgres_text_array(text);
    if (!items) return common::make_unexpected(not_readable(index, items.error()));
    return std::move(*items);
  }
};

// Tells decode_column whether T may be NULL and which type lies inside it. For an optional string,
// value is true and value_type is the plain string, so one ColumnRead serves both forms; for other
// types value_type is T itself.
template <class T>
struct Optional : std::false_type {
  using value_type = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using value_type = T;
};

// Names the column the way the caller asked for it, by name if one was given and else by position,
// so a request for column 0 is reported as "0".
std::string column_label(const PgColumn& c) { return c.name() ? std::string(*c.name()) : std::to_string(c.index()); }

// This form of std::equal compares the lengths too, so "key" does not match "key_id". Only A to Z
// are folded, whatever the locale; other bytes have to match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return lower(x) == lower(y);
  });
}

// The column's position: the first column of exactly that name, else the
// first whose name differs only in ASCII case; a position must be in range.
PgResultOr<int> find_column(const PgRow& row, const PgColumn& column) {
  // The exact lookup comes first, so with columns "Id" and "id" a request for "id" takes the
  // second one. A request by position has no fallback. When the loop finds nothing either, the
  // error returned is the one from this lookup.
  auto exact = row.resolve(column);
  if (exact || !column.name()) return exact;
  for (int i = 0; i < row.column_count(); ++i)
    if (equal_ignoring_ascii_case(row.column_name(i), *column.name())) return i;
  return exact;
}

// The client's one-line text without the cause below it.
std::string decode_failure_text(const PgError& e) {
  // A conversion error shrinks to its position: a NULL in the trust column gives read_peer "error
  // deserializing column 2", because trust is the third name in kPeerColumns and positions count
  // from 0. Other errors give their own message.
  if (const auto* conversion = e.get_if<PgError::Conversion>())
    return fmt::format("error deserializing column {}", conversion->column);
  return e.message();
}

}  // namespace

// Finds the column, checks its type, fetches the text and converts it, turning each failure into a
// backend error that names the column. SQL NULL gives an empty optional if T is one and an error
// otherwise. The type is checked before the text is looked at, so a column of the wrong type fails
// even in a row where its value is NULL.
template <class T>
DirectoryResult<T> decode_column(const PgRow& row, PgColumn column) {
  using Read = ColumnRead<typename Optional<T>::value_type>;
  auto fail = [&](const PgError& e) {
    return failure<T>(backend_error(fmt::format("decode column {}: {}", column_label(column), decode_failure_text(e))));
  };
  auto at = find_column(row, column);
  if (!at) return fail(at.error());
  // A column of another type is refused, never converted: its text could
  // read as a value of a type it does not hold.
  if (!Read::reads(row.column_type(*at))) return fail(not_readable(*at, "column type not read as this value"));
  auto text = row.optional_text(PgColumn(*at));
  if (!text) return fail(text.error());
  if (!*text) {
    // Chosen at compile time. For an optional, T() is the empty value; for a plain type a NULL
    // must not pass as a default such as 0 or an empty string, which a reader could not tell from
    // stored data.
    if constexpr (Optional<T>::value)
      return T();
    else
      return fail(not_readable(*at, "NULL"));
  }
  auto value = Read::convert(**text, *at);
  if (!value) return fail(value.error());
  return T(std::move(*value));
}

// The template's body is defined in this source file, so other translation units link against the
// instantiations listed here. A new T used elsewhere needs its own line, with the optional form
// counted separately, and a ColumnRead for its inner type; without the line the link fails.
template DirectoryResult<std::string> decode_column<std::string>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<std::string>> decode_column<std::optional<std::string>>(const PgRow&, PgColumn);
template DirectoryResult<std::int32_t> decode_column<std::int32_t>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<std::int32_t>> decode_column<std::optional<std::int32_t>>(const PgRow&,
                                                                                                 PgColumn);
template DirectoryResult<std::int64_t> decode_column<std::int64_t>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<std::int64_t>> decode_column<std::optional<std::int64_t>>(const PgRow&,
                                                                                                 PgColumn);
template DirectoryResult<bool> decode_column<bool>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<bool>> decode_column<std::optional<bool>>(const PgRow&, PgColumn);
template DirectoryResult<common::UtcTime> decode_column<common::UtcTime>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<common::UtcTime>> decode_column<std::optional<common::UtcTime>>(const PgRow&,
                                                                                                       PgColumn);
template DirectoryResult<common::json::Value> decode_column<common::json::Value>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<common::json::Value>> decode_column<std::optional<common::json::Value>>(
    const PgRow&, PgColumn);
// String arrays are instantiated only in the optional form, so a reader has to deal with a NULL
// array as well as an empty one.
template DirectoryResult<std::optional<std::vector<std::string>>>
decode_column<std::optional<std::vector<std::string>>>(const PgRow&, PgColumn);

// Passes a row count through and sorts a failure by its SQLSTATE. A foreign key violation means
// that the row refers to something not stored, which is a matter of the caller's input, so it
// becomes invalid_argument; for record_kind "family" its text starts "FK constraint violated on
// family insert". Every other failure becomes a backend error.
DirectoryResult<std::int64_t> map_fk_violation(const PgResultOr<std::int64_t>& outcome, std::string_view record_kind) {
  if (outcome) return *outcome;
  const std::string cause = cause_of(outcome.error());
  if (has_sqlstate(outcome.error(), kForeignKeyViolation))
    return failure<std::int64_t>(
        invalid_argument(fmt::format("FK constraint violated on {} insert: {}", record_kind, cause)));
  return failure<std::int64_t>(backend_error(fmt::format("insert {}: {}", record_kind, cause)));
}

// ---------------------------------------------------------------------------
// Identity occurrences.

namespace {

// Identity occurrences keep their encryption keys in two columns.
constexpr std::string_view kOccurrenceColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "daskor_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";

// Looks the columns up by name, so their order in kOccurrenceColumns does not matter here. It does
// matter to put_identity_occurrence, which binds its values by position. The first column that
// fails to decode ends the read with that column's error.
DirectoryResult<groups::IdentityOccurrence> read_occurrence(const PgRow& row) {
  using R = groups::IdentityOccurrence;
  R o;
  auto identity = decode_column<std::string>(row, "identity_key_id");
  if (!identity) return failure<R>(std::move(identity).error());
  o.identity_key_id = std::move(*identity);
  auto occurrence = decode_column<std::string>(row, "occurrence_key_id");
  if (!occurrence) return failure<R>(std::move(occurrence).error());
  o.occurrence_key_id = std::move(*occurrence);
  auto device = decode_column<std::string>(row, "device_class");
  if (!device) return failure<R>(std::move(device).error());
  o.device_class = std::move(*device);
  auto hardware = decode_column<std::optional<std::string>>(row, "hardware_attestation");
  if (!hardware) return failure<R>(std::move(hardware).error());
  o.hardware_attestation = std::move(*hardware);
  auto asserted = decode_column<common::UtcTime>(row, "asserted_at");
  if (!asserted) return failure<R>(std::move(asserted).error());
  o.asserted_at = *asserted;
  auto valid_until = decode_column<std::optional<common::UtcTime>>(row, "valid_until");
  if (!valid_until) return failure<R>(std::move(valid_until).error());
  o.valid_until = *valid_until;
  auto hash = decode_column<std::string>(row, "daskor_row_hash");
  if (!hash) return failure<R>(std::move(hash).error());
  o.daskor_row_hash = std::move(*hash);
  auto x25519 = decode_column<std::optional<std::string>>(row, "pubkey_x25519_base64");
  if (!x25519) return failure<R>(std::move(x25519).error());
  auto ml_kem = decode_column<std::optional<std::string>>(row, "pubkey_ml_kem_768_base64");
  if (!ml_kem) return failure<R>(std::move(ml_kem).error());
  // A pair or nothing: one key alone encrypts to nobody.
  if (*x25519 && *ml_kem) o.encryption_pubkeys = directory::EncryptionPubkeys{std::move(**x25519), std::move(**ml_kem)};
  return o;
}

}  // namespace

// The device class and, if there is one, the key pair are checked before a connection is asked
// for, so refused input costs no query. After that the order is fixed: cut the times, hash, then
// move the occurrence into the lambda that inserts it.
DirectoryTask<void> PostgresDirectory::put_identity_occurrence(IdentityOccurrence occurrence) {
  if (auto known = rules::validate_device_class(occurrence.device_class); !known)
    co_return failure<void>(std::move(known).error());
  if (occurrence.encryption_pubkeys)
    if (auto valid = rules::validate_encryption_pubkeys(occurrence.encryption_pubkeys->x25519_base64,
                                                        occurrence.encryption_pubkeys->ml_kem_768_base64);
        !valid)
      co_return failure<void>(std::move(valid).error());
  // Stored at the precision the other backend keeps, so that the row hash
  // is the hash of the row as read back.
  occurrence.asserted_at = common::UtcTime::from_unix_millis(occurrence.asserted_at.unix_millis());
  if (occurrence.valid_until)
    occurrence.valid_until = common::UtcTime::from_unix_millis(occurrence.valid_until->unix_millis());
  // Has to come after both times are cut: an asserted_at of 10.1234 s is hashed and stored as
  // 10.123 s. Hashed earlier, it would cover digits that the stored row no longer has. A hash the
  // caller supplied is overwritten.
  occurrence.daskor_row_hash = groups::row_hash_identity_occurrence(occurrence);
  auto body = [o = std::move(occurrence)](PgConnection& c) -> DirectoryResult<void> {
    // Both optionals are filled together or stay empty together, so this write does not store one
    // key without the other, a state that read_occurrence reads as no keys.
    std::optional<std::string> x25519, ml_kem;
    if (o.encryption_pubkeys) {
      x25519 = o.encryption_pubkeys->x25519_base64;
      ml_kem = o.encryption_pubkeys->ml_kem_768_base64;
    }
    // The nine values follow the order of kOccurrenceColumns, and the 9 given to
    // postgres_placeholders has to equal the number of names in that list. A new column means
    // changing the list, the count and the values together.
    return inserted(c.execute(fmt::format("INSERT INTO vistrel.federation_identity_occurrences ({}) VALUES ({})",
                                          kOccurrenceColumns, postgres_placeholders(9)),
                              {PgParam(o.identity_key_id), PgParam(o.occurrence_key_id), PgParam(o.device_class),
                               PgParam(o.hardware_attestation), PgParam::timestamptz(o.asserted_at),
                               o.valid_until ? PgParam::timestamptz(*o.valid_until) : PgParam(),
                               PgParam(o.daskor_row_hash), PgParam(x25519), PgParam(ml_kem)}),
                    "identity_occurrence");
  };
  co_return co_await on_connection<void>(backend_, "insert identity_occurrence", std::move(body));
}

// Returns every occurrence of the identity, including those past valid_until and those revoked;
// list_active_identity_occurrences_for starts from this list and takes the revoked ones out. The
// fixed order makes repeated calls agree.
DirectoryTask<std::vector<groups::IdentityOccurrence>> PostgresDirectory::list_identity_occurrences_for(
    std::string identity_key_id) {
  auto body = [identity = std::move(identity_key_id)](PgConnection& c) {
    return query_mapped<groups::IdentityOccurrence>(
        c, "list_identity_occurrences_for",
        fmt::format("SELECT {} FROM vistrel.federation_identity_occurrences WHERE identity_key_id = $1 ORDER BY "
                    "occurrence_key_id ASC",
                    kOccurrenceColumns),
        {PgParam(identity)}, read_occurrence);
  };
  co_return co_await on_connection<std::vector<groups::IdentityOccurrence>>(backend_, "list_identity_occurrences_for",
                                                                            std::move(body));
}

DirectoryTask<std::optional<groups::IdentityOccurrence>> PostgresDirectory::lookup_identity_for_occurrence(
    std::string occurrence_key_id) {
  // Ordered, so that the answer does not depend on the plan: an occurrence
  // key bound to more than one identity answers with its first binding.
  auto body = [occurrence = std::move(occurrence_key_id)](PgConnection& c) {
    // A key bound to identity b at 10:00 and to identity a at 11:00 answers with b; if both times
    // were equal, identity_key_id would decide and a would win. Neither valid_until nor a
    // revocation plays a part in the choice.
    return query_mapped_one<groups::IdentityOccurrence>(
        c, "lookup_identity_for_occurrence",
        fmt::format("SELECT {} FROM vistrel.federation_identity_occurrences WHERE occurrence_key_id = $1 ORDER BY "
                    "asserted_at ASC, identity_key_id ASC LIMIT 1",
                    kOccurrenceColumns),
        {PgParam(occurrence)}, read_occurrence);
  };
  co_return co_await on_connection<std::optional<groups::IdentityOccurrence>>(
      backend_, "lookup_identity_for_occurrence", std::move(body));
}

// ---------------------------------------------------------------------------
// Families, communities, location proofs.

namespace {

// Holds what differs between families and communities, so that the three templates below can serve
// both. The primary template has no body, so using another G fails to compile until it gets a
// specialization. Table and column names are formatted into the SQL text and not bound, so they
// have to remain fixed constants.
template <class G>
struct GroupRows;
template <>
struct GroupRows<groups::Family> {
  static constexpr std::string_view table = "federation_families";
  static constexpr std::string_view key_column = "family_key_id";
  static constexpr std::string_view kind = "family";
  static constexpr std::string_view lookup_operation = "lookup_family";
  static constexpr std::string_view list_operation = "list_families_for_member";
  static std::string row_hash(const groups::Family& family) { return groups::row_hash_family(family); }
};
template <>
struct GroupRows<groups::Community> {
  static constexpr std::string_view table = "federation_communities";
  static constexpr std::string_view key_column = "community_key_id";
  static constexpr std::string_view kind = "community";
  static constexpr std::string_view lookup_operation = "lookup_community";
  static constexpr std::string_view list_operation = "list_communities_for_member";
  static std::string row_hash(const groups::Community& community) { return groups::row_hash_community(community); }
};

// Refuses an unknown consensus protocol before hashing or connecting, and returns the offending
// text in the error. The write is a plain insert: nothing here updates a group that is already
// stored.
template <class G>
DirectoryTask<void> put_group(std::shared_ptr<PostgresBackend> backend, G group) {
  using Rows = GroupRows<G>;
  if (!rules::validate_consensus_protocol(group.consensus_protocol))
    co_return failure<void>(FederationError(FederationError::ConsensusProtocolUnparseable{group.consensus_protocol}));
  // Computed while group is still whole, since the next statement moves it away. A hash supplied
  // by the caller is replaced.
  group.daskor_row_hash = Rows::row_hash(group);
  auto body = [group = std::move(group)](PgConnection& c) -> DirectoryResult<void> {
    // Turning the record into parameters can fail by itself, and then no SQL is sent. The
    // statement is generated from the same type G, which keeps columns and values in step. The
    // binder stays in scope until execute has returned, because the parameters come from it.
    auto binder = bound_row(group);
    if (!binder) return failure<void>(std::move(binder).error());
    return inserted(c.execute(insert_statement<G>(Rows::table), binder->params()), Rows::kind);
  };
  co_return co_await on_connection<void>(std::move(backend), Rows::kind, std::move(body));
}

// Table and key column come from GroupRows and the id is the only bound parameter. An unknown id
// gives an empty optional, not an error.
template <class G>
DirectoryTask<std::optional<G>> lookup_group(std::shared_ptr<PostgresBackend> backend, std::string key_id) {
  using Rows = GroupRows<G>;
  auto body = [id = std::move(key_id)](PgConnection& c) {
    return query_record<G>(
        c, Rows::lookup_operation,
        fmt::format("SELECT {} FROM vistrel.{} WHERE {} = $1", select_list<G>(), Rows::table, Rows::key_column),
        {PgParam(id)});
  };
  co_return co_await on_connection<std::optional<G>>(std::move(backend), Rows::lookup_operation, std::move(body));
}

template <class G>
DirectoryTask<std::vector<G>> list_groups_for_member(std::shared_ptr<PostgresBackend> backend, std::string member) {
  using Rows = GroupRows<G>;
  auto body = [member = std::move(member)](PgConnection& c) {
    // The @> operator asks whether members contains an array with one object that has this key_id.
    // Other fields of a member are ignored: [{"key_id":"a","role":"x"},{"key_id":"b"}] matches for
    // a and for b. The cast to text is needed because jsonb_build_object accepts arguments of any
    // type, so PostgreSQL could not work out the type of $1.
    return query_records<G>(c, Rows::list_operation,
                            fmt::format("SELECT {} FROM vistrel.{} WHERE members @> jsonb_build_array("
                                        "jsonb_build_object('key_id', $1::text)) ORDER BY {} ASC",
                                        select_list<G>(), Rows::table, Rows::key_column),
                            {PgParam(member)});
  };
  co_return co_await on_connection<std::vector<G>>(std::move(backend), Rows::list_operation, std::move(body));
}

}  // namespace

// No coroutine itself: it returns the task of put_group, whose frame holds its own copy of the
// backend pointer and the moved family.
DirectoryTask<void> PostgresDirectory::put_family(Family family) { return put_group(backend_, std::move(family)); }

DirectoryTask<std::optional<groups::Family>> PostgresDirectory::lookup_family(std::string family_key_id) {
  return lookup_group<Family>(backend_, std::move(family_key_id));
}

DirectoryTask<std::vector<groups::Family>> PostgresDirectory::list_families_for_member(
    std::string member_identity_key_id) {
  return list_groups_for_member<Family>(backend_, std::move(member_identity_key_id));
}

DirectoryTask<void> PostgresDirectory::put_community(Community community) {
  return put_group(backend_, std::move(community));
}

DirectoryTask<std::optional<groups::Community>> PostgresDirectory::lookup_community(std::string community_key_id) {
  return lookup_group<Community>(backend_, std::move(community_key_id));
}

DirectoryTask<std::vector<groups::Community>> PostgresDirectory::list_communities_for_member(
    std::string member_identity_key_id) {
  return list_groups_for_member<Community>(backend_, std::move(member_identity_key_id));
}

// The validator gets the cell id together with the resolution stated for it, and its text is
// returned as invalid_argument. Only a proof that passes is hashed and sent.
DirectoryTask<void> PostgresDirectory::put_location_proof(LocationProof proof) {
  if (auto cell = groups::location::validate_location_proof_cell(proof.cell_id, proof.cell_resolution); !cell)
    co_return failure<void>(invalid_argument(std::move(cell).error()));
  proof.daskor_row_hash = groups::row_hash_location_proof(proof);
  auto body = [proof = std::move(proof)](PgConnection& c) -> DirectoryResult<void> {
    auto binder = bound_row(proof);
    if (!binder) return failure<void>(std::move(binder).error());
    return inserted(c.execute(insert_statement<LocationProof>("federation_location_proofs"), binder->params()),
                    "location_proof");
  };
  co_return co_await on_connection<void>(backend_, "insert location_proof", std::move(body));
}

// Gives the oldest proof first. asserted_at is the only sort key, so callers cannot count on an
// order among proofs of the same instant.
DirectoryTask<std::vector<groups::LocationProof>> PostgresDirectory::list_location_proofs_for(
    std::string subject_key_id) {
  auto body = [subject = std::move(subject_key_id)](PgConnection& c) {
    return query_records<LocationProof>(
        c, "list_location_proofs_for",
        fmt::format("SELECT {} FROM vistrel.federation_location_proofs WHERE subject_key_id = $1 ORDER BY "
                    "asserted_at ASC",
                    select_list<LocationProof>()),
        {PgParam(subject)});
  };
  co_return co_await on_connection<std::vector<LocationProof>>(backend_, "list_location_proofs_for", std::move(body));
}

// Works in two steps: SQL picks the communities whose policy marks them as geographic, and the
// cell test then runs in memory through h3_cell_within. The work therefore grows with the number
// of geographic communities, not with the number of matches. cell_id is a by-value parameter and
// so lives in the coroutine frame, which lets the test use it after the await.
DirectoryTask<std::vector<groups::Community>> PostgresDirectory::communities_containing(std::string cell_id) {
  auto body = [](PgConnection& c) {
    return query_records<Community>(
        c, "communities_containing",
        fmt::format("SELECT {} FROM vistrel.federation_communities WHERE policy_blob->>'cohort_subkind' = "
                    "'geographic' ORDER BY community_key_id ASC",
                    select_list<Community>()),
        {});
  };
  auto candidates = co_await on_connection<std::vector<Community>>(backend_, "communities_containing", std::move(body));
  if (!candidates) co_return candidates;
  // A community is dropped if its policy yields no cell or if cell_id does not lie within that
  // cell. Removing elements this way keeps the order of the rest, so the result is still sorted by
  // community_key_id.
  std::erase_if(*candidates, [&](const Community& community) {
    const auto outer = groups::location::policy_geographic_cell_id(community.policy_blob);
    return !outer || !groups::location::h3_cell_within(cell_id, *outer);
  });
  co_return candidates;
}

// ---------------------------------------------------------------------------
// Membership and occurrence revocations.

namespace {

// Shared insert of the three revocation types. The caller has to set daskor_row_hash first, since
// nothing here knows which hash function belongs to R. table and record_kind are views that are
// used after the caller has returned, so they must refer to text that outlives the task, as the
// string literals passed below do.
template <class R>
DirectoryTask<void> put_removal(std::shared_ptr<PostgresBackend> backend, R revocation, std::string_view table,
                                std::string_view record_kind) {
  auto body = [revocation = std::move(revocation), sql = insert_statement<R>(table),
               record_kind](PgConnection& c) -> DirectoryResult<void> {
    auto binder = bound_row(revocation);
    if (!binder) return failure<void>(std::move(binder).error());
    return inserted(c.execute(sql, binder->params()), record_kind);
  };
  co_return co_await on_connection<void>(std::move(backend), record_kind, std::move(body));
}

// The names are formatted into the SQL when the lambda is created, and only the key is bound, as
// $1. Sorting by the member column puts all revocations of one member next to each other; their
// order among themselves is left open.
template <class R>
DirectoryTask<std::vector<R>> list_removals(std::shared_ptr<PostgresBackend> backend, std::string key,
                                            std::string_view table, std::string_view key_column,
                                            std::string_view member_column, std::string_view operation) {
  auto body = [key = std::move(key), operation,
               sql = fmt::format("SELECT {} FROM vistrel.{} WHERE {} = $1 ORDER BY {} ASC", select_list<R>(), table,
                                 key_column, member_column)](PgConnection& c) {
    return query_records<R>(c, operation, sql, {PgParam(key)});
  };
  co_return co_await on_connection<std::vector<R>>(std::move(backend), operation, std::move(body));
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) {
  // Each of the three put functions picks the hash function of its own record type and sets the
  // result before the move into put_removal. The table named in the call has to be the one for
  // that type, because the compiler does not check this pairing.
  revocation.daskor_row_hash = groups::row_hash_identity_occurrence_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_identity_occurrence_revocations",
                     "identity_occurrence_revocation");
}

DirectoryTask<void> PostgresDirectory::put_family_membership_revocation(FamilyMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_family_membership_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_family_membership_revocations",
                     "family_membership_revocation");
}

DirectoryTask<void> PostgresDirectory::put_community_membership_revocation(CommunityMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_community_membership_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_community_membership_revocations",
                     "community_membership_revocation");
}

// Revocations whose effective_at lies in the future are returned too. The caller has to compare it
// with the clock, as list_active_identity_occurrences_for does.
DirectoryTask<std::vector<groups::IdentityOccurrenceRevocation>>
PostgresDirectory::list_identity_occurrence_revocations_for(std::string identity_key_id) {
  return list_removals<IdentityOccurrenceRevocation>(backend_, std::move(identity_key_id),
                                                     "federation_identity_occurrence_revocations", "identity_key_id",
                                                     "occurrence_key_id", "list_identity_occurrence_revocations_for");
}

DirectoryTask<std::vector<groups::FamilyMembershipRevocation>>
PostgresDirectory::list_family_membership_revocations_for(std::string family_key_id) {
  return list_removals<FamilyMembershipRevocation>(backend_, std::move(family_key_id),
                                                   "federation_family_membership_revocations", "family_key_id",
                                                   "removed_identity_key_id", "list_family_membership_revocations_for");
}

DirectoryTask<std::vector<groups::CommunityMembershipRevocation>>
PostgresDirectory::list_community_membership_revocations_for(std::string community_key_id) {
  return list_removals<CommunityMembershipRevocation>(
      backend_, std::move(community_key_id), "federation_community_membership_revocations", "community_key_id",
      "removed_identity_key_id", "list_community_membership_revocations_for");
}

// ---------------------------------------------------------------------------
// Goals.

namespace {

// goal_id is cast because decode_column does not read uuid columns as strings. The alias keeps the
// name under which read_goal looks the column up.
constexpr std::string_view kGoalColumns =
    "goal_id::text AS goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, "
    "meta_dimension, meta_rationale, meta_deliberation, retired_at";

// Rebuilds a goal from its flat columns. Text that maps to no known value, be it a malformed id,
// an unknown scope_kind or an unknown dimension, makes the row an error naming the column, so a
// goal is never returned with a default put in its place.
DirectoryResult<groups::Goal> read_goal(const PgRow& row) {
  using R = groups::Goal;
  auto decode_fail = [](std::string_view column, std::string detail) {
    return failure<R>(backend_error(fmt::format("decode column {}: {}", column, detail)));
  };
  R g;
  auto id = decode_column<std::string>(row, "goal_id");
  if (!id) return failure<R>(std::move(id).error());
  auto uuid = common::parse_uuid(*id);
  if (!uuid) return decode_fail("goal_id", uuid.error());
  g.goal_id = *uuid;
  auto kind = decode_column<std::string>(row, "scope_kind");
  if (!kind) return failure<R>(std::move(kind).error());
  auto cohort = decode_column<std::optional<std::string>>(row, "scope_cohort_id");
  if (!cohort) return failure<R>(std::move(cohort).error());
  // These names have to match the ones scope_kind_of writes. Only the cohort scope uses
  // scope_cohort_id and it cannot do without it, so a NULL there is an error; for the other two
  // kinds the column is decoded but its value ignored.
  if (*kind == "federation") {
    g.scope = groups::FederationScope{};
  } else if (*kind == "single_declarer") {
    g.scope = groups::SingleDeclarerScope{};
  } else if (*kind == "cohort") {
    if (!*cohort) return decode_fail("scope_cohort_id", "scope_kind=cohort but scope_cohort_id is NULL");
    g.scope = groups::CohortScope{std::move(**cohort)};
  } else {
    return decode_fail("scope_kind", fmt::format("unknown scope_kind: {}", *kind));
  }
  auto dimension = decode_column<std::string>(row, "meta_dimension");
  if (!dimension) return failure<R>(std::move(dimension).error());
  auto m1 = common::json::enum_from_name<groups::M1Dimension>(*dimension);
  if (!m1) return decode_fail("meta_dimension", fmt::format("unknown meta_dimension: {}", *dimension));
  g.meta_goal_alignment.dimension = *m1;
  auto rationale = decode_column<std::string>(row, "meta_rationale");
  if (!rationale) return failure<R>(std::move(rationale).error());
  g.meta_goal_alignment.rationale = std::move(*rationale);
  auto deliberation = decode_column<std::optional<common::json::Value>>(row, "meta_deliberation");
  if (!deliberation) return failure<R>(std::move(deliberation).error());
  // The column was decoded into a generic JSON value and is turned back into text here, because
  // from_text is what builds the typed reference. With a NULL column, deliberation_ref is left as
  // it was.
  if (*deliberation) {
    auto ref = common::json::from_text<groups::DeliberationRef>(common::json::to_text(**deliberation));
    if (!ref) return decode_fail("meta_deliberation", ref.error().to_string());
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  auto declared_by = decode_column<std::string>(row, "declared_by_key_id");
  if (!declared_by) return failure<R>(std::move(declared_by).error());
  g.declared_by_key_id = std::move(*declared_by);
  auto declared_at = decode_column<common::UtcTime>(row, "declared_at");
  if (!declared_at) return failure<R>(std::move(declared_at).error());
  g.declared_at = *declared_at;
  auto text = decode_column<std::string>(row, "goal_text");
  if (!text) return failure<R>(std::move(text).error());
  g.goal_text = std::move(*text);
  auto retired = decode_column<std::optional<common::UtcTime>>(row, "retired_at");
  if (!retired) return failure<R>(std::move(retired).error());
  g.retired_at = *retired;
  return g;
}

// Lets the lambda in put_goal report a clash of contents as an ordinary result. To the caller,
// inserted and same both mean success, while different becomes a conflict error after the await.
enum class ContentOutcome { inserted, same, different };

// The index of the variant's current alternative selects the name, so the names in variants have
// to stand in the same order as the alternatives of GoalScope.
std::string_view scope_kind_of(const groups::GoalScope& scope) {
  return common::json::Tagged<groups::GoalScope>::variants[scope.index()];
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_goal(Goal goal) {
  // Hash and id text are made while goal is still whole. The lambda takes copies of both, since
  // goal_id is needed again after the await for the conflict message.
  const std::string hash = groups::row_hash_goal(goal);
  const std::string goal_id = common::to_string(goal.goal_id);
  // Insert unless the goal_id is taken, then compare: two engines storing
  // the same goal both succeed, different content under one id never lands.
  auto body = [goal = std::move(goal), goal_id, hash](PgConnection& c) -> DirectoryResult<ContentOutcome> {
    const auto* cohort = std::get_if<groups::CohortScope>(&goal.scope);
    std::optional<std::string> deliberation;
    if (goal.meta_goal_alignment.deliberation_ref)
      deliberation = common::json::to_text(*goal.meta_goal_alignment.deliberation_ref);
    // Twelve columns and twelve parameters in the same order. goal_text_canonical is derived from
    // goal_text at this point and read_goal does not read it back, so code that changed goal_text
    // would have to update both. scope_cohort_id gets a value only for a cohort scope, which is
    // the pairing read_goal requires. DO NOTHING covers a clash on goal_id alone; a violation of
    // another constraint still arrives as an error.
    auto written = c.execute(
        "INSERT INTO vistrel.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
        "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, "
        "daskor_row_hash) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb, $11, $12) ON CONFLICT "
        "(goal_id) DO NOTHING",
        {PgParam(goal_id), PgParam(goal.declared_by_key_id), PgParam::timestamptz(goal.declared_at),
         PgParam(goal.goal_text), PgParam(groups::collapse_whitespace(goal.goal_text)),
         PgParam(scope_kind_of(goal.scope)), cohort ? PgParam(cohort->cohort_id) : PgParam(),
         PgParam(common::json::enum_name(goal.meta_goal_alignment.dimension)),
         PgParam(goal.meta_goal_alignment.rationale), PgParam(deliberation), optional_time(goal.retired_at),
         PgParam(hash)});
    // Sorted as in map_fk_violation: a broken reference counts as bad input and the rest as a
    // backend failure.
    if (!written) {
      if (has_sqlstate(written.error(), kForeignKeyViolation))
        return failure<ContentOutcome>(
            invalid_argument(fmt::format("FK constraint violated on put_goal: {}", cause_of(written.error()))));
      return failure<ContentOutcome>(pg_failure("insert goal", written.error()));
    }
    // execute returns the number of rows written. Of two calls with the same goal, the first gets
    // 1 and is done; the second gets 0, reads the stored hash, finds it equal to its own and
    // succeeds as well. With other content under that id the hashes differ and the call ends in a
    // conflict. Because retire_goal stores a new hash, putting the unretired goal again after that
    // is a conflict too.
    if (*written == 1) return ContentOutcome::inserted;
    auto stored = query_mapped_one<std::string>(
        c, "conflict check", "SELECT daskor_row_hash FROM vistrel.goals WHERE goal_id = $1::uuid", {PgParam(goal_id)},
        [](const PgRow& r) { return decode_column<std::string>(r, "daskor_row_hash"); });
    if (!stored) return failure<ContentOutcome>(std::move(stored).error());
    if (!*stored || **stored == hash) return ContentOutcome::same;
    return ContentOutcome::different;
  };
  auto outcome = co_await on_connection<ContentOutcome>(backend_, "insert goal", std::move(body));
  if (!outcome) co_return failure<void>(std::move(outcome).error());
  if (*outcome == ContentOutcome::different)
    co_return failure<void>(conflict(fmt::format("goal_id {} already exists with different content", goal_id)));
  co_return DirectoryResult<void>{};
}

// Retired goals are returned as well; retired_at tells them apart. This differs from list_goals,
// which leaves them out unless include_retired is set.
DirectoryTask<std::optional<groups::Goal>> PostgresDirectory::get_goal(common::Uuid goal_id) {
  auto body = [id = common::to_string(goal_id)](PgConnection& c) {
    return query_mapped_one<groups::Goal>(
        c, "get_goal", fmt::format("SELECT {} FROM vistrel.goals WHERE goal_id = $1::uuid", kGoalColumns),
        {PgParam(id)}, read_goal);
  };
  co_return co_await on_connection<std::optional<groups::Goal>>(backend_, "get_goal", std::move(body));
}

DirectoryTask<std::vector<groups::Goal>> PostgresDirectory::list_goals(GoalsFilter filter) {
  auto body = [filter = std::move(filter)](PgConnection& c) {
    std::string conditions = "TRUE";
    std::vector<PgParam> params;
    // The value is appended before the text is formatted, so params.size() is already the number
    // of its own placeholder, counted from 1. With declared_by_key_id and cohort_id set, the
    // condition begins "TRUE AND declared_by_key_id = $1 AND scope_cohort_id = $2". The leading
    // TRUE lets every filter start with AND and keeps the query valid when no filter is set.
    // Column names go into the SQL as text, so they have to be literals.
    auto add = [&](std::string_view column, std::string value) {
      params.emplace_back(std::move(value));
      conditions += fmt::format(" AND {} = ${}", column, params.size());
    };
    if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
    if (filter.m1_dimension) add("meta_dimension", std::string(common::json::enum_name(*filter.m1_dimension)));
    if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
    if (filter.cohort_id) add("scope_cohort_id", *filter.cohort_id);
    if (!filter.include_retired) conditions += " AND retired_at IS NULL";
    return query_mapped<groups::Goal>(
        c, "list_goals",
        fmt::format("SELECT {} FROM vistrel.goals WHERE {} ORDER BY declared_at ASC, goal_id ASC", kGoalColumns,
                    conditions),
        params, read_goal);
  };
  co_return co_await on_connection<std::vector<groups::Goal>>(backend_, "list_goals", std::move(body));
}

DirectoryTask<void> PostgresDirectory::retire_goal(common::Uuid goal_id, common::UtcTime retired_at) {
  // Read, stamp and rehash under the row's lock: the stored hash covers the
  // retired_at actually stored, and a concurrent retirement keeps the first.
  auto body = [id = common::to_string(goal_id), retired_at](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "retire_goal";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    // Of two retirements at the same time, the second waits here until the first transaction ends
    // and then reads the row as the first one left it.
    auto found = query_mapped_one<groups::Goal>(
        c, operation, fmt::format("SELECT {} FROM vistrel.goals WHERE goal_id = $1::uuid FOR UPDATE", kGoalColumns),
        {PgParam(id)}, read_goal);
    if (!found) return failure<void>(std::move(found).error());
    if (!*found) return failure<void>(invalid_argument(fmt::format("goal {} does not exist", id)));
    // Retiring a goal twice succeeds and changes nothing. No statement has written anything up to
    // this point, so there is nothing to commit.
    if ((*found)->retired_at) return {};
    // The hash is taken over the whole goal, which is why the full row was read although the
    // update touches only two columns. The time goes into this copy first, so the hash and the
    // stored retired_at come from the same value.
    groups::Goal retired = std::move(**found);
    retired.retired_at = retired_at;
    auto changed = c.execute("UPDATE vistrel.goals SET retired_at = $2, daskor_row_hash = $3 WHERE goal_id = $1::uuid",
                             {PgParam(id), PgParam::timestamptz(retired_at), PgParam(groups::row_hash_goal(retired))});
    if (!changed) return failure<void>(pg_failure(operation, changed.error()));
    return committed(*tx, operation);
  };
  co_return co_await on_connection<void>(backend_, "retire_goal", std::move(body));
}

// ---------------------------------------------------------------------------
// Organizations, memberships and partner records: histories and feeds.

namespace {

// read_pg_row fills the record itself, and the signatures and the threshold are then decoded from
// the same row. The signatures are parsed twice, first as generic JSON by decode_column and then
// from text into the typed list. A failure in any part refuses the row, so no record is returned
// with its signatures missing.
DirectoryResult<groups::SignedPartnerRecord> read_signed_partner_record(const PgRow& row) {
  using R = groups::SignedPartnerRecord;
  auto record = read_pg_row<groups::PartnerRecord>(row);
  if (!record) return failure<R>(pg_failure("decode partner record", record.error()));
  R signed_record;
  signed_record.partner_record = std::move(*record);
  auto signatures = decode_column<common::json::Value>(row, "steward_signatures");
  if (!signatures) return failure<R>(std::move(signatures).error());
  auto parsed = common::json::from_text<std::vector<groups::ThresholdSignature>>(common::json::to_text(*signatures));
  if (!parsed)
    return failure<R>(backend_error(fmt::format("deserialize steward signatures: {}", parsed.error().to_string())));
  signed_record.steward_signatures = std::move(*parsed);
  auto threshold = decode_column<std::int32_t>(row, "threshold");
  if (!threshold) return failure<R>(std::move(threshold).error());
  signed_record.threshold = static_cast<std::uint64_t>(*threshold);
  return signed_record;
}

// Wraps read_pg_row in the result type that query_mapped expects of a reader, adding "decode row"
// to a failure.
template <class T>
DirectoryResult<T> read_record_row(const PgRow& row) {
  auto record = read_pg_row<T>(row);
  if (!record) return failure<T>(pg_failure("decode row", record.error()));
  return std::move(*record);
}

// The requires test is settled at compile time: a signed partner record keeps the id inside
// partner_record, while the other feed types hold it directly. asserted_at_of does the same for
// the time, so feed_page can take its boundary from either shape.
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

// A page of a feed ordered by (asserted_at, attestation_id) after `since`;
// a full page is completed with the rest of the run of rows sharing its last
// asserted_at, which the next call (rows after that instant) would miss.
template <class T, class Read>
DirectoryResult<std::vector<T>> feed_page(PgConnection& c, std::string_view operation, std::string_view table,
                                          const std::optional<common::UtcTime>& since, std::uint32_t limit, Read read) {
  // Needed for what follows: with limit 0 an empty page would count as full, since 0 < 0 is false,
  // and page->back() would then be called on an empty vector.
  if (limit == 0) return std::vector<T>();
  // The comparison with $1 is strict, so a caller continues by passing the last asserted_at it
  // received. A NULL $1 starts at the beginning of the feed, and its cast gives PostgreSQL the
  // type of a parameter that IS NULL alone would leave open. limit is widened to 64 bits so that
  // every unsigned 32-bit value fits.
  auto page = query_mapped<T>(c, operation,
                              fmt::format("SELECT * FROM vistrel.{} WHERE ($1::timestamptz IS NULL OR asserted_at > "
                                          "$1::timestamptz) ORDER BY asserted_at ASC, attestation_id ASC LIMIT $2",
                                          table),
                              {optional_time(since), PgParam(std::int64_t{limit})}, read);
  // A page shorter than limit has reached the end of the feed; an error leaves here too. With
  // limit 2 and rows a at t1, b and c at t2 and d at t3, the page holds a and b, the query below
  // adds c, and the caller gets three rows. Passing t2 next time yields d. A result can thus be
  // longer than limit.
  if (!page || page->size() < limit) return page;
  // Takes up the run right after the last row of the page. This works because the first query
  // breaks ties by attestation_id ascending; if that order changed, rows would be repeated or left
  // out here.
  auto rest = query_mapped<T>(
      c, operation,
      fmt::format("SELECT * FROM vistrel.{} WHERE asserted_at = $1 AND attestation_id > $2 ORDER BY attestation_id ASC",
                  table),
      {PgParam::timestamptz(asserted_at_of(page->back())), PgParam(attestation_id_of(page->back()))}, read);
  if (!rest) return failure<std::vector<T>>(std::move(rest).error());
  for (auto& row : *rest) page->push_back(std::move(row));
  return page;
}

// Returns every row stored under the key, oldest first and without a limit, with attestation_id as
// the tie-breaker. Like the feeds it selects all columns and leaves the mapping to the row reader,
// so the SQL names only the key and the sort columns.
template <class T>
DirectoryTask<std::vector<T>> history(std::shared_ptr<PostgresBackend> backend, std::string key, std::string_view table,
                                      std::string_view key_column, std::string_view operation) {
  auto body = [key = std::move(key), operation,
               sql = fmt::format("SELECT * FROM vistrel.{} WHERE {} = $1 ORDER BY asserted_at ASC, attestation_id ASC",
                                 table, key_column)](PgConnection& c) {
    return query_mapped<T>(c, operation, sql, {PgParam(key)}, read_record_row<T>);
  };
  co_return co_await on_connection<std::vector<T>>(std::move(backend), operation, std::move(body));
}

// The reader is a parameter because one table can serve two row types, as the partner records do.
// table and operation are captured as views and used once a connection runs the lambda, so they
// have to refer to lasting text such as the literals below.
template <class T, class Read>
DirectoryTask<std::vector<T>> feed(std::shared_ptr<PostgresBackend> backend, std::string_view table,
                                   std::optional<common::UtcTime> since, std::uint32_t limit, Read read,
                                   std::string_view operation) {
  auto body = [operation, table, since, limit, read](PgConnection& c) {
    return feed_page<T>(c, operation, table, since, limit, read);
  };
  co_return co_await on_connection<std::vector<T>>(std::move(backend), operation, std::move(body));
}

}  // namespace

DirectoryTask<std::vector<groups::Organization>> PostgresDirectory::list_organizations_for(std::string org_id) {
  return history<Organization>(backend_, std::move(org_id), "federation_organizations", "org_id",
                               "list_organizations_for");
}

DirectoryTask<std::vector<groups::OrgMembership>> PostgresDirectory::list_org_memberships_for(std::string org_id) {
  return history<OrgMembership>(backend_, std::move(org_id), "federation_org_memberships", "org_id",
                                "list_org_memberships_for");
}

DirectoryTask<std::vector<groups::PartnerRecord>> PostgresDirectory::list_partner_records_for(std::string license_id) {
  return history<PartnerRecord>(backend_, std::move(license_id), "federation_partner_records", "license_id",
                                "list_partner_records_for");
}

DirectoryTask<std::vector<groups::Organization>> PostgresDirectory::list_organizations_since(Since since,
                                                                                             std::uint32_t limit) {
  return feed<Organization>(backend_, "federation_organizations", since, limit, read_record_row<Organization>,
                            "list_organizations_since");
}

DirectoryTask<std::vector<groups::OrgMembership>> PostgresDirectory::list_org_memberships_since(Since since,
                                                                                                std::uint32_t limit) {
  return feed<OrgMembership>(backend_, "federation_org_memberships", since, limit, read_record_row<OrgMembership>,
                             "list_org_memberships_since");
}

DirectoryTask<std::vector<groups::PartnerRecord>> PostgresDirectory::list_partner_records_since(Since since,
                                                                                                std::uint32_t limit) {
  return feed<PartnerRecord>(backend_, "federation_partner_records", since, limit, read_record_row<PartnerRecord>,
                             "list_partner_records_since");
}

// Reads the same table as list_partner_records_since with a reader that also decodes signatures
// and threshold. Both feeds share the query in feed_page, so their page boundaries follow the same
// rule.
DirectoryTask<std::vector<groups::SignedPartnerRecord>> PostgresDirectory::list_signed_partner_records_since(
    Since since, std::uint32_t limit) {
  return feed<SignedPartnerRecord>(backend_, "federation_partner_records", since, limit, read_signed_partner_record,
                                   "list_signed_partner_records_since");
}

// ---------------------------------------------------------------------------
// Peers: a key row and the operator's metadata row beside it.

namespace {

constexpr std::string_view kPeerColumns =
    "key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at, updated_at, "
    "daskor_row_hash";

// Decodes column by column and stops at the first failure. trust is stored as text and has to name
// a TrustClass; an unknown name is an error, so a row with an unreadable trust value is never
// taken for some default class.
DirectoryResult<PeerMetadataRow> read_peer(const PgRow& row) {
  using R = PeerMetadataRow;
  R p;
  auto key = decode_column<std::string>(row, "key_id");
  if (!key) return failure<R>(std::move(key).error());
  p.key_id = std::move(*key);
  auto alias = decode_column<std::optional<std::string>>(row, "alias");
  if (!alias) return failure<R>(std::move(alias).error());
  p.alias = std::move(*alias);
  auto trust = decode_column<std::string>(row, "trust");
  if (!trust) return failure<R>(std::move(trust).error());
  auto trust_class = common::json::enum_from_name<directory::TrustClass>(*trust);
  if (!trust_class)
    return failure<R>(backend_error(fmt::format(
        "federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass — direct SQL write?)",
        common::debug_quoted(*trust))));
  p.trust = *trust_class;
  auto notes = decode_column<std::optional<std::string>>(row, "notes");
  if (!notes) return failure<R>(std::move(notes).error());
  p.notes = std::move(*notes);
  auto policy = decode_column<std::optional<common::json::Value>>(row, "policy_blob");
  if (!policy) return failure<R>(std::move(policy).error());
  p.policy_blob = std::move(*policy);
  auto transport = decode_column<std::optional<std::string>>(row, "transport_identity");
  if (!transport) return failure<R>(std::move(transport).error());
  p.transport_identity = std::move(*transport);
  auto inserted_at = decode_column<common::UtcTime>(row, "inserted_at");
  if (!inserted_at) return failure<R>(std::move(inserted_at).error());
  p.inserted_at = *inserted_at;
  auto removed = decode_column<std::optional<common::UtcTime>>(row, "removed_at");
  if (!removed) return failure<R>(std::move(removed).error());
  p.removed_at = *removed;
  auto updated = decode_column<common::UtcTime>(row, "updated_at");
  if (!updated) return failure<R>(std::move(updated).error());
  p.updated_at = *updated;
  auto hash = decode_column<std::string>(row, "daskor_row_hash");
  if (!hash) return failure<R>(std::move(hash).error());
  p.daskor_row_hash = std::move(*hash);
  return p;
}

// The metadata row of `key_id`, locked for the rest of the transaction.
DirectoryResult<std::optional<PeerMetadataRow>> locked_peer(PgConnection& c, std::string_view operation,
                                                            const std::string& key_id) {
  // A key without a metadata row gives an empty optional, and then nothing is locked. Removed rows
  // are returned as well, so each caller has to test removed_at: update_peer and
  // remove_peer_record refuse such a row, while add_peer_record brings it back. The lock lasts
  // only as long as the transaction the caller has begun.
  return query_mapped_one<PeerMetadataRow>(
      c, operation,
      fmt::format("SELECT {} FROM vistrel.federation_peer_metadata WHERE key_id = $1 FOR UPDATE", kPeerColumns),
      {PgParam(key_id)}, read_peer);
}

using PeerUpdate = std::function<void(PeerMetadataRow&)>;
using PeerValue = std::function<PgParam(const PeerMetadataRow&)>;

// One transaction: lock the live row, change one column, store it with its
// new hash and update time. The lock keeps a concurrent change from being
// lost under a hash computed over the older row.
DirectoryTask<PeerMetadataRow> update_peer(std::shared_ptr<PostgresBackend> backend, std::string key_id,
                                           std::string_view column, PeerUpdate apply, PeerValue value) {
  // column, apply and value have to mean the same field: apply changes the row in memory that is
  // hashed, value binds that field from the changed row, and column says where it is stored. If
  // they disagreed, the stored hash would not describe the stored row. column is formatted into
  // the SQL, so it has to be a literal.
  auto body = [key_id, column, apply = std::move(apply),
               value = std::move(value)](PgConnection& c) -> DirectoryResult<PeerMetadataRow> {
    constexpr std::string_view operation = "update_peer_* postgres";
    auto tx = begun(c, operation);
    if (!tx) return failure<PeerMetadataRow>(std::move(tx).error());
    auto found = locked_peer(c, operation, key_id);
    if (!found) return failure<PeerMetadataRow>(std::move(found).error());
    // A removed peer counts as missing here, and add_peer_record has to bring it back before its
    // fields can be changed.
    if (!*found || (*found)->removed_at)
      return failure<PeerMetadataRow>(FederationError(FederationError::PeerNotFound{key_id}));
    PeerMetadataRow row = std::move(**found);
    apply(row);
    // Set before hashing, so that the hash is taken from the row exactly as the statement below
    // stores it.
    row.updated_at = stored_now();
    row.daskor_row_hash = directory::row_hash_peer_metadata(row);
    auto written =
        c.execute(fmt::format("UPDATE vistrel.federation_peer_metadata SET {} = $2, updated_at = $3, "
                              "daskor_row_hash = $4 WHERE key_id = $1",
                              column),
                  {PgParam(key_id), value(row), PgParam::timestamptz(row.updated_at), PgParam(row.daskor_row_hash)});
    if (!written) return failure<PeerMetadataRow>(pg_failure(operation, written.error()));
    // The changed row is returned only after the commit has succeeded; if the commit fails, the
    // caller gets the error instead.
    if (auto done = committed(*tx, operation); !done) return failure<PeerMetadataRow>(std::move(done).error());
    return row;
  };
  co_return co_await on_connection<PeerMetadataRow>(std::move(backend), "update_peer_* postgres", std::move(body));
}

}  // namespace

// Both rows are built and hashed before the transaction, which keeps the time under lock short. A
// new key gets a key row and a metadata row, and a known key with the same public key but no
// metadata gets only the latter. A removed peer is reset, a live one is left as it is and the call
// succeeds, and a known key_id with another public key is a conflict.
DirectoryTask<void> PostgresDirectory::add_peer_record(std::string key_id, std::string pubkey_ed25519_base64,
                                                       std::string identity_type,
                                                       std::optional<std::string> transport_identity) {
  directory::AddPeerRecordPayload payload{key_id, pubkey_ed25519_base64, identity_type, transport_identity};
  if (auto valid = payload.validate(); !valid) co_return failure<void>(std::move(valid).error());
  if (auto parsed = parse_ed25519_public_key(pubkey_ed25519_base64); !parsed)
    co_return failure<void>(invalid_argument(std::move(parsed).error()));
  // One instant serves both rows, so valid_from, scrub_timestamp, inserted_at and updated_at agree
  // exactly.
  const auto now = stored_now();
  KeyRecord key;
  key.key_id = key_id;
  key.pubkey_ed25519_base64 = pubkey_ed25519_base64;
  key.algorithm = "hybrid";
  key.identity_type = identity_type;
  // identity_ref, and scrub_key_id below, name the key itself, so the new row refers to no other
  // key.
  key.identity_ref = key_id;
  key.valid_from = now;
  common::json::Object envelope;
  envelope.insert_or_assign("peer_added_by_operator", common::json::Value(true));
  key.registration_envelope = common::json::Value(std::move(envelope));
  key.original_content_hash = std::string(64, '0');
  key.scrub_key_id = key_id;
  key.scrub_timestamp = now;
  key.daskor_row_hash = directory::row_hash_key(key);
  // Fields not set here keep their defaults, and the hash is taken with them. The statements below
  // write alias, notes and policy_blob as NULL and trust as 'untrusted', so these literals and the
  // defaults have to agree; otherwise the hash would not match the stored row.
  PeerMetadataRow meta;
  meta.key_id = key_id;
  meta.transport_identity = transport_identity;
  meta.inserted_at = now;
  meta.updated_at = now;
  meta.daskor_row_hash = directory::row_hash_peer_metadata(meta);
  auto body = [key = std::move(key), meta = std::move(meta)](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "add_peer_record postgres";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    auto binder = bound_row(key);
    if (!binder) return failure<void>(std::move(binder).error());
    // DO NOTHING leaves an existing key untouched. The row count is not looked at, because the
    // select that follows reads whichever row now holds the key_id, whether it was just inserted
    // or was there before.
    if (auto written =
            c.execute(insert_statement<KeyRecord>(kKeysTable) + " ON CONFLICT (key_id) DO NOTHING", binder->params());
        !written)
      return failure<void>(pg_failure(operation, written.error()));
    // Compares the public key actually stored with the one given. FOR UPDATE holds the key row
    // until the transaction ends, so two adds of the same key take turns before either looks at
    // the metadata, and the second one then finds the first one's metadata row. The column is read
    // by its position, 0, as it is the only one.
    auto stored = query_mapped_one<std::string>(
        c, operation, "SELECT pubkey_ed25519_base64 FROM vistrel.federation_keys WHERE key_id = $1 FOR UPDATE",
        {PgParam(key.key_id)}, [](const PgRow& r) { return decode_column<std::string>(r, 0); });
    if (!stored) return failure<void>(std::move(stored).error());
    if (*stored && **stored != key.pubkey_ed25519_base64)
      return failure<void>(conflict(fmt::format("key_id {} already exists with different pubkey", key.key_id)));
    auto existing = locked_peer(c, operation, meta.key_id);
    if (!existing) return failure<void>(std::move(existing).error());
    // Starts as a success with 0 rows. For a live peer neither branch below runs, and this value
    // then passes the error check, so the call commits and leaves the metadata row alone.
    PgResultOr<std::int64_t> written = std::int64_t{0};
    if (!*existing) {
      written = c.execute(
          "INSERT INTO vistrel.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, "
          "transport_identity, removed_at, inserted_at, updated_at, daskor_row_hash) VALUES ($1, NULL, 'untrusted', "
          "NULL, NULL, $2, NULL, $3, $3, $4)",
          {PgParam(meta.key_id), PgParam(meta.transport_identity), PgParam::timestamptz(meta.inserted_at),
           PgParam(meta.daskor_row_hash)});
    } else if ((*existing)->removed_at) {
      // A soft-removed peer comes back with a fresh row.
      written = c.execute(
          "UPDATE vistrel.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob "
          "= NULL, transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, daskor_row_hash = "
          "$4 WHERE key_id = $1",
          {PgParam(meta.key_id), PgParam(meta.transport_identity), PgParam::timestamptz(meta.inserted_at),
           PgParam(meta.daskor_row_hash)});
    }
    if (!written) return failure<void>(pg_failure(operation, written.error()));
    return committed(*tx, operation);
  };
  co_return co_await on_connection<void>(backend_, "add_peer_record postgres", std::move(body));
}

// A soft removal stamps removed_at on the metadata row and leaves the key row untouched, so
// add_peer_record can bring the peer back; a hard one deletes the key row. Both need a live peer:
// an unknown key and one already removed give PeerNotFound, whichever kind is asked for.
DirectoryTask<void> PostgresDirectory::remove_peer_record(std::string key_id, bool hard) {
  auto body = [key_id, hard](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "remove_peer_record postgres";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    auto found = locked_peer(c, operation, key_id);
    if (!found) return failure<void>(std::move(found).error());
    if (!*found || (*found)->removed_at) return failure<void>(FederationError(FederationError::PeerNotFound{key_id}));
    if (hard) {
      // Counts the attestations that mention the key as attester, as subject or as scrub key. One
      // attestation that names it in all three places counts once, since the tests are joined by
      // OR. A number above 0 refuses the removal and is passed on in the error. The count comes
      // before the delete and in the same transaction.
      auto count = query_mapped_one<std::int64_t>(
          c, operation,
          "SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = $1 OR attested_key_id = $1 "
          "OR scrub_key_id = $1",
          {PgParam(key_id)}, [](const PgRow& r) { return decode_column<std::int64_t>(r, 0); });
      if (!count) return failure<void>(std::move(count).error());
      if (*count && **count > 0)
        return failure<void>(FederationError(
            FederationError::HardRemoveWithActiveAttestations{key_id, static_cast<std::uint64_t>(**count)}));
      if (auto deleted = c.execute("DELETE FROM vistrel.federation_keys WHERE key_id = $1", {PgParam(key_id)});
          !deleted)
        return failure<void>(pg_failure(operation, deleted.error()));
      return committed(*tx, operation);
    }
    PeerMetadataRow row = std::move(**found);
    // The statement below uses $2 for both columns, so both fields get this one instant before the
    // hash is taken.
    const auto now = stored_now();
    row.removed_at = now;
    row.updated_at = now;
    row.daskor_row_hash = directory::row_hash_peer_metadata(row);
    if (auto updated = c.execute("UPDATE vistrel.federation_peer_metadata SET removed_at = $2, updated_at = $2, "
                                 "daskor_row_hash = $3 WHERE key_id = $1",
                                 {PgParam(key_id), PgParam::timestamptz(now), PgParam(row.daskor_row_hash)});
        !updated)
      return failure<void>(pg_failure(operation, updated.error()));
    return committed(*tx, operation);
  };
  co_return co_await on_connection<void>(backend_, "remove_peer_record postgres", std::move(body));
}

// The first lambda sets the field in the row that update_peer hashes, and the second binds it from
// that changed row. An empty optional clears the alias. The notes are updated in the same way.
DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_alias(std::string key_id,
                                                                               std::optional<std::string> alias) {
  return update_peer(
      backend_, std::move(key_id), "alias", [alias](PeerMetadataRow& r) { r.alias = alias; },
      [](const PeerMetadataRow& r) { return PgParam(r.alias); });
}

// The text bound here has to be a name that read_peer can map back to a TrustClass, or the row
// could no longer be read.
DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_trust(std::string key_id, TrustClass trust) {
  return update_peer(
      backend_, std::move(key_id), "trust", [trust](PeerMetadataRow& r) { r.trust = trust; },
      [](const PeerMetadataRow& r) { return PgParam(directory::as_wire_str(r.trust)); });
}

DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_notes(std::string key_id,
                                                                               std::optional<std::string> notes) {
  return update_peer(
      backend_, std::move(key_id), "notes", [notes](PeerMetadataRow& r) { r.notes = notes; },
      [](const PeerMetadataRow& r) { return PgParam(r.notes); });
}

// The second lambda may dereference policy_blob only because update_peer calls it after the first
// one, which has just filled the field. The new policy replaces the old one as a whole; nothing is
// merged.
DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_policy(std::string key_id,
                                                                                common::json::Value policy) {
  return update_peer(
      backend_, std::move(key_id), "policy_blob",
      [policy = std::move(policy)](PeerMetadataRow& r) { r.policy_blob = policy; },
      [](const PeerMetadataRow& r) { return PgParam::jsonb(common::json::to_text(*r.policy_blob)); });
}

// Removed peers are filtered out in SQL, so to the caller they look like unknown ones: an empty
// optional. No lock is taken and the row may change right after the read, which is why update_peer
// reads it again under its own lock instead of accepting a row from the caller.
DirectoryTask<std::optional<directory::PeerMetadataRow>> PostgresDirectory::peer_metadata_for(std::string key_id) {
  auto body = [key_id = std::move(key_id)](PgConnection& c) {
    return query_mapped_one<PeerMetadataRow>(
        c, "peer_metadata_for",
        fmt::format("SELECT {} FROM vistrel.federation_peer_metadata WHERE key_id = $1 AND removed_at IS NULL",
                    kPeerColumns),
        {PgParam(key_id)}, read_peer);
  };
  co_return co_await on_connection<std::optional<PeerMetadataRow>>(backend_, "peer_metadata_for", std::move(body));
}

}  // namespace daskor::store::federation
