// The directory's keys: registration, the lookups and listings, the paged one
// included. Their post-quantum completion is in directory_completion.cpp.
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_listing.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

using directory::KeyRecord;
using namespace dirrows;

namespace {

enum class KeyWrite { inserted, same, different };

// What a key write found stored under its key_id: the row's hash, none when
// there is no row.
db::DbResult<std::optional<std::string>> stored_key_hash(db::Db& db, const std::string& key_id, bool lock) {
  db::SqlValues key;
  key.text(key_id);
  return db.query_optional<std::string>(
      fmt::format("SELECT daskor_row_hash FROM vistrel.federation_keys WHERE key_id = $1{}",
                  lock ? row_lock_clause(db.dialect()) : std::string_view()),
      key, [](db::DbRow& r) { return r.text("daskor_row_hash"); });
}

// A key record as its row will hold it: admitted, its times to the
// microsecond the columns keep, under the row hash of that.
DirectoryResult<void> key_row_of(KeyRecord& record, const StoreDirectory::KeyAdmission& admit) {
  if (auto refused = refused_texts(record)) return failure<void>(std::move(*refused));
  if (admit)
    if (auto admitted = admit(record); !admitted) return admitted;
  // The row hash covers the times as the columns keep them (to the
  // microsecond), so that it still matches the row read back.
  keep_stored_precision(record.valid_from);
  keep_stored_precision(record.valid_until);
  keep_stored_precision(record.scrub_timestamp);
  keep_stored_precision(record.pqc_completed_at);
  record.daskor_row_hash = directory::row_hash_key(record);
  return {};
}

FederationError key_conflict(const std::string& key_id, const std::string& stored, const std::string& given) {
  return conflict(
      fmt::format("key_id {} already exists with different content (the row's daskor_row_hash {}, the "
                  "record's {})",
                  key_id, stored, given));
}

DirectoryTask<std::vector<KeyRecord>> keys_where(std::shared_ptr<db::DbLane> lane, std::string_view operation,
                                                 std::string_view column, std::string value) {
  auto body = [sql = fmt::format("SELECT {} FROM vistrel.federation_keys WHERE {} = $1 ORDER BY key_id",
                                 db::select_list<KeyRecord>(), column),
               value = std::move(value)](db::Db& db) {
    db::SqlValues values;
    values.text(value);
    return db.query_list<KeyRecord>(sql, values);
  };
  co_return co_await lane->run(std::move(body), db_failure(operation));
}

}  // namespace

DirectoryTask<void> StoreDirectory::put_public_key(KeyRecord record) {
  auto stored = co_await put_public_key_if_new(std::move(record));
  if (!stored) co_return failure<void>(std::move(stored).error());
  co_return DirectoryResult<void>{};
}

DirectoryTask<bool> StoreDirectory::put_public_key_if_new(KeyRecord record, KeyAdmission admit) {
  if (auto made = key_row_of(record, admit); !made) co_return failure<bool>(std::move(made).error());
  auto values = bound_row(record);
  if (!values) co_return failure<bool>(std::move(values).error());
  const std::string key_id = record.key_id;
  const std::string row_hash = record.daskor_row_hash;
  // The conflict clause makes two engines storing one key agree; the stored
  // row hash then tells a repeat from other content under the same key_id.
  auto body = [key_id, row_hash,
               values = std::move(*values)](db::Db& db) -> db::DbResult<std::pair<KeyWrite, std::string>> {
    auto inserted = db.execute(record_insert_sql<KeyRecord>(kKeysTable) + " ON CONFLICT (key_id) DO NOTHING", values);
    if (!inserted) return common::make_unexpected(std::move(inserted).error());
    if (*inserted == 1) return std::pair{KeyWrite::inserted, std::string()};
    auto stored = stored_key_hash(db, key_id, false);
    if (!stored) return common::make_unexpected(std::move(stored).error());
    if (!*stored || **stored == row_hash) return std::pair{KeyWrite::same, std::string()};
    return std::pair{KeyWrite::different, std::move(**stored)};
  };
  auto outcome = co_await lane_->run(std::move(body), db_failure("insert federation_keys"));
  if (!outcome) co_return failure<bool>(std::move(outcome).error());
  if (outcome->first == KeyWrite::different) co_return failure<bool>(key_conflict(key_id, outcome->second, row_hash));
  co_return outcome->first == KeyWrite::inserted;
}

