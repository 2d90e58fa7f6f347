// Organizations, memberships and partner records on the store's lane: signed,
// append-only rows written after the caller's admission, their histories,
// and the replication feeds.
//
// A write reads the stored rows its admission judges and inserts in one
// transaction. What keeps two writes of one organization or license from
// interleaving between the read and the insert is the dialect's: SQLite's one
// lane runs the whole body alone; on PostgreSQL, where several engines may
// share the database, the transaction first takes an advisory lock of the
// organization or license (which exists before the id's first row does), so
// the second write reads the first one's row.
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "daskor/store/federation/store_directory.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {
using namespace dirrows;

namespace directory_organizations {

using groups::Organization;
using groups::OrgMembership;
using groups::PartnerRecord;
using groups::SignedPartnerRecord;

void keep_assertion_precision(groups::SignedAssertion& r) {
  keep_stored_precision(r.asserted_at);
  keep_stored_precision(r.valid_until);
  keep_stored_precision(r.withdrawn_at);
}

void keep_partner_precision(PartnerRecord& r) {
  keep_stored_precision(r.issued_at);
  keep_stored_precision(r.expires_at);
  keep_stored_precision(r.asserted_at);
  keep_stored_precision(r.withdrawn_at);
}

// The stored rows of `key` in attestation_id byte order, as the checks read
// them.
std::string_view admission_order(db::SqlDialect dialect) {
  return dialect == db::SqlDialect::postgres ? "attestation_id COLLATE \"C\" ASC" : "attestation_id ASC";
}

// Takes the advisory lock of (`lock_space`, `key`) for the rest of the
// transaction on PostgreSQL; nothing on SQLite, whose lane already runs the
// admission alone.
db::DbResult<void> lock_admission(db::Db& db, std::int32_t lock_space, const std::string& key) {
  if (db.dialect() != db::SqlDialect::postgres) return {};
  db::SqlValues values;
  values.int64(lock_space);
  values.text(key);
  return db.query("SELECT pg_advisory_xact_lock($1::int4, hashtext($2))", values,
                  [](db::DbRow&) -> db::DbResult<bool> { return false; });
}

// What one admission locks, reads and writes.
struct Admission {
  std::int32_t lock_space;      // kOrganizationAdmissionLockSpace or kLicenseAdmissionLockSpace
  std::string_view table;       // the rows the check reads
  std::string_view key_column;  // their business id
  std::string key;
  std::string_view list_operation;  // how a failed read is worded
  std::string insert_sql;
  db::SqlValues values;
  std::string_view record_kind;
};

// Lock, read, check, insert, commit; a stored row of the same attestation_id
// leaves the table as it was.
template <class Stored, class Check>
DirectoryResult<void> admit(db::Db& db, const Admission& a, const Check& check) {
  const std::string operation = fmt::format("insert {}", a.record_kind);
  return in_transaction(db, operation, [&](db::Db& tx) -> DirectoryResult<void> {
    if (auto locked = lock_admission(tx, a.lock_space, a.key); !locked)
      return failure<void>(db_failure(operation, locked.error()));
    // A statement of its own after the lock, so that it sees every row
    // committed before the lock was granted.
    db::SqlValues key;
    key.text(a.key);
    auto stored = tx.query_list<Stored>(fmt::format("SELECT * FROM vistrel.{} WHERE {} = $1 ORDER BY {}", a.table,
                                                    a.key_column, admission_order(tx.dialect())),
                                        key);
    if (!stored) return failure<void>(db_failure(a.list_operation, stored.error()));
    if (auto admitted = check(*stored); !admitted) return failure<void>(std::move(admitted).error());
    return insert_reported(tx.execute(a.insert_sql, a.values), a.record_kind);
  });
}

template <class R>
DirectoryTask<void> admit_org_record(std::shared_ptr<db::DbLane> lane, R record, std::string_view table,
                                     std::string_view record_kind, FederationDirectory::OrgAdmission admit_record) {
  keep_assertion_precision(static_cast<groups::SignedAssertion&>(record));
  if constexpr (std::is_same_v<R, Organization>)
    record.daskor_row_hash = groups::row_hash_organization(record);
  else
    record.daskor_row_hash = groups::row_hash_org_membership(record);
  auto values = bound_row(record);
  if (!values) co_return failure<void>(std::move(values).error());
  Admission admission{kOrganizationAdmissionLockSpace,
                      "federation_org_memberships",
                      "org_id",
                      record.org_id,
                      "list_org_memberships_for",
                      record_insert_sql<R>(table) + " ON CONFLICT (attestation_id) DO NOTHING",
                      std::move(*values),
                      record_kind};
  auto body = [admission = std::move(admission), record = static_cast<const groups::SignedAssertion&>(record),
               admit_record = std::move(admit_record)](db::Db& db) {
    auto check = [&](const std::vector<OrgMembership>& stored) -> DirectoryResult<void> {
      if (!admit_record) return {};
      return admit_record(record, stored);
    };
    return admit<OrgMembership>(db, admission, check);
  };
  co_return co_await lane->run(std::move(body), db_failure(record_kind));
}

db::DbResult<SignedPartnerRecord> read_signed_partner_record(db::DbRow& row) {
  auto record = row.record<PartnerRecord>();
  if (!record) return common::make_unexpected(std::move(record).error());
  SignedPartnerRecord signed_record;
  signed_record.partner_record = std::move(*record);
  auto signatures = row.json("steward_signatures");
  if (!signatures) return common::make_unexpected(std::move(signatures).error());
  auto parsed = common::json::from_text<std::vector<groups::ThresholdSignature>>(*signatures);
  if (!parsed)
    return common::make_unexpected(db::DbError(db::DbError::Decode{
        "steward_signatures", fmt::format("deserialize steward signatures: {}", parsed.error().to_string())}));
  signed_record.steward_signatures = std::move(*parsed);
  auto threshold = row.int64("threshold");
  if (!threshold) return common::make_unexpected(std::move(threshold).error());
  signed_record.threshold = static_cast<std::uint64_t>(*threshold);
  return signed_record;
}

template <class T>
db::DbResult<T> read_record_row(db::DbRow& row) {
  return row.record<T>();
}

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
db::DbResult<std::vector<T>> feed_page(db::Db& db, std::string_view table, const std::optional<common::UtcTime>& since,
                                       std::uint32_t limit, Read read) {
  if (limit == 0) return std::vector<T>();
  db::SqlValues first;
  first.optional_instant(since);
  first.int64(limit);
  auto page = db.query_list<T>(fmt::format("SELECT * FROM vistrel.{} WHERE ($1::timestamptz IS NULL OR asserted_at > "
                                           "$1::timestamptz) ORDER BY asserted_at ASC, attestation_id ASC LIMIT $2",
                                           table),
                               first, read);
  if (!page || page->size() < limit) return page;
  db::SqlValues run;
  run.instant(asserted_at_of(page->back()));
  run.text(attestation_id_of(page->back()));
  auto rest = db.query_list<T>(
      fmt::format("SELECT * FROM vistrel.{} WHERE asserted_at = $1 AND attestation_id > $2 ORDER BY attestation_id ASC",
                  table),
      run, read);
  if (!rest) return common::make_unexpected(std::move(rest).error());
  for (auto& row : *rest) page->push_back(std::move(row));
  return page;
}

// Every row of one business id, in the order admission reads them.
template <class T>
DirectoryTask<std::vector<T>> history(std::shared_ptr<db::DbLane> lane, std::string key, std::string_view table,
                                      std::string_view key_column, std::string_view operation) {
  auto body = [key = std::move(key), operation, table, key_column](db::Db& db) {
    db::SqlValues values;
    values.text(key);
    return statement_reported(db.query_list<T>(fmt::format("SELECT * FROM vistrel.{} WHERE {} = $1 ORDER BY {}", table,
                                                           key_column, admission_order(db.dialect())),
                                               values),
                              operation);
  };
  co_return co_await lane->run(std::move(body), db_failure(operation));
}

template <class T, class Read>
DirectoryTask<std::vector<T>> feed(std::shared_ptr<db::DbLane> lane, std::string_view table,
                                   std::optional<common::UtcTime> since, std::uint32_t limit, Read read,
                                   std::string_view operation) {
  auto body = [table, since, limit, read, operation](db::Db& db) {
    return statement_reported(feed_page<T>(db, table, since, limit, read), operation);
  };
  co_return co_await lane->run(std::move(body), db_failure(operation));
}

}  // namespace directory_organizations

