#include "daskor/store/federation/blackhole_rules.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/time.hpp"
#include "daskor/db/stored_instants.hpp"
#include "store_directory_rows.hpp"

namespace daskor::store::federation {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The lane gave no connection.
FederationError blackhole_unavailable(const db::DbError& e) {
  return FederationError(FederationError::Backend{e.message()});
}

// The rule as it will be stored, its row hash computed over the stored form.
BlackholeRecord stored_rule(const Bytes& identity_hash, const std::optional<common::UtcTime>& until,
                            const std::optional<std::string>& reason, const common::UtcTime& added_at) {
  BlackholeRecord rule;
  rule.identity_hash = identity_hash;
  if (until) rule.until = db::to_stored_instant(*until);
  rule.reason = reason;
  rule.added_at = db::to_stored_instant(added_at);
  rule.daskor_row_hash = directory::row_hash_blackhole_rule(rule);
  return rule;
}

// The operation's failure: "<operation> sqlite: ..." on SQLite,
// "<operation>: ..." on PostgreSQL.
FederationError rule_failure(db::SqlDialect dialect, std::string_view operation, const db::DbError& e) {
  return dirrows::db_failure(dirrows::step_prefix(dialect, operation, operation), e);
}

// A rule's instant as the deny-list stores it: on SQLite the RFC 3339 text
// in UTC written with "+00:00" and a fraction only when the instant has one
// (3 or 6 digits, the fewest that hold it); on PostgreSQL a timestamptz.
// Rules are compared through julianday() (db::sql_instant_compare), which
// reads this text and the fixed form the store wrote before alike.
std::string rule_instant(db::SqlValues& values, db::SqlDialect dialect, const common::UtcTime& at) {
  if (dialect == db::SqlDialect::postgres) return values.instant(at);
  return values.text(common::format_rfc3339(db::to_stored_instant(at), common::ZoneSuffix::PlusZero));
}
std::string optional_rule_instant(db::SqlValues& values, db::SqlDialect dialect,
                                  const std::optional<common::UtcTime>& at) {
  return at ? rule_instant(values, dialect, *at) : values.null();
}

constexpr std::string_view kSelectAddedAt = "SELECT added_at FROM vistrel.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kInsertRule =
    "INSERT INTO vistrel.blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
    "VALUES ($1, $2, $3, $4, 0, $5) ON CONFLICT (identity_hash) DO NOTHING";
constexpr std::string_view kUpdateRule =
    "UPDATE vistrel.blackhole_rules SET until = $2, reason = $3, daskor_row_hash = $4 WHERE identity_hash = $1";
constexpr std::string_view kRemoveRule = "DELETE FROM vistrel.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kRecordHit = "UPDATE vistrel.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1";

// The added_at of the identity's rule, locked for the rest of the
// transaction where the dialect needs it. A stored text that is no instant
// stands as `now` in the new hash and stays as it is in the row.
db::DbResult<std::optional<common::UtcTime>> locked_added_at(db::Db& db, const Bytes& identity_hash,
                                                             const common::UtcTime& now) {
  db::SqlValues key;
  key.blob(identity_hash);
  return db.query_optional<common::UtcTime>(
      fmt::format("{}{}", kSelectAddedAt, dirrows::row_lock_clause(db.dialect())), key,
      [&now](db::DbRow& row) -> db::DbResult<common::UtcTime> { return row.time("added_at").value_or(now); });
}

// The upsert's read of added_at and its write are one transaction. On
// PostgreSQL a first upsert may meet a rule another engine inserted after
// the read: its insert then does nothing (waiting for the other to commit)
// and it revises that rule, as if the two had run one after the other.
DirectoryResult<void> upsert_rule(db::Db& db, const Bytes& identity_hash, const std::optional<common::UtcTime>& until,
                                  const std::optional<std::string>& reason, const common::UtcTime& now) {
  static constexpr std::string_view operation = "blackhole_upsert";
  const db::SqlDialect dialect = db.dialect();
  auto step = [dialect](std::string_view pg_step, const db::DbError& e) {
    return dirrows::failure<void>(dirrows::db_failure(dirrows::step_prefix(dialect, operation, pg_step), e));
  };
  return dirrows::in_stepped_transaction(
      db, operation, "blackhole_upsert begin tx", "blackhole_upsert commit", [&](db::Db& tx) -> DirectoryResult<void> {
        auto stored = locked_added_at(tx, identity_hash, now);
        if (!stored) return step("blackhole_upsert existence", stored.error());
        if (!*stored) {
          const BlackholeRecord rule = stored_rule(identity_hash, until, reason, now);
          db::SqlValues values;
          values.blob(identity_hash);
          optional_rule_instant(values, dialect, rule.until);
          values.optional_text(rule.reason);
          rule_instant(values, dialect, rule.added_at);
          values.text(rule.daskor_row_hash);
          auto inserted = tx.execute(kInsertRule, values);
          if (!inserted) return step("blackhole_upsert insert", inserted.error());
          if (*inserted == 1) return {};
          stored = locked_added_at(tx, identity_hash, now);
          if (!stored) return step("blackhole_upsert existence", stored.error());
        }
        const BlackholeRecord rule = stored_rule(identity_hash, until, reason, stored->value_or(now));
        db::SqlValues values;
        values.blob(identity_hash);
        optional_rule_instant(values, dialect, rule.until);
        values.optional_text(rule.reason);
        values.text(rule.daskor_row_hash);
        if (auto updated = tx.execute(kUpdateRule, values); !updated)
          return step("blackhole_upsert update", updated.error());
        return {};
      });
}

// An instant column as the listing reads it: a stored text that is no
// instant stands for the instant of the listing, so that one unreadable rule
// neither hides the others nor goes unlisted; a value of another kind than
// text still fails the list.
db::DbResult<std::optional<common::UtcTime>> listed_instant(db::DbRow& row, std::string_view column,
                                                            const common::UtcTime& now) {
  auto at = row.optional_time(column);
  if (at) return at;
  if (!row.optional_text(column)) return common::make_unexpected(std::move(at).error());
  return std::optional<common::UtcTime>(now);
}

db::DbResult<BlackholeRecord> listed_rule(db::DbRow& row, const common::UtcTime& now) {
  BlackholeRecord rule;
  db::DbColumns columns(row);
  columns.blob("identity_hash", rule.identity_hash);
  columns.take(rule.until, [&] { return listed_instant(row, "until", now); });
  columns.optional_text("reason", rule.reason);
  std::optional<common::UtcTime> added_at;
  columns.take(added_at, [&] { return listed_instant(row, "added_at", now); });
  columns.int64("hits", rule.hits);
  columns.text("daskor_row_hash", rule.daskor_row_hash);
  rule.added_at = added_at.value_or(now);  // the column is NOT NULL
  return columns.finish(std::move(rule));
}

}  // namespace

