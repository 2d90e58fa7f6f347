/*
 * Stores calibration bundles and reads them back, in SQLite or PostgreSQL, with one put logic for
 * both. A put checks the signature lengths and runs store_bundle as a single transaction; that
 * template works on two small adapters which give each database's calls the same names and turn
 * its errors into text. Reads go through sqlite_read or pg_read and yield the bundle, an empty
 * optional when no row matches, or an error that names the step. The SQL text is built once per
 * dialect and shared by all calls. On PostgreSQL a call first takes a pooled connection and ends
 * there if it gets none.
 */
#include "daskor/store/calibration_bundles.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/record_sql.hpp"
#include "common/time.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/sql_dialect.hpp"
#include "daskor/store/sqlite_backend.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"

namespace daskor::store {

namespace {

using derived::CalibrationBundle;

template <class T>
using StepResult = common::Result<T, std::string>;  // the database's text on failure

// Puts the failed step before the database's own text: step "commit tx" with cause "disk full"
// gives "commit tx: disk full".
BackendError backend_failure(std::string_view step, std::string_view cause) {
  return BackendError::Backend{fmt::format("{}: {}", step, cause)};
}

// ---------------------------------------------------------------------------
// The statements. Both dialects select and insert the record's fifteen
// columns in its declaration order; they differ in the table's name,
// placeholders and the spelling of the flag.

struct BundleStatements {
  std::string clear_current;
  std::string insert;
  std::string stored_bytes;
  std::string select_current;
  std::string select_by_version;
  // Step name for errors met while re-reading a row after a skipped insert. It is the one step
  // text that differs by dialect; store_bundle spells out the others itself.
  std::string_view conflict_check_step;
};

BundleStatements make_statements(SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::postgres;
  // PostgreSQL reaches the table through a schema, while SQLite has the same prefix joined to the
  // table name with an underscore.
  const std::string_view table = pg ? "vistrel_derived.calibration_bundles" : "vistrel_derived_calibration_bundles";
  const std::string_view yes = pg ? "TRUE" : "1";
  const std::string_view no = pg ? "FALSE" : "0";
  // Taken from the record's own description, so the selects, the insert and the placeholder count
  // follow the record when a field is added. sqlite_insert_params lists its values by hand and has
  // to be kept in step.
  const auto& columns = common::sql::row_columns<CalibrationBundle>();
  const std::string column_list = fmt::format("{}", fmt::join(columns, ", "));
  const std::string placeholders = pg ? postgres_placeholders(columns.size()) : sqlite_placeholders(columns.size());
  const std::string_view first = pg ? "$1" : "?1";
  const std::string select = fmt::format("SELECT {} FROM {}", column_list, table);
  // ON CONFLICT DO NOTHING turns a taken version into zero inserted rows instead of an error,
  // which is how store_bundle notices a repeat. It covers that one column: a row that breaks
  // another unique index still fails the insert.
  return BundleStatements{
      .clear_current = fmt::format("UPDATE {} SET is_current = {} WHERE is_current = {}", table, no, yes),
      .insert = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT (orvel_calibration_version) DO NOTHING", table,
                            column_list, placeholders),
      .stored_bytes = fmt::format("SELECT canonical_bytes FROM {} WHERE orvel_calibration_version = {}", table, first),
      .select_current = fmt::format("{} WHERE is_current = {}", select, yes),
      .select_by_version = fmt::format("{} WHERE orvel_calibration_version = {}", select, first),
      .conflict_check_step = pg ? "conflict check" : "bundle conflict check",
  };
}

// Both sets are built on the first call, whichever dialect asks; the language makes that
// initialisation happen once even with several threads. The references stay valid afterwards, so
// bodies that run later on a connection can use them without copying.
const BundleStatements& statements(SqlDialect dialect) {
  static const BundleStatements sqlite = make_statements(SqlDialect::sqlite);
  static const BundleStatements postgres = make_statements(SqlDialect::postgres);
  return dialect == SqlDialect::postgres ? postgres : sqlite;
}

// Compares sizes only, Ed25519 first, so a bundle with both lengths wrong reports that one. A
// 63-byte signature gives "ed25519_sig must be 64 bytes (got 63)". The caller gets InvalidArgument
// here, not the Backend error used for database failures.
DerivedResult<void> check_signature_lengths(const CalibrationBundle& bundle) {
  if (bundle.ed25519_sig.size() != kEd25519SignatureBytes)
    return common::make_unexpected(BackendError(BackendError::InvalidArgument{
        fmt::format("ed25519_sig must be 64 bytes (got {})", bundle.ed25519_sig.size())}));
  if (bundle.ml_dsa_65_sig.size() != kMlDsa65SignatureBytes)
    return common::make_unexpected(BackendError(BackendError::InvalidArgument{
        fmt::format("ml_dsa_65_sig must be 3309 bytes (got {})", bundle.ml_dsa_65_sig.size())}));
  return {};
}

// The put's one transaction, over a dialect's connection (Db below):
//   begin(), lock(), clear_current(), insert(bundle) -> rows inserted,
//   stored_bytes(version) -> the stored canonical bytes or none, commit(),
//   rollback() (quiet; ends an open transaction, does nothing otherwise).
template <class Db>
DerivedResult<void> store_bundle(Db& db, const BundleStatements& sql, const CalibrationBundle& bundle) {
  // A failed begin returns directly, as there is no transaction to end yet. Each later failure
  // must go through fail.
  if (auto begun = db.begin(); !begun) return common::make_unexpected(backend_failure("begin tx", begun.error()));
  // Rolls back before handing the error on. The connection outlives this call, and a transaction
  // left open would spill into whatever runs on it next.
  auto fail = [&](BackendError error) -> DerivedResult<void> {
    db.rollback();
    return common::make_unexpected(std::move(error));
  };
  // Has to come before the flag is cleared. Without it, two PostgreSQL puts of current bundles
  // could each clear the rows they see and then both insert a flagged row, and the one-current
  // index would refuse the second.
  if (auto locked = db.lock(); !locked) return fail(backend_failure("lock current bundle", locked.error()));
  // Clearing precedes the insert because the index allows one flagged row at a time. With version
  // 3 current, putting version 4 as current unflags 3 and then inserts 4, and others see both
  // changes at the commit. A bundle that is not current leaves the flag where it is.
  if (bundle.is_current) {
    if (auto cleared = db.clear_current(); !cleared)
      return fail(backend_failure("clear prior current", cleared.error()));
  }
  auto inserted = db.insert(bundle);
  if (!inserted) return fail(backend_failure("insert calibration_bundles", inserted.error()));
  if (*inserted == 0) {
    // The answer has two layers: the result fails when the query fails, and the optional inside is
    // empty when no row matched. That is why the checks below go from stored to *stored to
    // **stored.
    auto stored = db.stored_bytes(bundle.orvel_calibration_version);
    if (!stored) return fail(backend_failure(sql.conflict_check_step, stored.error()));
    // The insert found the version taken, so its row exists: nothing deletes
    // bundles. Should it have gone all the same, nothing was stored.
    if (!*stored)
      return fail(backend_failure(
          sql.conflict_check_step,
          fmt::format("orvel_calibration_version {} vanished during the put", bundle.orvel_calibration_version)));
    // The canonical bytes alone decide. A repeat whose signatures or is_current differ from the
    // stored row still counts as the same bundle, succeeds, and leaves that row as it was.
    if (**stored != bundle.canonical_bytes)
      return fail(BackendError::Conflict{
          fmt::format("orvel_calibration_version {} already exists with different canonical_bytes",
                      bundle.orvel_calibration_version)});
    // Stored already, with these very bytes: the put changes nothing. Rolling
    // back undoes the clearing above, so the flag stays on whichever row held
    // it, this version's own included.
    db.rollback();
    return {};
  }
  // A commit can fail too, for instance on a lost connection, and then the put must not report
  // success. The rollback inside fail does nothing if the transaction is already over.
  if (auto committed = db.commit(); !committed) return fail(backend_failure("commit tx", committed.error()));
  return {};
}

// ---------------------------------------------------------------------------
// SQLite.

// The fifteen values in column order. Timestamps keep every fraction digit
// they have; the JSON values go as compact text with sorted keys.
std::vector<SqlParam> sqlite_insert_params(const CalibrationBundle& b) {
  std::vector<SqlParam> params;
  // The values bind by position to placeholders whose number follows the record. A new field needs
  // its own line here at the matching place, or the values and the columns no longer line up.
  params.reserve(15);
  params.emplace_back(static_cast<std::int64_t>(b.orvel_calibration_version));
  params.emplace_back(b.projection_version);
  // The formatted text is a temporary that ends with this statement, so the parameter has to own
  // it. The same holds for the two JSON texts and inserted_at below.
  params.push_back(SqlParam::owned_text(common::format_rfc3339(b.calibrated_at, common::ZoneSuffix::PlusZero)));
  params.emplace_back(b.calibration_corpus_sha256);
  params.emplace_back(static_cast<std::int64_t>(b.calibration_corpus_n));
  params.emplace_back(static_cast<std::int64_t>(b.sample_size_gate));
  params.emplace_back(static_cast<double>(b.manifold_threshold_global));
  params.push_back(SqlParam::owned_text(common::json::to_string(b.projection_metadata)));
  params.push_back(SqlParam::owned_text(common::json::to_string(b.cohort_centroids)));
  params.emplace_back(b.is_current);
  params.emplace_back(b.canonical_bytes);
  params.emplace_back(b.ed25519_sig);
  params.emplace_back(b.ml_dsa_65_sig);
  params.emplace_back(b.signing_key_id);
  params.push_back(SqlParam::owned_text(common::format_rfc3339(b.inserted_at, common::ZoneSuffix::PlusZero)));
  return params;
}

// Gives a SQLite connection the calls store_bundle expects of its Db. It only refers to the
// connection, so it must not outlive the body that was handed it. Errors leave as bare text, and
// store_bundle adds the step.
class SqliteBundleDb {
 public:
  explicit SqliteBundleDb(SqliteConnection& c) : c_(c) {}

