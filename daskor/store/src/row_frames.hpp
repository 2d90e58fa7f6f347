// Small pieces that the row readers of both dialects share: the precision at
// which the store writes instants, and the record read of one PostgreSQL row
// with the column it failed on.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/record_sql.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/store/postgres/postgres_row_adapter.hpp"

namespace daskor::store {

// Instants go to both databases in whole milliseconds (SQLite's one writer
// form holds no more), so a row hash computed over an instant before it is
// written matches the row read back, on either backend.
inline common::UtcTime to_stored_millis(const common::UtcTime& t) {
  return common::UtcTime::from_unix_millis(t.unix_millis());
}

// The smallest whole millisecond at or after `t`: compared against instants
// stored in milliseconds, "stored < t" and "stored < ceil_to_millis(t)" agree.
inline common::UtcTime ceil_to_millis(const common::UtcTime& t) {
  const common::UtcTime floor = to_stored_millis(t);
  if (floor == t) return floor;
  return floor.plus(std::chrono::milliseconds(1)).value_or(floor);
}

// The record in a PostgreSQL row, or "decode column {name}: {cause}".
template <common::json::IsRecord T>
common::Result<T, std::string> decode_pg_record(const PgRow& row) {
  PgRowReader reader(row);
  auto record = common::sql::read_row<T>(reader);
  if (!record) {
    const PgError cause = reader.take_error(record.error());
    return common::make_unexpected(fmt::format("decode column {}: {}", record.error().column, cause.message()));
  }
  return std::move(*record);
}

}  // namespace daskor::store
