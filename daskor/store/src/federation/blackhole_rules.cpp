#include "daskor/store/federation/blackhole_rules.hpp"

#include <utility>

#include <fmt/format.h>

#include "row_frames.hpp"

namespace daskor::store::federation {

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T = void>
DirectoryResult<T> blackhole_failure(std::string text) {
  return common::make_unexpected(FederationError(FederationError::Backend{std::move(text)}));
}

// The operation's failure when the lane gave no connection, or its body's.
template <class T>
DirectoryResult<T> on_lane_outcome(DbResult<DirectoryResult<T>> ran) {
  if (!ran) return blackhole_failure<T>(ran.error().message());
  return std::move(*ran);
}

DirectoryResult<void> check_identity_hash(const Bytes& identity_hash) {
  if (identity_hash.size() == kBlackholeIdentityHashSize) return {};
  return common::make_unexpected(FederationError(FederationError::InvalidArgument{
      fmt::format("identity_hash must be {} bytes, got {}", kBlackholeIdentityHashSize, identity_hash.size())}));
}

// The rule as it will be stored, its row hash computed over the stored form.
BlackholeRecord stored_rule(const Bytes& identity_hash, const std::optional<common::UtcTime>& until,
                            const std::optional<std::string>& reason, const common::UtcTime& added_at) {
  BlackholeRecord rule;
  rule.identity_hash = identity_hash;
  if (until) rule.until = to_stored_millis(*until);
  rule.reason = reason;
  rule.added_at = to_stored_millis(added_at);
  rule.daskor_row_hash = directory::row_hash_blackhole_rule(rule);
  return rule;
}

constexpr std::string_view kListRules =
    "SELECT identity_hash, until, reason, added_at, hits, daskor_row_hash FROM vistrel.blackhole_rules "
    "ORDER BY added_at ASC";
constexpr std::string_view kSelectAddedAt = "SELECT added_at FROM vistrel.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kInsertRule =
    "INSERT INTO vistrel.blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
    "VALUES ($1, $2, $3, $4, 0, $5)";
constexpr std::string_view kUpdateRule =
    "UPDATE vistrel.blackhole_rules SET until = $2, reason = $3, daskor_row_hash = $4 WHERE identity_hash = $1";
constexpr std::string_view kRemoveRule = "DELETE FROM vistrel.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kRecordHit = "UPDATE vistrel.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1";

// The upsert's read of added_at and its write are one transaction.
DirectoryResult<void> upsert_rule(Db& db, const Bytes& identity_hash, const std::optional<common::UtcTime>& until,
                                  const std::optional<std::string>& reason, const common::UtcTime& now) {
  auto failed = [&db](std::string_view step, const DbError& e) {
    db.rollback_quietly();
    return blackhole_failure(fmt::format("blackhole_upsert {}: {}", step, e.message()));
  };
  if (auto begun = db.begin(); !begun) return failed("begin tx", begun.error());
  SqlValues key;
  key.blob(identity_hash);
  auto stored_added_at =
      db.query_optional<common::UtcTime>(kSelectAddedAt, key, [](DbRow& row) { return row.time("added_at"); });
  if (!stored_added_at) return failed("existence", stored_added_at.error());
  const BlackholeRecord rule = stored_rule(identity_hash, until, reason, stored_added_at->value_or(now));
  SqlValues values;
  values.blob(identity_hash);
  values.optional_time(rule.until);
  values.optional_text(rule.reason);
  if (!*stored_added_at) values.time(rule.added_at);
  values.text(rule.daskor_row_hash);
  if (*stored_added_at) {
    if (auto updated = db.execute(kUpdateRule, values); !updated) return failed("update", updated.error());
  } else {
    if (auto inserted = db.execute(kInsertRule, values); !inserted) return failed("insert", inserted.error());
  }
  if (auto committed = db.commit(); !committed) return failed("commit", committed.error());
  return {};
}

}  // namespace

DirectoryTask<std::vector<BlackholeRecord>> BlackholeRules::blackhole_list() const {
  auto body = [](Db& db) -> DirectoryResult<std::vector<BlackholeRecord>> {
    auto rules = db.query_list<BlackholeRecord>(kListRules, SqlValues());
    if (!rules)
      return blackhole_failure<std::vector<BlackholeRecord>>(
          fmt::format("blackhole_list: {}", rules.error().message()));
    return std::move(*rules);
  };
  co_return on_lane_outcome(co_await lane_->run(std::move(body)));
}

DirectoryTask<void> BlackholeRules::blackhole_upsert(Bytes identity_hash, std::optional<common::UtcTime> until,
                                                     std::optional<std::string> reason) const {
  if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
  const common::UtcTime now = common::utc_now();
  auto body = [&identity_hash, &until, &reason, now](Db& db) {
    return upsert_rule(db, identity_hash, until, reason, now);
  };
  co_return on_lane_outcome(co_await lane_->run(std::move(body)));
}

DirectoryTask<void> BlackholeRules::blackhole_remove(Bytes identity_hash) const {
  co_return co_await change_one(std::move(identity_hash), kRemoveRule, "blackhole_remove");
}

DirectoryTask<void> BlackholeRules::blackhole_record_hit(Bytes identity_hash) const {
  co_return co_await change_one(std::move(identity_hash), kRecordHit, "blackhole_record_hit");
}

DirectoryTask<std::uint64_t> BlackholeRules::blackhole_prune_expired(common::UtcTime now) const {
  auto body = [bound = ceil_to_millis(now)](Db& db) -> DirectoryResult<std::uint64_t> {
    SqlValues values;
    const std::string before = sql_instant(db.dialect(), values.time(bound));
    // A stored text julianday() cannot read compares as NULL on SQLite, and
    // its rule stays.
    auto deleted = db.execute(fmt::format("DELETE FROM vistrel.blackhole_rules WHERE until IS NOT NULL AND {} < {}",
                                          sql_instant(db.dialect(), "until"), before),
                              values);
    if (!deleted)
      return blackhole_failure<std::uint64_t>(fmt::format("blackhole_prune_expired: {}", deleted.error().message()));
    return static_cast<std::uint64_t>(*deleted);
  };
  co_return on_lane_outcome(co_await lane_->run(std::move(body)));
}

DirectoryTask<void> BlackholeRules::change_one(Bytes identity_hash, std::string_view sql,
                                               std::string_view operation) const {
  if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
  auto body = [&identity_hash, sql, operation](Db& db) -> DirectoryResult<void> {
    SqlValues key;
    key.blob(identity_hash);
    if (auto changed = db.execute(sql, key); !changed)
      return blackhole_failure(fmt::format("{}: {}", operation, changed.error().message()));
    return {};
  };
  co_return on_lane_outcome(co_await lane_->run(std::move(body)));
}

}  // namespace daskor::store::federation
