// Organizations, memberships and partner records over PostgreSQL: the
// admission checks the SQLite directory runs (daskor/rules), with the read of
// the rows a check depends on and the insert in one transaction. The
// transaction first takes an advisory lock of its business id (the
// organization or the license), which exists even before the id's first row
// does: two engines admitting records of one organization or license take
// turns, and the second reads the first one's row.
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/task.hpp"
#include "daskor/rules/operational_admission.hpp"
#include "daskor/store/federation/postgres_directory.hpp"
#include "postgres_directory_internal.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {
using namespace postgres_internal;

namespace {

using groups::Organization;
using groups::OrgMembership;
using groups::PartnerRecord;
using groups::SignedPartnerRecord;

// The calls into postgres_internal have to stay qualified: an unqualified name would find the
// overloads of this unnamed namespace first, stop there and never reach the ones for a bare or
// optional UtcTime.
void keep_stored_precision(groups::SignedAssertion& r) {
  postgres_internal::keep_stored_precision(r.asserted_at);
  postgres_internal::keep_stored_precision(r.valid_until);
  postgres_internal::keep_stored_precision(r.withdrawn_at);
}

// Every instant of the record has to be listed. One left out would enter the row hash uncut, so
// 12:00:00.123456 here would hash differently from the 12:00:00.123 that SQLite keeps.
void keep_stored_precision(PartnerRecord& r) {
  postgres_internal::keep_stored_precision(r.issued_at);
  postgres_internal::keep_stored_precision(r.expires_at);
  postgres_internal::keep_stored_precision(r.asserted_at);
  postgres_internal::keep_stored_precision(r.withdrawn_at);
}

// The checks an organization, a membership and a partner record share, on
// the record alone.
DirectoryResult<void> check_signed_envelope(const common::UtcTime& asserted_at, const common::json::Value& envelope,
                                            const common::UtcTime& now) {
  // Sees the caller's instant before it is cut to milliseconds. The first refusal is returned, so
  // a record that fails both checks reports only its date.
  if (auto ok = rules::check_not_future_dated(asserted_at, now); !ok) return failure<void>(std::move(ok).error());
  if (auto ok = rules::reject_payment_processor_ids(envelope); !ok) return failure<void>(std::move(ok).error());
  return {};
}

// The row reader that admit hands to query_mapped, which stops at the first row that does not
// decode. One unreadable stored row therefore refuses the admission, and a check never judges a
// partial history.
template <class T>
DirectoryResult<T> read_stored(const PgRow& row) {
  auto record = read_pg_row<T>(row);
  if (!record) return failure<T>(pg_failure("decode row", record.error()));
  return std::move(*record);
}

// What one admission locks, reads and writes.
struct Admission {
  std::int32_t lock_space;      // kOrganizationAdmissionLockSpace or kLicenseAdmissionLockSpace
  std::string_view table;       // the rows the check reads
  // Spliced into the statement text together with table, so both have to be fixed identifiers from
  // this code; key travels as a parameter.
  std::string_view key_column;  // their business id
  std::string key;
  std::string_view list_operation;  // how a failed read is worded
  // Its placeholders are filled from binder by position, so the columns it names and the values
  // bound have to agree in number and order.
  std::string insert_sql;
  PgRowBinder binder;
  std::string_view record_kind;
};

// Lock, read, check, insert, commit; a stored row of the same attestation_id
// leaves the table as it was.
template <class Stored, class Check>
DirectoryResult<void> admit(PgConnection& c, const Admission& a, const Check& check) {
  const std::string operation = fmt::format("insert {}", a.record_kind);
  auto tx = begun(c, operation);
  if (!tx) return failure<void>(std::move(tx).error());
  // The two-integer form keeps organizations and licenses apart, so equal ids of the two kinds do
  // not block each other. hashtext cuts the id to 32 bits, and two ids that collide merely wait
  // for one another. The lock ends with the transaction, which is why nothing here unlocks it.
  if (auto locked =
          c.query("SELECT pg_advisory_xact_lock($1, hashtext($2))", {PgParam(a.lock_space), PgParam::text(a.key)});
      !locked)
    return failure<void>(pg_failure(operation, locked.error()));
  // A statement of its own after the lock, so that it sees every row
  // committed before the lock was granted.
  auto stored = query_mapped<Stored>(
      c, a.list_operation,
      fmt::format("SELECT * FROM vistrel.{} WHERE {} = $1 ORDER BY attestation_id COLLATE \"C\" ASC", a.table,
                  a.key_column),
      {PgParam(a.key)}, read_stored<Stored>);
  if (!stored) return failure<void>(std::move(stored).error());
  if (auto admitted = check(*stored); !admitted) return failure<void>(std::move(admitted).error());
  // `inserted` drops the row count: 1 for a new row and 0 for an attestation_id already stored
  // both count as success, so a repeated record that check admits succeeds without a second row.
  if (auto written = inserted(c.execute(a.insert_sql, a.binder.params()), a.record_kind); !written) return written;
  return committed(*tx, operation);
}

// Everything that needs no stored row, including the hash and the binding, is done before a
// connection is leased, so a record refused there never takes one from the pool.
template <class R>
DirectoryTask<void> admit_org_record(std::shared_ptr<PostgresBackend> backend, R record, std::string_view table,
                                     std::string_view record_kind,
                                     std::vector<verification::ThresholdMember> key_directory,
                                     std::vector<std::string> root_stewards) {
  // One reading of the clock serves the future-date check and the authority check, so both judge
  // the record at the same instant.
  const auto now = common::utc_now();
  if (auto ok = check_signed_envelope(record.asserted_at, record.signed_envelope, now); !ok) co_return ok;
  keep_stored_precision(static_cast<groups::SignedAssertion&>(record));
  if constexpr (std::is_same_v<R, Organization>)
    record.daskor_row_hash = groups::row_hash_organization(record);
  else
    record.daskor_row_hash = groups::row_hash_org_membership(record);
  auto binder = bound_row(record);
  if (!binder) co_return failure<void>(std::move(binder).error());
  // The rows read are memberships even when R is Organization, since check_org_admin decides from
  // them; `table` only names where the record goes. Both kinds lock the same space and org_id, so
  // an organization and a membership of it also take turns.
  Admission admission{kOrganizationAdmissionLockSpace,
                      "federation_org_memberships",
                      "org_id",
                      record.org_id,
                      "list_org_memberships_for",
                      insert_statement<R>(table) + " ON CONFLICT (attestation_id) DO NOTHING",
                      std::move(*binder),
                      record_kind};
  // The closure owns what it uses, because it runs later on the pool's lane. Of the record only
  // the SignedAssertion part is copied for the check; the full row already sits in
  // admission.binder.
  auto body = [admission = std::move(admission), record = static_cast<const groups::SignedAssertion&>(record),
               org_id = record.org_id, key_directory = std::move(key_directory),
               root_stewards = std::move(root_stewards), now](PgConnection& c) {
    auto check = [&](const std::vector<OrgMembership>& stored) {
      return rules::check_org_admin(record, org_id, stored, key_directory, root_stewards, now);
    };
    return admit<OrgMembership>(c, admission, check);
  };
  co_return co_await on_connection<void>(std::move(backend), record_kind, std::move(body));
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_organization(Organization organization,
                                                        std::vector<ThresholdMember> key_directory,
                                                        std::vector<std::string> root_stewards) {
  return admit_org_record(backend_, std::move(organization), "federation_organizations", "organization",
                          std::move(key_directory), std::move(root_stewards));
}

DirectoryTask<void> PostgresDirectory::put_org_membership(OrgMembership membership,
                                                          std::vector<ThresholdMember> key_directory,
                                                          std::vector<std::string> root_stewards) {
  return admit_org_record(backend_, std::move(membership), "federation_org_memberships", "org_membership",
                          std::move(key_directory), std::move(root_stewards));
}

DirectoryTask<void> PostgresDirectory::put_partner_record(SignedPartnerRecord record,
                                                          std::vector<ThresholdMember> steward_roster) {
  PartnerRecord& partner = record.partner_record;
  if (auto ok = check_signed_envelope(partner.asserted_at, partner.signed_envelope, common::utc_now()); !ok)
    co_return ok;
  // Runs on the record as received, before its instants are cut and its hash is set.
  if (auto ok = rules::check_partner_record_quorum(record, steward_roster); !ok)
    co_return failure<void>(std::move(ok).error());
  auto signatures = common::json::to_text_strict(record.steward_signatures);
  if (!signatures)
    co_return failure<void>(backend_error(fmt::format("serialize steward signatures: {}", signatures.error())));
  // The quorum check admits no threshold above the roster's founders.
  if (record.threshold > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    co_return failure<void>(invalid_argument(fmt::format("threshold {} out of range", record.threshold)));
  keep_stored_precision(partner);
  partner.daskor_row_hash = groups::row_hash_partner_record(partner);
  auto binder = bound_row(partner);
  if (!binder) co_return failure<void>(std::move(binder).error());
  // These two values follow the record's own columns and have to be appended in the order in which
  // insert_sql adds them: steward_signatures, then threshold.
  binder->append(PgParam::jsonb(*signatures));
  binder->append(PgParam(static_cast<std::int32_t>(record.threshold)));
  // Built on the first call and reused. The column list and the placeholder count come from the
  // same vector, so the two extra columns bring their two placeholders with them.
  static const std::string insert_sql = [] {
    auto columns = row_columns<PartnerRecord>();
    columns.push_back("steward_signatures");
    columns.push_back("threshold");
    return fmt::format(
        "INSERT INTO vistrel.federation_partner_records ({}) VALUES ({}) ON CONFLICT (attestation_id) "
        "DO NOTHING",
        column_list(columns), postgres_placeholders(columns.size()));
  }();
  Admission admission{kLicenseAdmissionLockSpace,
                      "federation_partner_records",
                      "license_id",
                      partner.license_id,
                      "list_partner_records_for",
                      insert_sql,
                      std::move(*binder),
                      "partner_record"};
  // partner is a reference into record, but the capture copies the object behind it, so the
  // closure does not lean on this frame's record.
  auto body = [admission = std::move(admission), partner](PgConnection& c) {
    auto check = [&](const std::vector<PartnerRecord>& stored) -> DirectoryResult<void> {
      if (auto ok = rules::check_partner_record_revision(partner, stored); !ok)
        return failure<void>(std::move(ok).error());
      return {};
    };
    return admit<PartnerRecord>(c, admission, check);
  };
  co_return co_await on_connection<void>(backend_, "partner_record", std::move(body));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
