#include "daskor/store/derived/calibration_bundles.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/record_sql.hpp"
#include "daskor/db/db.hpp"
#include "daskor/db/statements.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "derived_values.hpp"

namespace daskor::store {

namespace calibration_bundle_steps {

using derived::CalibrationBundle;

BackendError backend_failure(std::string_view step, std::string_view cause) {
  return BackendError::Backend{fmt::format("{}: {}", step, cause)};
}

// The pool's failure, without the prefix BackendError adds again.
BackendError unavailable(const db::DbError& error) {
  std::string text = error.message();
  constexpr std::string_view kPrefix = "backend: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return BackendError::Backend{std::move(text)};
}

constexpr std::string_view kTable = "vistrel_derived.calibration_bundles";

// The statements select and insert the record's fifteen columns in its
// declaration order.
struct BundleStatements {
  std::string clear_current;
  std::string insert;
  std::string stored_bytes;
  std::string select_current;
  std::string select_by_version;
};

const BundleStatements& statements() {
  static const BundleStatements made = [] {
    const std::string select = fmt::format("SELECT {} FROM {}", db::select_list<CalibrationBundle>(), kTable);
    return BundleStatements{
        .clear_current = fmt::format("UPDATE {} SET is_current = FALSE WHERE is_current = TRUE", kTable),
        .insert =
            db::insert_statement<CalibrationBundle>(kTable) + " ON CONFLICT (orvel_calibration_version) DO NOTHING",
        .stored_bytes = fmt::format("SELECT canonical_bytes FROM {} WHERE orvel_calibration_version = $1", kTable),
        .select_current = fmt::format("{} WHERE is_current = TRUE", select),
        .select_by_version = fmt::format("{} WHERE orvel_calibration_version = $1", select),
    };
  }();
  return made;
}

// The steps whose failures each dialect has always named its own way.
struct StepLabels {
  std::string_view conflict_check;
  std::string_view read_current;
  std::string_view read_by_version;
};

StepLabels step_labels(db::SqlDialect dialect) {
  if (dialect == db::SqlDialect::sqlite)
    return {"bundle conflict check", "get_current_calibration_bundle", "get_calibration_bundle_by_version"};
  return {"conflict check", "select current bundle", "select bundle by version"};
}

DerivedResult<void> check_signature_lengths(const CalibrationBundle& bundle) {
  if (bundle.ed25519_sig.size() != kEd25519SignatureBytes)
    return common::make_unexpected(BackendError(BackendError::InvalidArgument{
        fmt::format("ed25519_sig must be 64 bytes (got {})", bundle.ed25519_sig.size())}));
  if (bundle.ml_dsa_65_sig.size() != kMlDsa65SignatureBytes)
    return common::make_unexpected(BackendError(BackendError::InvalidArgument{
        fmt::format("ml_dsa_65_sig must be 3309 bytes (got {})", bundle.ml_dsa_65_sig.size())}));
  return {};
}

// Puts from any number of engines sharing a PostgreSQL database move the
// current flag one after another: without the lock, two puts of new current
// bundles would both clear the flag under snapshots that cannot see each
// other's row, and the second insert would fail on the one-current index.
// SQLite's lane already runs one body at a time.
db::DbResult<void> lock_current_flag(db::Db& db) {
  if (db.dialect() == db::SqlDialect::sqlite) return {};
  db::SqlValues values;
  values.int64(kCalibrationBundlesLockKey);
  return db.query("SELECT pg_advisory_xact_lock($1)", values, [](db::DbRow&) -> db::DbResult<bool> { return false; });
}

// The put's one transaction: take the flag (when the bundle is current),
// insert, and when the version is taken compare the stored bytes.
DerivedResult<void> store_bundle(db::Db& db, const CalibrationBundle& bundle) {
  if (auto lengths = check_signature_lengths(bundle); !lengths) return lengths;
  const BundleStatements& sql = statements();
  const StepLabels labels = step_labels(db.dialect());
  if (auto begun = db.begin(); !begun)
    return common::make_unexpected(backend_failure("begin tx", begun.error().message()));
  auto fail = [&](BackendError error) -> DerivedResult<void> {
    db.rollback_quietly();
    return common::make_unexpected(std::move(error));
  };
  if (auto locked = lock_current_flag(db); !locked)
    return fail(backend_failure("lock current bundle", locked.error().message()));
  if (bundle.is_current) {
    if (auto cleared = db.execute(sql.clear_current); !cleared)
      return fail(backend_failure("clear prior current", cleared.error().message()));
  }
  db::SqlValues values;
  DerivedRowValues binder(db.dialect(), values);
  if (auto bound = common::sql::bind_row(bundle, binder); !bound)
    return fail(backend_failure("insert calibration_bundles", bound.error().message));
  auto inserted = db.execute(sql.insert, values);
  if (!inserted) return fail(backend_failure("insert calibration_bundles", inserted.error().message()));
  if (*inserted == 0) {
    db::SqlValues version;
    version.int64(bundle.orvel_calibration_version);
    auto stored = db.query_optional<std::vector<std::uint8_t>>(
        sql.stored_bytes, version, [](db::DbRow& row) { return row.blob("canonical_bytes"); });
    if (!stored) return fail(backend_failure(labels.conflict_check, stored.error().message()));
    // The insert found the version taken, so its row exists: nothing deletes
    // bundles. Should it have gone all the same, nothing was stored.
    if (!*stored)
      return fail(backend_failure(
          labels.conflict_check,
          fmt::format("orvel_calibration_version {} vanished during the put", bundle.orvel_calibration_version)));
    if (**stored != bundle.canonical_bytes)
      return fail(BackendError::Conflict{
          fmt::format("orvel_calibration_version {} already exists with different canonical_bytes",
                      bundle.orvel_calibration_version)});
    // Stored already, with these very bytes: the put changes nothing. Rolling
    // back undoes the clearing above, so the flag stays on whichever row held
    // it, this version's own included.
    db.rollback_quietly();
    return {};
  }
  if (auto committed = db.commit(); !committed) return fail(backend_failure("commit tx", committed.error().message()));
  return {};
}

// A stored JSON column that is no JSON (SQLite keeps them as text) fails the
// read as that column's decoding, "projection_metadata decode: ..." with the
// JSON reader's cause; nullopt for any other failure.
std::optional<BackendError> json_column_failure(const db::DbError& error) {
  const auto* decode = error.get_if<db::DbError::Decode>();
  if (decode == nullptr || (decode->column != "projection_metadata" && decode->column != "cohort_centroids"))
    return std::nullopt;
  // The frame's text ends "..., {column}: {cause}".
  std::string_view cause = decode->text;
  const std::string named = fmt::format("{}: ", decode->column);
  if (const auto at = cause.rfind(named); at != std::string_view::npos) cause.remove_prefix(at + named.size());
  return BackendError::Backend{fmt::format("{} decode: {}", decode->column, cause)};
}

// One row or none; a second row is a failure (the one-current index rules it
// out for the current read, the primary key for the other).
DerivedResult<std::optional<CalibrationBundle>> read_bundle(db::Db& db, std::string_view label, const std::string& sql,
                                                            const db::SqlValues& values) {
  auto rows = db.query_list<CalibrationBundle>(sql, values);
  if (!rows && db.dialect() == db::SqlDialect::sqlite)
    if (auto named = json_column_failure(rows.error())) return common::make_unexpected(std::move(*named));
  if (!rows) return common::make_unexpected(backend_failure(label, rows.error().message()));
  if (rows->size() > 1)
    return common::make_unexpected(
        backend_failure(label, fmt::format("query returned {} rows, expected 1", rows->size())));
  if (rows->empty()) return std::optional<CalibrationBundle>();
  return std::optional<CalibrationBundle>(std::move(rows->front()));
}

template <class T, class Body>
common::Task<DerivedResult<T>> run_on(std::shared_ptr<db::DbLane> lane, Body body) {
  co_return co_await lane->run(std::move(body), unavailable);
}

}  // namespace calibration_bundle_steps

common::Task<DerivedResult<void>> DerivedStore::put_calibration_bundle(derived::CalibrationBundle bundle) const {
  using namespace calibration_bundle_steps;
  return run_on<void>(lane_, [bundle = std::move(bundle)](db::Db& db) { return store_bundle(db, bundle); });
}

common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> DerivedStore::get_current_calibration_bundle()
    const {
  using namespace calibration_bundle_steps;
  return run_on<std::optional<CalibrationBundle>>(lane_, [](db::Db& db) {
    return read_bundle(db, step_labels(db.dialect()).read_current, statements().select_current, db::SqlValues());
  });
}

common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> DerivedStore::get_calibration_bundle_by_version(
    std::int32_t version) const {
  using namespace calibration_bundle_steps;
  return run_on<std::optional<CalibrationBundle>>(lane_, [version](db::Db& db) {
    db::SqlValues values;
    values.int64(version);
    return read_bundle(db, step_labels(db.dialect()).read_by_version, statements().select_by_version, values);
  });
}

}  // namespace daskor::store