using namespace directory_organizations;

DirectoryTask<void> StoreDirectory::put_organization(Organization organization, OrgAdmission admit) {
  return admit_org_record(lane_, std::move(organization), "federation_organizations", "organization", std::move(admit));
}

DirectoryTask<void> StoreDirectory::put_org_membership(OrgMembership membership, OrgAdmission admit) {
  return admit_org_record(lane_, std::move(membership), "federation_org_memberships", "org_membership",
                          std::move(admit));
}

DirectoryTask<void> StoreDirectory::put_partner_record(SignedPartnerRecord record, PartnerAdmission admit_record) {
  PartnerRecord& partner = record.partner_record;
  auto signatures = common::json::to_text_strict(record.steward_signatures);
  if (!signatures)
    co_return failure<void>(backend_error(fmt::format("serialize steward signatures: {}", signatures.error())));
  keep_partner_precision(partner);
  partner.daskor_row_hash = groups::row_hash_partner_record(partner);
  auto values = bound_row(partner);
  if (!values) co_return failure<void>(std::move(values).error());
  values->json(std::move(*signatures));
  values->int64(static_cast<std::int64_t>(record.threshold));
  static const std::string insert_sql =
      record_insert_sql<PartnerRecord>("federation_partner_records", {"steward_signatures", "threshold"}) +
      " ON CONFLICT (attestation_id) DO NOTHING";
  Admission admission{kLicenseAdmissionLockSpace,
                      "federation_partner_records",
                      "license_id",
                      partner.license_id,
                      "list_partner_records_for",
                      insert_sql,
                      std::move(*values),
                      "partner_record"};
  auto body = [admission = std::move(admission), partner, admit_record = std::move(admit_record)](db::Db& db) {
    auto check = [&](const std::vector<PartnerRecord>& stored) -> DirectoryResult<void> {
      if (!admit_record) return {};
      return admit_record(partner, stored);
    };
    return admit<PartnerRecord>(db, admission, check);
  };
  co_return co_await lane_->run(std::move(body), db_failure("partner_record"));
}

