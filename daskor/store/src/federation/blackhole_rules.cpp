#include "daskor/store/federation/blackhole_rules.hpp"

#include <utility>

#include <fmt/format.h>

#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/sqlite_backend.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"
#include "row_frames.hpp"

namespace daskor::store::federation {

namespace {

using Bytes = std::vector<std::uint8_t>;

FederationError backend_error(std::string text) { return FederationError::Backend{std::move(text)}; }

template <class T = void>
DirectoryResult<T> backend_failure(std::string text) {
  return common::make_unexpected(backend_error(std::move(text)));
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

// ---------------------------------------------------------------------------
// SQLite: every operation is one body on the backend's lane; the upsert's
// read of added_at and its write are one deferred transaction.

constexpr std::string_view kSqliteList =
    "SELECT identity_hash, until, reason, added_at, hits, daskor_row_hash FROM blackhole_rules ORDER BY added_at ASC";
constexpr std::string_view kSqliteSelectAddedAt = "SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1";
constexpr std::string_view kSqliteInsert =
    "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";
constexpr std::string_view kSqliteUpdate =
    "UPDATE blackhole_rules SET until = ?2, reason = ?3, daskor_row_hash = ?4 WHERE identity_hash = ?1";
constexpr std::string_view kSqliteRemove = "DELETE FROM blackhole_rules WHERE identity_hash = ?1";
constexpr std::string_view kSqliteRecordHit = "UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1";
// Instants compared as instants, whatever offset or fraction a stored text
// carries; a text julianday() cannot read compares as NULL and its rule stays.
constexpr std::string_view kSqlitePrune =
    "DELETE FROM blackhole_rules WHERE until IS NOT NULL AND julianday(until) < julianday(?1)";

SqlParam sqlite_time_or_null(const std::optional<common::UtcTime>& t) {
  return t ? SqlParam::timestamp(*t) : SqlParam();
}

class SqliteBlackholeRules final : public BlackholeRules {
 public:
  explicit SqliteBlackholeRules(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}

  DirectoryTask<std::vector<BlackholeRecord>> blackhole_list() override {
    auto body = [](SqliteConnection& c) { return c.query_list(kSqliteList, {}, read_sqlite_row<BlackholeRecord>); };
    auto rules = co_await backend_->run(std::move(body));
    if (!rules)
      co_return backend_failure<std::vector<BlackholeRecord>>(
          fmt::format("blackhole_list sqlite: {}", rules.error().message()));
    co_return std::move(*rules);
  }

  DirectoryTask<void> blackhole_upsert(Bytes identity_hash, std::optional<common::UtcTime> until,
                                       std::optional<std::string> reason) override {
    if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
    const common::UtcTime now = common::utc_now();
    auto body = [&identity_hash, &until, &reason, now](SqliteConnection& c) -> DirectoryResult<void> {
      auto outcome = upsert_in_transaction(c, identity_hash, until, reason, now);
      if (!outcome) c.rollback_quietly();
      return outcome;
    };
    co_return co_await backend_->run(std::move(body));
  }

  DirectoryTask<void> blackhole_remove(Bytes identity_hash) override {
    co_return co_await run_one(std::move(identity_hash), kSqliteRemove, "blackhole_remove");
  }

  DirectoryTask<void> blackhole_record_hit(Bytes identity_hash) override {
    co_return co_await run_one(std::move(identity_hash), kSqliteRecordHit, "blackhole_record_hit");
  }

  DirectoryTask<std::uint64_t> blackhole_prune_expired(common::UtcTime now) override {
    auto body = [bound = ceil_to_millis(now)](SqliteConnection& c) {
      return c.run(kSqlitePrune, {SqlParam::timestamp(bound)});
    };
    auto deleted = co_await backend_->run(std::move(body));
    if (!deleted)
      co_return backend_failure<std::uint64_t>(
          fmt::format("blackhole_prune_expired sqlite: {}", deleted.error().message()));
    co_return static_cast<std::uint64_t>(*deleted);
  }

 private:
  static DirectoryResult<void> upsert_in_transaction(SqliteConnection& c, const Bytes& identity_hash,
                                                     const std::optional<common::UtcTime>& until,
                                                     const std::optional<std::string>& reason,
                                                     const common::UtcTime& now) {
    auto failed = [](const SqliteError& e) {
      return backend_failure(fmt::format("blackhole_upsert sqlite: {}", e.message()));
    };
    if (auto begun = c.begin(); !begun) return failed(begun.error());
    auto stored_added_at = c.query_optional(kSqliteSelectAddedAt, {SqlParam(identity_hash)},
                                            [](const SqliteRow& row) { return row.timestamp("added_at"); });
    if (!stored_added_at) return failed(stored_added_at.error());
    const BlackholeRecord rule = stored_rule(identity_hash, until, reason, stored_added_at->value_or(now));
    const SqlParam until_param = sqlite_time_or_null(rule.until);
    auto written = *stored_added_at
                       ? c.run(kSqliteUpdate, {SqlParam(identity_hash), until_param, SqlParam(rule.reason),
                                               SqlParam(rule.daskor_row_hash)})
                       : c.run(kSqliteInsert, {SqlParam(identity_hash), until_param, SqlParam(rule.reason),
                                               SqlParam::timestamp(rule.added_at), SqlParam(rule.daskor_row_hash)});
    if (!written) return failed(written.error());
    if (auto committed = c.commit_or_rollback(); !committed) return failed(committed.error());
    return {};
  }

  common::Task<DirectoryResult<void>> run_one(Bytes identity_hash, std::string_view sql, std::string_view name) {
    if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
    auto body = [&identity_hash, sql](SqliteConnection& c) { return c.run(sql, {SqlParam(identity_hash)}); };
    auto changed = co_await backend_->run(std::move(body));
    if (!changed) co_return backend_failure(fmt::format("{} sqlite: {}", name, changed.error().message()));
    co_return DirectoryResult<void>{};
  }

  std::shared_ptr<SqliteBackend> backend_;
};

// ---------------------------------------------------------------------------
// PostgreSQL: every operation takes a pooled connection; only the upsert runs
// an explicit transaction.

constexpr std::string_view kPgList =
    "SELECT identity_hash, until, reason, added_at, hits, daskor_row_hash FROM vistrel.blackhole_rules "
    "ORDER BY added_at ASC";
constexpr std::string_view kPgSelectAddedAt = "SELECT added_at FROM vistrel.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kPgInsert =
    "INSERT INTO vistrel.blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
    "VALUES ($1, $2, $3, $4, 0, $5)";
constexpr std::string_view kPgUpdate =
    "UPDATE vistrel.blackhole_rules SET until = $2, reason = $3, daskor_row_hash = $4 WHERE identity_hash = $1";
constexpr std::string_view kPgRemove = "DELETE FROM vistrel.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kPgRecordHit = "UPDATE vistrel.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1";
constexpr std::string_view kPgPrune = "DELETE FROM vistrel.blackhole_rules WHERE until IS NOT NULL AND until < $1";

PgParam pg_time_or_null(const std::optional<common::UtcTime>& t) {
  if (t) return PgParam::timestamptz(*t);
  return PgParam();  // the column gives the NULL its type
}

struct AddedAt {
  common::UtcTime added_at;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<AddedAt>("AddedAt", field("added_at", &AddedAt::added_at));
    return r;
  }
};

class PostgresBlackholeRules final : public BlackholeRules {
 public:
  explicit PostgresBlackholeRules(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  DirectoryTask<std::vector<BlackholeRecord>> blackhole_list() override {
    auto lease = co_await pool_get_with_retry(backend_->pool());
    if (!lease) co_return backend_failure<std::vector<BlackholeRecord>>(lease.error().message());
    auto body = [](PgConnection& c) -> DirectoryResult<std::vector<BlackholeRecord>> {
      auto result = c.query(kPgList);
      if (!result)
        return backend_failure<std::vector<BlackholeRecord>>(
            fmt::format("blackhole_list: {}", result.error().message()));
      std::vector<BlackholeRecord> rules;
      rules.reserve(static_cast<std::size_t>(result->row_count()));
      for (const PgRow& row : result->rows()) {
        auto rule = decode_pg_record<BlackholeRecord>(row);
        if (!rule) return backend_failure<std::vector<BlackholeRecord>>(std::move(rule).error());
        rules.push_back(std::move(*rule));
      }
      return rules;
    };
    co_return co_await lease->run(std::move(body));
  }

  DirectoryTask<void> blackhole_upsert(Bytes identity_hash, std::optional<common::UtcTime> until,
                                       std::optional<std::string> reason) override {
    if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
    const common::UtcTime now = common::utc_now();
    auto lease = co_await pool_get_with_retry(backend_->pool());
    if (!lease) co_return backend_failure(lease.error().message());
    auto body = [&identity_hash, &until, &reason, now](PgConnection& c) -> DirectoryResult<void> {
      auto tx = c.begin();
      if (!tx) return backend_failure(fmt::format("blackhole_upsert begin tx: {}", tx.error().message()));
      auto existing = c.query(kPgSelectAddedAt, {PgParam(identity_hash)});
      if (!existing) return backend_failure(fmt::format("blackhole_upsert existence: {}", existing.error().message()));
      std::optional<common::UtcTime> stored_added_at;
      if (existing->row_count() > 0) {
        auto read = decode_pg_record<AddedAt>(existing->row(0));
        if (!read) return backend_failure(std::move(read).error());
        stored_added_at = read->added_at;
      }
      const BlackholeRecord rule = stored_rule(identity_hash, until, reason, stored_added_at.value_or(now));
      if (stored_added_at) {
        auto updated = c.execute(kPgUpdate, {PgParam(identity_hash), pg_time_or_null(rule.until), PgParam(rule.reason),
                                             PgParam(rule.daskor_row_hash)});
        if (!updated) return backend_failure(fmt::format("blackhole_upsert update: {}", updated.error().message()));
      } else {
        auto inserted = c.execute(kPgInsert, {PgParam(identity_hash), pg_time_or_null(rule.until), PgParam(rule.reason),
                                              PgParam::timestamptz(rule.added_at), PgParam(rule.daskor_row_hash)});
        if (!inserted) return backend_failure(fmt::format("blackhole_upsert insert: {}", inserted.error().message()));
      }
      if (auto committed = tx->commit(); !committed)
        return backend_failure(fmt::format("blackhole_upsert commit: {}", committed.error().message()));
      return {};
    };
    co_return co_await lease->run(std::move(body));
  }

  DirectoryTask<void> blackhole_remove(Bytes identity_hash) override {
    co_return co_await run_one(std::move(identity_hash), kPgRemove, "blackhole_remove");
  }

  DirectoryTask<void> blackhole_record_hit(Bytes identity_hash) override {
    co_return co_await run_one(std::move(identity_hash), kPgRecordHit, "blackhole_record_hit");
  }

  DirectoryTask<std::uint64_t> blackhole_prune_expired(common::UtcTime now) override {
    auto lease = co_await pool_get_with_retry(backend_->pool());
    if (!lease) co_return backend_failure<std::uint64_t>(lease.error().message());
    auto body = [bound = ceil_to_millis(now)](PgConnection& c) -> DirectoryResult<std::uint64_t> {
      auto deleted = c.execute(kPgPrune, {PgParam::timestamptz(bound)});
      if (!deleted)
        return backend_failure<std::uint64_t>(fmt::format("blackhole_prune_expired: {}", deleted.error().message()));
      return static_cast<std::uint64_t>(*deleted);
    };
    co_return co_await lease->run(std::move(body));
  }

 private:
  common::Task<DirectoryResult<void>> run_one(Bytes identity_hash, std::string_view sql, std::string_view name) {
    if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
    auto lease = co_await pool_get_with_retry(backend_->pool());
    if (!lease) co_return backend_failure(lease.error().message());
    auto body = [&identity_hash, sql, name](PgConnection& c) -> DirectoryResult<void> {
      if (auto changed = c.execute(sql, {PgParam(identity_hash)}); !changed)
        return backend_failure(fmt::format("{}: {}", name, changed.error().message()));
      return {};
    };
    co_return co_await lease->run(std::move(body));
  }

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

std::shared_ptr<BlackholeRules> make_blackhole_rules(std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteBlackholeRules>(std::move(backend));
}

std::shared_ptr<BlackholeRules> make_blackhole_rules(std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PostgresBlackholeRules>(std::move(backend));
}

}  // namespace daskor::store::federation