  StepResult<void> begin() { return text_of(c_.begin()); }
  // The backend's lane already runs one body at a time.
  StepResult<void> lock() { return {}; }
  StepResult<std::int64_t> clear_current() { return text_of(c_.run(statements(SqlDialect::sqlite).clear_current)); }
  StepResult<std::int64_t> insert(const CalibrationBundle& bundle) {
    const auto params = sqlite_insert_params(bundle);
    return text_of(c_.run(statements(SqlDialect::sqlite).insert, params));
  }
  StepResult<std::optional<std::vector<std::uint8_t>>> stored_bytes(std::int32_t version) {
    return text_of(c_.query_optional(statements(SqlDialect::sqlite).stored_bytes,
                                     {SqlParam(static_cast<std::int64_t>(version))},
                                     [](const SqliteRow& row) { return row.blob(0); }));
  }
  StepResult<void> commit() { return text_of(c_.commit_or_rollback()); }
  void rollback() { c_.rollback_quietly(); }

 private:
  template <class T>
  static StepResult<T> text_of(SqliteResult<T> r) {
    if (!r) return common::make_unexpected(r.error().message());
    // A void result has no value to move out, so success is returned empty; other types pass their
    // value on.
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  }

  SqliteConnection& c_;
};

// The operation is the public function's name and becomes the prefix of the error text. One check
// covers all that query_optional does, where pg_read tests the query, the row count and the
// mapping in turn.
DerivedResult<std::optional<CalibrationBundle>> sqlite_read(SqliteConnection& c, std::string_view operation,
                                                            const std::string& sql, std::span<const SqlParam> params) {
  auto found = c.query_optional(sql, params, read_sqlite_row<CalibrationBundle>);
  if (!found) return common::make_unexpected(backend_failure(operation, found.error().message()));
  return std::move(*found);
}

// ---------------------------------------------------------------------------
// PostgreSQL.

// The server's own one-line message when the server refused, else the
// client's text (as the directory reports PostgreSQL failures).
std::string pg_cause(const PgError& error) {
  if (const auto* server = error.get_if<PgError::Server>()) return server->primary;
  return error.message();
}

// The PostgreSQL counterpart of SqliteBundleDb, with the same calls and result types so that
// store_bundle compiles against either. It too only refers to its connection.
class PgBundleDb {
 public:
  explicit PgBundleDb(PgConnection& c) : c_(c) {}