DirectoryTask<std::vector<Organization>> StoreDirectory::list_organizations_for(std::string org_id) {
  return history<Organization>(lane_, std::move(org_id), "federation_organizations", "org_id",
                               "list_organizations_for");
}

DirectoryTask<std::vector<OrgMembership>> StoreDirectory::list_org_memberships_for(std::string org_id) {
  return history<OrgMembership>(lane_, std::move(org_id), "federation_org_memberships", "org_id",
                                "list_org_memberships_for");
}

DirectoryTask<std::vector<PartnerRecord>> StoreDirectory::list_partner_records_for(std::string license_id) {
  return history<PartnerRecord>(lane_, std::move(license_id), "federation_partner_records", "license_id",
                                "list_partner_records_for");
}

DirectoryTask<std::vector<Organization>> StoreDirectory::list_organizations_since(Since since, std::uint32_t limit) {
  return feed<Organization>(lane_, "federation_organizations", since, limit, read_record_row<Organization>,
                            "list_organizations_since");
}

DirectoryTask<std::vector<OrgMembership>> StoreDirectory::list_org_memberships_since(Since since, std::uint32_t limit) {
  return feed<OrgMembership>(lane_, "federation_org_memberships", since, limit, read_record_row<OrgMembership>,
                             "list_org_memberships_since");
}

DirectoryTask<std::vector<PartnerRecord>> StoreDirectory::list_partner_records_since(Since since, std::uint32_t limit) {
  return feed<PartnerRecord>(lane_, "federation_partner_records", since, limit, read_record_row<PartnerRecord>,
                             "list_partner_records_since");
}

DirectoryTask<std::vector<SignedPartnerRecord>> StoreDirectory::list_signed_partner_records_since(Since since,
                                                                                                  std::uint32_t limit) {
  return feed<SignedPartnerRecord>(lane_, "federation_partner_records", since, limit, read_signed_partner_record,
                                   "list_signed_partner_records_since");
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