DirectoryTask<StoreDirectory::KeyReplacement> StoreDirectory::replace_public_key(KeyRecord record, KeyAdmission admit) {
  static constexpr std::string_view operation = "replace_public_key";
  if (auto made = key_row_of(record, admit); !made) co_return failure<KeyReplacement>(std::move(made).error());
  // The row is locked while it is compared and overwritten, so of two
  // replacements the second sees the first one's row; every row naming the
  // key keeps naming it, as the key_id stays.
  auto body = [record = std::move(record)](db::Db& db) {
    auto step = [&db](std::string_view pg_step) { return step_prefix(db.dialect(), operation, pg_step); };
    return in_stepped_transaction(
        db, operation, "begin tx", "commit tx", [&](db::Db& tx) -> DirectoryResult<KeyReplacement> {
          auto stored = stored_key_hash(tx, record.key_id, true);
          if (!stored) return failure<KeyReplacement>(db_failure(step("replace_public_key row"), stored.error()));
          KeyReplacement done{KeyReplacement::Outcome::inserted, record.daskor_row_hash, std::nullopt};
          if (*stored && **stored == record.daskor_row_hash) {
            done.outcome = KeyReplacement::Outcome::same;
            return done;
          }
          auto values = bound_row(record);
          if (!values) return failure<KeyReplacement>(std::move(values).error());
          // The record takes the row's place whole: a bare row add_peer_record
          // wrote is a record of the operator's now, however bare it is.
          values->boolean(false);
          auto written = tx.execute(record_upsert_sql<KeyRecord>(kKeysTable, "key_id", {"bare_peer_row"}), *values);
          if (!written)
            return failure<KeyReplacement>(db_failure(step("replace_public_key federation_keys"), written.error()));
          if (*stored) {
            done.outcome = KeyReplacement::Outcome::replaced;
            done.replaced_hash = std::move(**stored);
          }
          return done;
        });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<std::optional<KeyRecord>> StoreDirectory::lookup_public_key(std::string key_id) {
  // The hottest read of the directory (every verification starts here): its
  // text is built once.
  static const std::string sql =
      fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1", db::select_list<KeyRecord>());
  auto body = [key_id = std::move(key_id)](db::Db& db) {
    db::SqlValues values;
    values.text(key_id);
    return db.query_optional<KeyRecord>(sql, values);
  };
  co_return co_await lane_->run(std::move(body), db_failure("lookup federation_keys"));
}

db::DbResult<std::optional<SigningKey>> dirrows::signing_key_on(db::Db& db, const std::string& key_id) {
  // One statement: the key and its revocations as of one snapshot.
  static const std::string sql = fmt::format(
      "SELECT {}, bare_peer_row, (SELECT min(r.effective_at) FROM vistrel.federation_revocations r WHERE "
      "r.revoked_key_id = vistrel.federation_keys.key_id AND {}) AS revoked_from FROM vistrel.federation_keys WHERE "
      "key_id = $1",
      db::select_list<KeyRecord>(), kRevocationCounts);
  db::SqlValues values;
  values.text(key_id);
  return db.query_optional<SigningKey>(sql, values, [](db::DbRow& r) -> db::DbResult<SigningKey> {
    auto key = r.record<KeyRecord>();
    if (!key) return common::make_unexpected(std::move(key).error());
    auto revoked_from = r.optional_time("revoked_from");
    if (!revoked_from) return common::make_unexpected(std::move(revoked_from).error());
    auto bare = r.boolean("bare_peer_row");
    if (!bare) return common::make_unexpected(std::move(bare).error());
    return SigningKey{std::move(*key), *revoked_from, *bare};
  });
}

DirectoryTask<std::optional<SigningKey>> StoreDirectory::lookup_signing_key(std::string key_id) {
  // One trip to the lane.
  auto body = [key_id = std::move(key_id)](db::Db& db) { return signing_key_on(db, key_id); };
  co_return co_await lane_->run(std::move(body), db_failure("lookup federation_keys"));
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::lookup_keys_for_identity(std::string identity_ref) {
  return keys_where(lane_, "lookup_keys_for_identity", "identity_ref", std::move(identity_ref));
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::list_keys_by_identity_type(std::string identity_type) {
  return keys_where(lane_, "list_keys_by_identity_type", "identity_type", std::move(identity_type));
}

// ---------------------------------------------------------------------------
// The paged listing.

namespace {

// The member `field` of a JSON column as text, written as the expression
// index over peer policies has it, so that the planner can use that index.
std::string json_member_text(db::SqlDialect dialect, std::string_view column, std::string_view field) {
  if (dialect == db::SqlDialect::postgres) return fmt::format("{}->>'{}'", column, field);
  return fmt::format("json_extract({}, '$.{}')", column, field);
}

// Every value is bound; the flags only choose between two fixed texts.
std::vector<std::string> key_filter_conditions(const read::FederationKeyFilter& f, db::SqlValues& values,
                                               db::SqlDialect dialect) {
  std::vector<std::string> c;
  if (f.agent_id_hash)
    c.push_back(fmt::format("(identity_type = 'agent' AND identity_ref = {})", values.text(*f.agent_id_hash)));
  if (f.algorithm) c.push_back(fmt::format("algorithm = {}", values.text(*f.algorithm)));
  if (f.revoked)
    c.push_back(fmt::format(
        "{} (SELECT 1 FROM vistrel.federation_revocations r WHERE r.revoked_key_id = vistrel.federation_keys.key_id "
        "AND {})",
        *f.revoked ? "EXISTS" : "NOT EXISTS", kRevocationCounts));
  if (f.pqc_completed) c.emplace_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (f.cohort_scope) {
    const std::string scope = values.text(*f.cohort_scope);
    c.push_back(fmt::format(
        "EXISTS (SELECT 1 FROM vistrel.federation_peer_metadata pm WHERE pm.key_id = vistrel.federation_keys.key_id "
        "AND pm.removed_at IS NULL AND {} = {})",
        json_member_text(dialect, "pm.policy_blob", "cohort_scope"), scope));
  }
  return c;
}

}  // namespace

common::Task<ScopedRead<read::FederationKeyListPage>> StoreDirectory::list_federation_keys_page(
    read::FederationKeyFilter filter, std::optional<read::FederationKeyCursor> cursor, std::int64_t limit,
    std::optional<std::string> caller) {
  auto read = [filter = std::move(filter), cursor = std::move(cursor)](
                  db::Db& db, std::size_t n) -> ScopedRead<read::FederationKeyListPage> {
    db::SqlValues values;
    auto conditions = key_filter_conditions(filter, values, db.dialect());
    if (auto k = keyset_condition(conditions, values, db.dialect(), cursor, kKeyListing); !k)
      return common::make_unexpected(std::move(k).error());
    auto rows = listing_rows<KeyRecord>(db, kKeyListing, conditions, values, n);
    if (!rows) return common::make_unexpected(std::move(rows).error());
    return read::federation_key_page(std::move(*rows), n);
  };
  return unscoped_listing<read::FederationKeyListPage>(listing_lane_, kKeyListing, std::move(caller), limit,
                                                       std::move(read));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