  StepResult<void> begin() { return text_of(c_.execute_batch("BEGIN")); }
  // Waits until any other transaction holding this key has ended. PostgreSQL drops the lock at
  // commit or rollback, so there is no unlock call, and it has to follow BEGIN: outside a
  // transaction block it would be released as soon as its own statement ended. It holds back only
  // those who ask for the same key, so the reads in this file do not wait for it.
  StepResult<void> lock() {
    return text_of(c_.query("SELECT pg_advisory_xact_lock($1)", {PgParam(kCalibrationBundlesLockKey)}));
  }
  StepResult<std::int64_t> clear_current() {
    return text_of(c_.execute(statements(SqlDialect::postgres).clear_current));
  }
  StepResult<std::int64_t> insert(const CalibrationBundle& bundle) {
    PgRowBinder binder;
    // The record binds itself field by field, so no list is kept by hand as on the SQLite side. A
    // value that cannot be bound ends the insert before any SQL is sent.
    if (auto bound = common::sql::bind_row(bundle, binder); !bound)
      return common::make_unexpected(bound.error().message);
    return text_of(c_.execute(statements(SqlDialect::postgres).insert, binder.params()));
  }
  StepResult<std::optional<std::vector<std::uint8_t>>> stored_bytes(std::int32_t version) {
    auto rows = c_.query(statements(SqlDialect::postgres).stored_bytes, {PgParam(version)});
    if (!rows) return common::make_unexpected(pg_cause(rows.error()));
    // No row is a success holding an empty optional, not an error; store_bundle decides what a
    // missing row means.
    if (rows->row_count() == 0) return std::optional<std::vector<std::uint8_t>>();
    auto bytes = rows->row(0).bytea(0);
    if (!bytes) return common::make_unexpected(pg_cause(bytes.error()));
    return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
  }
  StepResult<void> commit() { return text_of(c_.commit()); }
  void rollback() { c_.rollback_quietly(); }

