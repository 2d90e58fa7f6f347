// The keyset-paged listings of the directory (keys, attestations,
// revocations): the caller's admission on the lane, the page limit, the cursor's position as a
// condition and the page's statement, written once for both dialects.
// Internal to the store library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/task.hpp"
#include "common/uuid.hpp"
#include "daskor/db/db.hpp"
#include "daskor/read/paging.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "store_directory_rows.hpp"

namespace daskor::store::federation::dirrows {

inline ScopedReadError listing_refusal(ReadErrorCases::InvalidArgument refusal) {
  return ScopedReadError(std::move(refusal));
}
inline ScopedReadError listing_refusal(ReadErrorCases::InvalidCursor refusal) {
  return ScopedReadError(std::move(refusal));
}

// "pool: ..." without a connection, "decode <Record>: ..." for a row that
// does not map, "<read>: ..." for the statement.
inline ScopedReadError listing_failure(std::string_view read, std::string_view record, const db::DbError& e) {
  if (e.is<db::DbError::Unavailable>())
    return ScopedReadError(ReadErrorCases::Backend{fmt::format("pool: {}", e.message())});
  if (e.is<db::DbError::Decode>())
    return ScopedReadError(ReadErrorCases::Backend{fmt::format("decode {}: {}", record, e.message())});
  return ScopedReadError(ReadErrorCases::Backend{fmt::format("{}: {}", read, e.message())});
}

// What one listing reads: the names its statement and its failures use.
struct ListingShape {
  std::string_view read;    // "list_attestations"
  std::string_view record;  // "Attestation"
  std::string_view table;
  std::string_view time_column;
  std::string_view id_column;
};

inline constexpr ListingShape kAttestationListing{"list_attestations", "Attestation", kAttestationsTable, "asserted_at",
                                                  "attestation_id"};
inline constexpr ListingShape kAttestationsForListing{"list_attestations_for", "Attestation", kAttestationsTable,
                                                      "asserted_at", "attestation_id"};
inline constexpr ListingShape kRevocationListing{"list_revocations", "Revocation", kRevocationsTable, "revoked_at",
                                                 "revocation_id"};
inline constexpr ListingShape kKeyListing{"list_federation_keys", "KeyRecord", kKeysTable, "valid_from", "key_id"};

// The rows after the cursor's position in (time, id) descending order. The
// directory stores these times to the microsecond: a finer cursor time lies
// between two stored instants, so every row up to the microsecond below it
// follows it, whatever its id. Stored and bound times share one fixed-width
// text on SQLite, so the row-value test is exact there as on PostgreSQL.
template <class Cursor>
ScopedRead<void> keyset_condition(std::vector<std::string>& conditions, db::SqlValues& values, db::SqlDialect dialect,
                                  const std::optional<Cursor>& cursor, const ListingShape& shape) {
  if (!cursor) return {};
  if (auto v =
          cursor->check_version(dialect == db::SqlDialect::sqlite ? read::Backend::sqlite : read::Backend::postgres);
      !v)
    return common::make_unexpected(listing_refusal(ReadErrorCases::InvalidCursor{v.error().message()}));
  std::string last_id = cursor->last_id;
  if constexpr (Cursor::kUuidId) {
    // Identifiers are UUIDs in their lower-case text: that text's order is
    // PostgreSQL's uuid order, and another spelling would fall elsewhere.
    auto id = common::parse_uuid(cursor->last_id);
    if (!id)
      return common::make_unexpected(listing_refusal(ReadErrorCases::InvalidCursor{
          fmt::format("{} {} {} is not a UUID: {}", Cursor::kName, shape.id_column, cursor->last_id, id.error())}));
    last_id = common::to_string(*id);
  }
  if (cursor->last_at.subsec_nanos() % 1'000 != 0) {
    conditions.push_back(fmt::format("{} <= {}", shape.time_column, values.instant(cursor->last_at)));
  } else {
    const std::string at = values.instant(cursor->last_at);
    conditions.push_back(
        fmt::format("({}, {}) < ({}, {})", shape.time_column, shape.id_column, at, values.text(std::move(last_id))));
  }
  return {};
}

// The page's rows, newest first, after the conditions built so far.
template <class Item>
ScopedRead<std::vector<Item>> listing_rows(db::Db& db, const ListingShape& shape,
                                           const std::vector<std::string>& conditions, db::SqlValues& values,
                                           std::size_t limit) {
  const std::string where =
      conditions.empty() ? std::string() : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  const std::string lim = values.int64(static_cast<std::int64_t>(limit));
  auto rows = db.query_list<Item>(
      fmt::format("SELECT {} FROM vistrel.{} {} ORDER BY {} DESC, {} DESC LIMIT {}", db::select_list<Item>(),
                  shape.table, where, shape.time_column, shape.id_column, lim),
      values);
  if (!rows) return common::make_unexpected(listing_failure(shape.read, shape.record, rows.error()));
  return std::move(*rows);
}

// Admission, then the limit, then the listing's own statement, in one body
// on the lane: read(db, admitted, rows) with what admit(db) gave.
template <class Page, class Admit, class Read>
common::Task<ScopedRead<Page>> admitted_listing(std::shared_ptr<db::DbLane> lane, const ListingShape& shape,
                                                Admit admit_caller, std::int64_t limit, Read read) {
  auto body = [admit_caller = std::move(admit_caller), limit, read = std::move(read)](db::Db& db) -> ScopedRead<Page> {
    auto admitted = admit_caller(db);
    if (!admitted) return common::make_unexpected(std::move(admitted).error());
    auto rows = read::check_page_limit(limit);
    if (!rows) return common::make_unexpected(listing_refusal(ReadErrorCases::InvalidArgument{rows.error().message()}));
    return read(db, *admitted, *rows);
  };
  auto unavailable = [&shape](const db::DbError& e) { return listing_failure(shape.read, shape.record, e); };
  co_return co_await lane->run(std::move(body), unavailable);
}

// A listing narrowed to the scope the admission gives its caller.
template <class Page, class Read>
common::Task<ScopedRead<Page>> scoped_listing(std::shared_ptr<db::DbLane> lane, const ListingShape& shape,
                                              ReaderAdmission admission, std::int64_t limit, Read read) {
  auto scope = [admission = std::move(admission)](db::Db& db) { return admit(db, admission); };
  return admitted_listing<Page>(std::move(lane), shape, std::move(scope), limit, std::move(read));
}

// A listing every caller sees whole, once the directory has read what it
// holds about the caller (a look-up that fails refuses the caller as a
// scoped listing would).
template <class Page, class Read>
common::Task<ScopedRead<Page>> unscoped_listing(std::shared_ptr<db::DbLane> lane, const ListingShape& shape,
                                                std::optional<std::string> caller, std::int64_t limit, Read read) {
  auto facts = [caller = std::move(caller)](db::Db& db) { return fetch_reader_facts(db, caller); };
  auto whole = [read = std::move(read)](db::Db& db, const ReaderFacts&, std::size_t n) { return read(db, n); };
  return admitted_listing<Page>(std::move(lane), shape, std::move(facts), limit, std::move(whole));
}

}  // namespace daskor::store::federation::dirrows
