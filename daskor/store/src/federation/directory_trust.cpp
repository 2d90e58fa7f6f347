// The directory's trust grants: the trust columns of a key's own row. What a
// grant or revocation may be is the engine's directory service's to judge;
// these are the statements it runs.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "daskor/store/federation/store_directory.hpp"
#include "store_directory_rows.hpp"

// Keeps a trust grant as columns on an existing key row, so granting is an UPDATE and never
// creates a key. A row counts as holding a grant when trusted_by is set, which the reads and the
// revocation all test. Revoking does not clear the columns but moves expires_at to the present:
// lookup_trust still returns the grant, and list_trusted_keys leaves it out unless expired grants
// are asked for. Both reads build their rows through read_trust_row.
VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

using directory::TrustRow;
using namespace dirrows;

namespace {

constexpr std::string_view kTrustColumns =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";

// For column trust_type and value "x" the text is "decode column trust_type: unknown trust_type:
// x".
db::DbError unknown_trust_value(std::string_view column, std::string_view value) {
  return db::DbError(
      db::DbError::Decode{std::string(column), fmt::format("decode column {}: unknown {}: {}", column, column, value)});
}

db::DbResult<TrustRow> read_trust_row(db::DbRow& row) {
  TrustRow t;
  auto type = row.text("trust_type");
  if (!type) return common::make_unexpected(std::move(type).error());
  // A name the enum does not know fails the read instead of being skipped, so one such row fails a
  // whole listing.
  auto trust_type = common::json::enum_from_name<directory::TrustType>(*type);
  if (!trust_type) return common::make_unexpected(unknown_trust_value("trust_type", *type));
  t.trust_type = *trust_type;
  auto relationship = row.text("trust_relationship");
  if (!relationship) return common::make_unexpected(std::move(relationship).error());
  auto trust_relationship = common::json::enum_from_name<directory::TrustRelationship>(*relationship);
  if (!trust_relationship) return common::make_unexpected(unknown_trust_value("trust_relationship", *relationship));
  t.trust_relationship = *trust_relationship;
  // NULL is tested first because it must stay apart from an empty list: NULL leaves trust_domains
  // unset, while an empty list sets it to a list without entries.
  auto no_domains = row.is_null("trust_domains");
  if (!no_domains) return common::make_unexpected(std::move(no_domains).error());
  if (!*no_domains) {
    auto domains = row.text_list("trust_domains");
    if (!domains) return common::make_unexpected(std::move(domains).error());
    t.trust_domains = std::move(*domains);
  }
  auto trusted_by = row.text("trusted_by");
  if (!trusted_by) return common::make_unexpected(std::move(trusted_by).error());
  t.trusted_by = std::move(*trusted_by);
  auto trusted_at = row.time("trusted_at");
  if (!trusted_at) return common::make_unexpected(std::move(trusted_at).error());
  t.trusted_at = *trusted_at;
  auto expires_at = row.optional_time("expires_at");
  if (!expires_at) return common::make_unexpected(std::move(expires_at).error());
  t.expires_at = *expires_at;
  auto key = row.text("key_id");
  if (!key) return common::make_unexpected(std::move(key).error());
  t.key = std::move(*key);
  return t;
}

// A grant whose domains are unset lists none, so it never matches a domain filter.
bool lists_domain(const TrustRow& row, const std::string& domain) {
  return row.trust_domains &&
         std::find(row.trust_domains->begin(), row.trust_domains->end(), domain) != row.trust_domains->end();
}

}  // namespace

// True when a row with this key was updated, false when the key is unknown. An earlier grant on
// the row is overwritten in all six trust columns.
DirectoryTask<bool> StoreDirectory::grant_trust(TrustGrant grant) {
  keep_stored_precision(grant.expires_at);
  auto body = [grant = std::move(grant)](db::Db& db) {
    db::SqlValues values;
    values.text(grant.key);
    values.text(std::string(common::json::enum_name(grant.trust_type)));
    values.text(std::string(common::json::enum_name(grant.trust_relationship)));
    // A value is bound in either case, because the statement numbers its parameters by hand and a
    // skipped bind would shift $5 to $7.
    if (grant.trust_domains)
      values.text_list(*grant.trust_domains);
    else
      values.null();
    values.text(grant.trusted_by);
    // The grant time is taken when the body runs on the lane, not when the caller asks.
    values.instant(stored_now());
    values.optional_instant(grant.expires_at);
    return db.execute(
        "UPDATE vistrel.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4::text[], "
        "trusted_by = $5, trusted_at = $6, expires_at = $7 WHERE key_id = $1",
        values);
  };
  // Run without an error mapper, so there are two layers: the outer result tells whether the lane
  // ran the body, the inner one how the statement ended. The inner DbError is needed whole to
  // recognise a CHECK violation, which is reported as an invalid argument.
  auto changed = co_await lane_->run(std::move(body));
  if (!changed) co_return failure<bool>(db_failure("grant_trust UPDATE", changed.error()));
  if (!*changed) {
    const db::DbError& e = changed->error();
    if (e.violates(db::Constraint::check))
      co_return failure<bool>(invalid_argument(fmt::format("trust column CHECK violated: {}", e.message())));
    co_return failure<bool>(db_failure("grant_trust UPDATE", e));
  }
  co_return **changed > 0;
}