 private:
  // For calls whose value is of no use, such as BEGIN or the row the lock query returns: only
  // success or failure is kept. The constraint leaves std::int64_t to the overload below, so that
  // row counts are not dropped. store_bundle needs the insert's count.
  template <class T>
  static StepResult<void> text_of(PgResultOr<T> r) requires(!std::is_same_v<T, std::int64_t>) {
    if (!r) return common::make_unexpected(pg_cause(r.error()));
    return {};
  }
  static StepResult<std::int64_t> text_of(PgResultOr<std::int64_t> r) {
    if (!r) return common::make_unexpected(pg_cause(r.error()));
    return *r;
  }

  PgConnection& c_;
};

// One row or none; a second row is a failure (the one-current index rules it
// out for the current read, the primary key for the other).
DerivedResult<std::optional<CalibrationBundle>> pg_read(PgConnection& c, std::string_view step, const std::string& sql,
                                                        std::span<const PgParam> params) {
  auto rows = c.query(sql, params);
  if (!rows) return common::make_unexpected(backend_failure(step, pg_cause(rows.error())));
  if (rows->row_count() > 1)
    return common::make_unexpected(
        backend_failure(step, PgError(PgError::RowCount{1, static_cast<std::size_t>(rows->row_count())}).message()));
  if (rows->row_count() == 0) return std::optional<CalibrationBundle>();
  auto bundle = read_pg_row<CalibrationBundle>(rows->row(0));
  if (!bundle) return common::make_unexpected(backend_failure(step, bundle.error().message()));
  return std::optional<CalibrationBundle>(std::move(*bundle));
}

// A pooled connection, or the pool's failure as the derived error.
common::Task<common::Result<PgLease, BackendError>> pooled(PostgresBackend& backend) {
  auto lease = co_await pool_get_with_retry(backend.pool());
  if (lease) co_return std::move(*lease);
  // For a Backend failure the bare detail is carried over, so the new error does not repeat the
  // old one's wording. Other kinds have no such field here and fall back on their message.
  const auto* failed = lease.error().get_if<StoreError::Backend>();
  co_return common::make_unexpected(
      BackendError(BackendError::Backend{failed != nullptr ? failed->detail : lease.error().message()}));
}

}  // namespace