DirectoryTask<std::vector<BlackholeRecord>> BlackholeRules::blackhole_list() const {
  auto body = [now = common::utc_now()](db::Db& db) -> DirectoryResult<std::vector<BlackholeRecord>> {
    auto rules = db.query_list<BlackholeRecord>(
        fmt::format("SELECT identity_hash, until, reason, added_at, hits, daskor_row_hash FROM "
                    "vistrel.blackhole_rules ORDER BY {}, identity_hash",
                    db::sql_instant_order(db.dialect(), "added_at")),
        db::SqlValues(), [&now](db::DbRow& row) { return listed_rule(row, now); });
    if (!rules) return common::make_unexpected(rule_failure(db.dialect(), "blackhole_list", rules.error()));
    return std::move(*rules);
  };
  co_return co_await lane_->run(std::move(body), blackhole_unavailable);
}

DirectoryTask<void> BlackholeRules::blackhole_upsert(Bytes identity_hash, std::optional<common::UtcTime> until,
                                                     std::optional<std::string> reason) const {
  const common::UtcTime now = common::utc_now();
  auto body = [&identity_hash, &until, &reason, now](db::Db& db) {
    return upsert_rule(db, identity_hash, until, reason, now);
  };
  co_return co_await lane_->run(std::move(body), blackhole_unavailable);
}

DirectoryTask<void> BlackholeRules::blackhole_remove(Bytes identity_hash) const {
  co_return co_await change_one(std::move(identity_hash), kRemoveRule, "blackhole_remove");
}

DirectoryTask<void> BlackholeRules::blackhole_record_hit(Bytes identity_hash) const {
  co_return co_await change_one(std::move(identity_hash), kRecordHit, "blackhole_record_hit");
}

DirectoryTask<std::uint64_t> BlackholeRules::blackhole_prune_expired(common::UtcTime now) const {
  // A rule lasts through its `until`: one whose until is `now` itself stays.
  // Both are compared at the precision the rule keeps (the microsecond), so
  // a rule stays at the very instant it was given, nanoseconds and all.
  auto body = [bound = db::to_stored_instant(now)](db::Db& db) -> DirectoryResult<std::uint64_t> {
    db::SqlValues values;
    const std::string before = rule_instant(values, db.dialect(), bound);
    // A stored text julianday() cannot read compares as NULL on SQLite, and
    // its rule stays.
    auto deleted = db.execute(fmt::format("DELETE FROM vistrel.blackhole_rules WHERE until IS NOT NULL AND {}",
                                          db::sql_instant_compare(db.dialect(), "until", "<", before)),
                              values);
    if (!deleted)
      return common::make_unexpected(rule_failure(db.dialect(), "blackhole_prune_expired", deleted.error()));
    return static_cast<std::uint64_t>(*deleted);
  };
  co_return co_await lane_->run(std::move(body), blackhole_unavailable);
}

DirectoryTask<void> BlackholeRules::change_one(Bytes identity_hash, std::string_view sql,
                                               std::string_view operation) const {
  auto body = [&identity_hash, sql, operation](db::Db& db) -> DirectoryResult<void> {
    db::SqlValues key;
    key.blob(identity_hash);
    if (auto changed = db.execute(sql, key); !changed)
      return common::make_unexpected(rule_failure(db.dialect(), operation, changed.error()));
    return {};
  };
  co_return co_await lane_->run(std::move(body), blackhole_unavailable);
}

}  // namespace daskor::store::federation
