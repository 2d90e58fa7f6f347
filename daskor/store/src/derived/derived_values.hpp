// How the derived tables take their values on each dialect, beyond what
// SqlValues does: SQLite keeps their instants as RFC 3339 text with "+00:00"
// and as many fraction digits as they need (0, 3, 6 or 9), so that a stored
// instant reads back to the nanosecond and compares as text against the
// bounds of a read; PostgreSQL takes a timestamptz.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/sql_row.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"

namespace daskor::store {

// Adds `t` to `values` in the dialect's stored form; its placeholder.
inline std::string derived_instant(db::SqlValues& values, db::SqlDialect dialect, const common::UtcTime& t) {
  if (dialect == db::SqlDialect::sqlite) return values.text(common::format_rfc3339(t, common::ZoneSuffix::PlusZero));
  return values.time(t);
}

// A record's row bound into SqlValues with its instants as derived_instant
// binds them (common::sql::bind_row(record, binder)).
class DerivedRowValues final : public common::sql::RowBinder {
 public:
  DerivedRowValues(db::SqlDialect dialect, db::SqlValues& values) : dialect_(dialect), values_(values) {}

  common::sql::RowResult<void> bind_null(std::string_view column) override { return values_.bind_null(column); }
  common::sql::RowResult<void> bind_int64(std::string_view column, std::int64_t value) override {
    return values_.bind_int64(column, value);
  }
  common::sql::RowResult<void> bind_double(std::string_view column, double value) override {
    return values_.bind_double(column, value);
  }
  common::sql::RowResult<void> bind_text(std::string_view column, std::string_view value) override {
    return values_.bind_text(column, value);
  }
  common::sql::RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> value) override {
    return values_.bind_blob(column, value);
  }
  common::sql::RowResult<void> bind_bool(std::string_view column, bool value) override {
    return values_.bind_bool(column, value);
  }
  common::sql::RowResult<void> bind_time(std::string_view, const common::UtcTime& value) override {
    derived_instant(values_, dialect_, value);
    return {};
  }
  common::sql::RowResult<void> bind_json(std::string_view column, std::string_view json_text) override {
    return values_.bind_json(column, json_text);
  }
  common::sql::RowResult<void> bind_text_list(std::string_view column, std::span<const std::string> items) override {
    return values_.bind_text_list(column, items);
  }

 private:
  db::SqlDialect dialect_;
  db::SqlValues& values_;
};

}  // namespace daskor::store