// The arguments are taken by value because the coroutine may still be suspended after the caller's
// own objects are gone. Here the lengths are checked first, so a malformed bundle is refused
// without any work on the connection.
common::Task<DerivedResult<void>> put_calibration_bundle(std::shared_ptr<SqliteBackend> backend,
                                                         CalibrationBundle bundle) {
  if (auto lengths = check_signature_lengths(bundle); !lengths) co_return lengths;
  // The body takes the bundle over, since it runs later on the backend's connection; the parameter
  // must not be used after this point.
  auto body = [bundle = std::move(bundle)](SqliteConnection& c) {
    SqliteBundleDb db(c);
    return store_bundle(db, statements(SqlDialect::sqlite), bundle);
  };
  co_return co_await backend->run(std::move(body));
}

common::Task<DerivedResult<void>> put_calibration_bundle(std::shared_ptr<PostgresBackend> backend,
                                                         CalibrationBundle bundle) {
  auto lease = co_await pooled(*backend);
  if (!lease) co_return common::make_unexpected(std::move(lease).error());
  // Checked once a connection is had, so that a failing pool is what a put
  // reports first whatever its bundle.
  if (auto lengths = check_signature_lengths(bundle); !lengths) co_return lengths;
  auto body = [bundle = std::move(bundle)](PgConnection& c) {
    PgBundleDb db(c);
    return store_bundle(db, statements(SqlDialect::postgres), bundle);
  };
  // The lease is a local of this coroutine and is let go only after the body has finished, by
  // which time store_bundle has committed or rolled back.
  co_return co_await lease->run(std::move(body));
}

// Success with an empty optional means that no bundle is flagged as current.
common::Task<DerivedResult<std::optional<CalibrationBundle>>> get_current_calibration_bundle(
    std::shared_ptr<SqliteBackend> backend) {
  auto body = [](SqliteConnection& c) {
    return sqlite_read(c, "get_current_calibration_bundle", statements(SqlDialect::sqlite).select_current, {});
  };
  co_return co_await backend->run(std::move(body));
}

// Reads without taking the put's lock. PostgreSQL hides uncommitted changes from other
// connections, so during a put this still sees the previous current bundle, not the gap between
// clearing and inserting.
common::Task<DerivedResult<std::optional<CalibrationBundle>>> get_current_calibration_bundle(
    std::shared_ptr<PostgresBackend> backend) {
  auto lease = co_await pooled(*backend);
  if (!lease) co_return common::make_unexpected(std::move(lease).error());
  auto body = [](PgConnection& c) {
    return pg_read(c, "select current bundle", statements(SqlDialect::postgres).select_current, {});
  };
  co_return co_await lease->run(std::move(body));
}

common::Task<DerivedResult<std::optional<CalibrationBundle>>> get_calibration_bundle_by_version(
    std::shared_ptr<SqliteBackend> backend, std::int32_t version) {
  // The version is captured by value because the body may run after this coroutine has suspended.
  auto body = [version](SqliteConnection& c) {
    // A named array, because sqlite_read takes a span, which refers to the parameters without
    // owning them; the array lives until the read returns.
    const SqlParam params[] = {SqlParam(static_cast<std::int64_t>(version))};
    return sqlite_read(c, "get_calibration_bundle_by_version", statements(SqlDialect::sqlite).select_by_version,
                       params);
  };
  co_return co_await backend->run(std::move(body));
}

// As with the other reads, a version that is not stored gives an empty optional, while a failing
// pool or query gives an error.
common::Task<DerivedResult<std::optional<CalibrationBundle>>> get_calibration_bundle_by_version(
    std::shared_ptr<PostgresBackend> backend, std::int32_t version) {
  auto lease = co_await pooled(*backend);
  if (!lease) co_return common::make_unexpected(std::move(lease).error());
  auto body = [version](PgConnection& c) {
    const PgParam params[] = {PgParam(version)};
    return pg_read(c, "select bundle by version", statements(SqlDialect::postgres).select_by_version, params);
  };
  co_return co_await lease->run(std::move(body));
}

}  // namespace daskor::store
