// What the StoreDirectory's translation units share: the error builders of a
// directory operation and how a failed statement is quoted, statement text
// from record descriptions, the error mapping of a lane run, the small
// dialect pieces of the directory's statements and the check of a
// post-quantum half. Internal to the store library.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/record_sql.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/primitives.hpp"
#include "daskor/db/db.hpp"
#include "daskor/db/statements.hpp"
#include "daskor/db/stored_instants.hpp"
#include "daskor/rules/record_texts.hpp"
#include "daskor/store/federation/federation_directory.hpp"

// The coroutine templates below are instantiated in the files that include
// this one, where GCC would report their frames' delete.
VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation::dirrows {

template <class T>
DirectoryResult<T> failure(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

inline FederationError backend_error(std::string text) {
  return FederationError(FederationError::Backend{std::move(text)});
}
inline FederationError invalid_argument(std::string text) {
  return FederationError(FederationError::InvalidArgument{std::move(text)});
}
inline FederationError conflict(std::string text) {
  return FederationError(FederationError::Conflict{std::move(text)});
}

// Backend "<prefix>: <the database's text>".
inline FederationError db_failure(std::string_view prefix, const db::DbError& e) {
  return backend_error(fmt::format("{}: {}", prefix, e.message()));
}

// The same as a lane run's error mapping (DbLane::run(body, to_error)):
//   co_return co_await lane_->run(std::move(body), db_failure(operation));
// It holds a view of `prefix`, which outlives the run.
struct DbFailure {
  std::string_view prefix;
  FederationError operator()(const db::DbError& e) const { return db_failure(prefix, e); }
};
inline DbFailure db_failure(std::string_view prefix) { return DbFailure{prefix}; }

// The prefix of a failed step of a multi-statement write. SQLite reports
// every step under the operation's one text ("add_peer_record sqlite"): its
// single connection fails for one reason at a time. PostgreSQL names the step
// (`pg_step`, "add_peer_record federation_keys").
inline std::string step_prefix(db::SqlDialect dialect, std::string_view operation, std::string_view pg_step) {
  if (dialect == db::SqlDialect::sqlite) return fmt::format("{} sqlite", operation);
  return std::string(pg_step);
}

// steps(db) -> DirectoryResult<T> inside one transaction: committed when the
// steps succeed, rolled back when they fail; a failed begin or commit is
// Backend "<begin_prefix>: ..." or "<commit_prefix>: ...".
template <class Steps>
auto transaction_reported(db::Db& db, std::string_view begin_prefix, std::string_view commit_prefix, Steps&& steps)
    -> std::invoke_result_t<Steps&, db::Db&> {
  return db.transaction(std::forward<Steps>(steps), db_failure(begin_prefix), db_failure(commit_prefix));
}

template <class Steps>
auto in_transaction(db::Db& db, std::string_view operation, Steps&& steps) -> std::invoke_result_t<Steps&, db::Db&> {
  return transaction_reported(db, operation, operation, std::forward<Steps>(steps));
}

// in_transaction with the begin and commit failures reported as steps:
// "<operation> sqlite: ..." on SQLite, `pg_begin`/`pg_commit` on PostgreSQL.
template <class Steps>
auto in_stepped_transaction(db::Db& db, std::string_view operation, std::string_view pg_begin,
                            std::string_view pg_commit, Steps&& steps) -> std::invoke_result_t<Steps&, db::Db&> {
  return transaction_reported(db, step_prefix(db.dialect(), operation, pg_begin),
                              step_prefix(db.dialect(), operation, pg_commit), std::forward<Steps>(steps));
}

// Why `record` may not be stored (rules::record_text_refusal over its whole
// row, the bounds every text entering the engine is held to), or none.
template <class T>
std::optional<FederationError> refused_texts(const T& record) {
  if (auto refusal = rules::record_text_refusal(record))
    return FederationError(FederationError::TextRefused{std::move(*refusal)});
  return std::nullopt;
}

// The values of a record's row, its instants kept to the microsecond; the
// mapping only refuses a NaN or infinite number. A text that its readers
// could not read back is refused first (refused_texts).
template <class T>
DirectoryResult<db::SqlValues> bound_row(const T& record) {
  if (auto refused = refused_texts(record)) return failure<db::SqlValues>(std::move(*refused));
  db::SqlValues values(db::SqlValues::Times::microseconds);
  if (auto b = common::sql::bind_row(record, values); !b)
    return failure<db::SqlValues>(backend_error(fmt::format("bind row: {}", b.error().message)));
  return values;
}

// The current instant as a timestamp column keeps it (to the microsecond),
// so a row hash taken over it still matches the row read back.
inline common::UtcTime stored_now() { return db::to_stored_instant(common::utc_now()); }

// A caller's instant cut to what a timestamp column keeps, before the row
// hash is taken over the record, for the same reason.
inline void keep_stored_precision(common::UtcTime& t) { t = db::to_stored_instant(t); }
inline void keep_stored_precision(std::optional<common::UtcTime>& t) {
  if (t) keep_stored_precision(*t);
}

// Whether `text` reads as a UUID.
bool is_uuid_text(const std::string& text);

// A fresh version-4 UUID.
std::string new_uuid_text();

// " FOR UPDATE" on PostgreSQL: the row stays locked to the end of the
// transaction, so two engines writing under one key take turns. SQLite's one
// connection runs one body at a time, which already serializes them.
std::string_view row_lock_clause(db::SqlDialect dialect) noexcept;

// The text member `field` of an envelope column, NULL when it is absent or no
// string. The column keeps the exact signed text, which PostgreSQL reads as
// jsonb here.
std::string envelope_text_field(db::SqlDialect dialect, std::string_view column, std::string_view field);

// A stored row by its id, read on the lane. `id_cast` is "::uuid" for a table
// whose id PostgreSQL keeps as a uuid: text that is no UUID never names such a
// row (comparing it would fail the statement), so it reads as absent; SQLite
// keeps the text and compares it as it is.
template <class Record>
db::DbResult<std::optional<Record>> read_row(db::Db& db, std::string_view table, std::string_view id_column,
                                             std::string_view id_cast, const std::string& id) {
  if (!id_cast.empty() && db.dialect() == db::SqlDialect::postgres && !is_uuid_text(id)) return std::optional<Record>();
  db::SqlValues values;
  values.text(id);
  return db.query_optional<Record>(
      fmt::format("SELECT {} FROM vistrel.{} WHERE {} = $1{}", db::select_list<Record>(), table, id_column, id_cast),
      values);
}

// Whether the table already holds row `id` with the row hash `row_hash`: a
// signed record put again, byte for byte, which a put answers as held. Read
// like read_row (`id_cast` "::uuid" for a uuid-keyed table).
db::DbResult<bool> holds_same_row(db::Db& db, std::string_view table, std::string_view id_column,
                                  std::string_view id_cast, const std::string& id, const std::string& row_hash);

// The row hash stored under `id` in `table`, none when no row has it (nor
// can: a PostgreSQL uuid column and an id that is no UUID).
db::DbResult<std::optional<std::string>> stored_row_hash(db::Db& db, std::string_view table,
                                                         std::string_view id_column, std::string_view id_cast,
                                                         const std::string& id);

// A record's id is taken in `table` (an attestation's or a revocation's:
// their ids are uuids); what the row under it is to the record, as
// settle_taken_id finds it.
struct TakenId {
  enum class Found : std::uint8_t { none, held, completed, different };
  Found found = Found::none;
  std::string stored_hash;  // different: the row's
};

// The row under a record's id once its insert stored nothing: this very
// record (held); the record but for its post-quantum half, which the record
// carries and its caller found to verify (completed: the half is stamped,
// under the guard of the row's pqc_completed_at, so that one completer
// wins); or another record (different). The row's id column is
// `id_column`; `hash` takes a record's row hash.
template <class Record>
db::DbResult<TakenId> settle_taken_id(db::Db& db, std::string_view table, std::string_view id_column,
                                      const std::string& id, const Record& record,
                                      std::string (*hash)(const Record&)) {
  auto stored = stored_row_hash(db, table, id_column, "::uuid", id);
  if (!stored) return common::make_unexpected(std::move(stored).error());
  if (!*stored) return TakenId{};
  if (**stored == record.daskor_row_hash) return TakenId{TakenId::Found::held, {}};
  if (record.scrub_signature_pqc && record.pqc_completed_at) {
    Record pending = record;
    pending.scrub_signature_pqc.reset();
    pending.pqc_completed_at.reset();
    if (hash(pending) == **stored) {
      db::SqlValues values(db::SqlValues::Times::microseconds);
      values.text(*record.scrub_signature_pqc);
      values.instant(*record.pqc_completed_at);
      values.text(record.daskor_row_hash);
      values.text(id);
      values.text(**stored);
      auto stamped = db.execute(
          fmt::format("UPDATE vistrel.{0} SET scrub_signature_pqc = $1, pqc_completed_at = $2, daskor_row_hash = $3 "
                      "WHERE {1} = $4::uuid AND daskor_row_hash = $5 AND pqc_completed_at IS NULL",
                      table, id_column),
          values);
      if (!stamped) return common::make_unexpected(std::move(stamped).error());
      if (*stamped == 1) return TakenId{TakenId::Found::completed, {}};
      // Another completer won meanwhile: the row is what it made it.
      auto now = stored_row_hash(db, table, id_column, "::uuid", id);
      if (!now) return common::make_unexpected(std::move(now).error());
      if (*now && **now == record.daskor_row_hash) return TakenId{TakenId::Found::held, {}};
      return TakenId{TakenId::Found::different, now->value_or(std::string())};
    }
  }
  return TakenId{TakenId::Found::different, std::move(**stored)};
}

// A stored row of a table keyed by a uuid, as a directory operation.
template <class Record>
DirectoryTask<std::optional<Record>> row_by_uuid(std::shared_ptr<db::DbLane> lane, std::string_view table,
                                                 std::string_view id_column, std::string id,
                                                 std::string_view operation) {
  auto body = [table = std::string(table), id_column = std::string(id_column), id = std::move(id)](db::Db& db) {
    return read_row<Record>(db, table, id_column, "::uuid", id);
  };
  co_return co_await lane->run(std::move(body), db_failure(operation));
}

// A key's row with its standing facts, as lookup_signing_key reads it, on
// the caller's connection (directory_keys.cpp).
db::DbResult<std::optional<SigningKey>> signing_key_on(db::Db& db, const std::string& key_id);
// The select list of that read (a key row of vistrel.federation_keys, with
// its standing facts) and the reader of its rows.
std::string signing_key_columns();
db::DbResult<SigningKey> read_signing_key(db::DbRow& r);
// At most `limit` rows naming one identity, anchors' first, then by key_id,
// as keys_naming_identity reads them, on the caller's connection.
db::DbResult<std::vector<SigningKey>> identity_binders_on(db::Db& db, const std::string& identity_type,
                                                          const std::string& identity_ref, std::uint32_t limit);
// A key's trust grant as lookup_trust reads it, on the caller's connection
// (directory_trust.cpp).
db::DbResult<std::optional<directory::TrustRow>> trust_row_on(db::Db& db, const std::string& key);

inline constexpr std::string_view kKeysTable = "federation_keys";
inline constexpr std::string_view kAttestationsTable = "federation_attestations";
inline constexpr std::string_view kRevocationsTable = "federation_revocations";

// One statement's outcome as the directory reports it: its failure after
// `prefix`.
template <class T>
inline DirectoryResult<T> statement_reported(db::DbResult<T> outcome, std::string_view prefix) {
  if (!outcome) return failure<T>(db_failure(prefix, outcome.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

// A single-row insert as the directory reports it: InvalidArgument
// "FK constraint violated on {kind} insert: {cause}" when it names a key that
// is not stored, else Backend "insert {kind}: {cause}".
inline DirectoryResult<void> insert_reported(const db::DbResult<std::int64_t>& outcome, std::string_view record_kind) {
  if (outcome) return {};
  const std::string cause = db::statement_cause(outcome.error());
  if (outcome.error().violates(db::Constraint::foreign_key))
    return failure<void>(invalid_argument(fmt::format("FK constraint violated on {} insert: {}", record_kind, cause)));
  return failure<void>(backend_error(fmt::format("insert {}: {}", record_kind, cause)));
}

// "INSERT INTO vistrel.{table} (c1, ...) VALUES ($1, ...)" for T's row and
// `extra` columns bound after it.
template <class T>
std::string record_insert_sql(std::string_view table, std::initializer_list<std::string_view> extra = {}) {
  return db::insert_statement<T>(fmt::format("vistrel.{}", table), extra);
}

// record_insert_sql, a row already under `key` taking every other column of
// T's row and the `extra` ones from the record (both dialects' "ON CONFLICT
// ... DO UPDATE").
template <class T>
std::string record_upsert_sql(std::string_view table, std::string_view key,
                              std::initializer_list<std::string_view> extra = {}) {
  std::vector<std::string> set;
  for (const auto& column : common::sql::row_columns<T>())
    if (column != key) set.push_back(fmt::format("{0} = excluded.{0}", column));
  for (std::string_view column : extra) set.push_back(fmt::format("{0} = excluded.{0}", column));
  return fmt::format("{} ON CONFLICT ({}) DO UPDATE SET {}", record_insert_sql<T>(table, extra), key,
                     fmt::join(set, ", "));
}

}  // namespace daskor::store::federation::dirrows

VISTREL_FRAME_DELETE_WARNING_ON