DirectoryTask<void> StoreDirectory::revoke_trust(std::string key) {
  auto body = [key = std::move(key)](db::Db& db) {
    db::SqlValues values;
    values.text(key);
    // Binding returns the placeholder's text, here $2, which the comparison below reuses; the key
    // must therefore be bound first.
    const std::string now = values.instant(stored_now());
    // Only a grant still in force is changed. Revoked at 10:00, one that expires at 12:00 or has
    // no expiry now ends at 10:00, while one that ended at 09:00 keeps that time.
    return db.execute(fmt::format("UPDATE vistrel.federation_keys SET expires_at = $2 WHERE key_id = $1 AND "
                                  "trusted_by IS NOT NULL AND (expires_at IS NULL OR {})",
                                  db::sql_instant_compare(db.dialect(), "expires_at", ">", now)),
                      values);
  };
  auto changed = co_await lane_->run(std::move(body), db_failure("revoke_trust"));
  // The number of changed rows is dropped, so revoking an unknown key or an ended grant succeeds
  // without effect.
  if (!changed) co_return failure<void>(std::move(changed).error());
  co_return DirectoryResult<void>{};
}

// Runs on a db already in hand, so it can be called from inside a lane body, as lookup_trust does.
// Expiry is not tested: an expired grant is still returned, with its expires_at for the caller to
// judge.
db::DbResult<std::optional<TrustRow>> dirrows::trust_row_on(db::Db& db, const std::string& key) {
  static const std::string sql =
      fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1 AND trusted_by IS NOT NULL", kTrustColumns);
  db::SqlValues values;
  values.text(key);
  return db.query_optional<TrustRow>(sql, values, read_trust_row);
}

DirectoryTask<std::optional<TrustRow>> StoreDirectory::lookup_trust(std::string key) {
  auto body = [key = std::move(key)](db::Db& db) { return trust_row_on(db, key); };
  co_return co_await lane_->run(std::move(body), db_failure("lookup_trust"));
}

DirectoryTask<std::vector<TrustRow>> StoreDirectory::list_trusted_keys(TrustFilter filter) {
  // The filter is copied, not moved, because its domain is needed again after the await.
  auto body = [filter](db::Db& db) {
    db::SqlValues values;
    // Each condition takes its number from the order of binding. With expired rows left out and
    // both enum filters set they are $1, $2 and $3; with expired rows included, the trust type
    // becomes $1.
    std::string conditions = "trusted_by IS NOT NULL";
    if (!filter.include_expired)
      conditions += fmt::format(" AND (expires_at IS NULL OR {})",
                                db::sql_instant_compare(db.dialect(), "expires_at", ">", values.instant(stored_now())));
    if (filter.trust_type)
      conditions +=
          fmt::format(" AND trust_type = {}", values.text(std::string(common::json::enum_name(*filter.trust_type))));
    if (filter.trust_relationship)
      conditions += fmt::format(" AND trust_relationship = {}",
                                values.text(std::string(common::json::enum_name(*filter.trust_relationship))));
    // Newest grants come first, and key_id settles equal times so that the order is fixed.
    return db.query_list<TrustRow>(
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE {} ORDER BY {}, key_id DESC", kTrustColumns,
                    conditions, db::sql_instant_order(db.dialect(), "trusted_at", " DESC")),
        values, read_trust_row);
  };
  auto rows = co_await lane_->run(std::move(body), db_failure("list_trusted_keys"));
  // The domain is compared exactly, as a member of the stored list; the lists
  // are short, so they are matched here rather than in each dialect's array
  // or JSON functions.
  if (rows && filter.domain)
    std::erase_if(*rows, [&](const TrustRow& row) { return !lists_domain(row, *filter.domain); });
  co_return rows;
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
