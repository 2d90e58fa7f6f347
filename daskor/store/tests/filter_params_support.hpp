// Clause values bound on a raw connection, for tests that hold a reference
// statement written in one dialect's own text against what the store's Db
// runs: SQLite binds flags as 0 / 1 and instants as sqlite_bound_text, as
// add_filter_values does for a Db; PostgreSQL binds booleans and timestamptz.
// The SQLite parameters refer to the texts of `values`, which must outlive
// them.
#pragma once

#include <span>
#include <vector>

#include "common/overloaded.hpp"
#include "daskor/store/filters/trace_filters.hpp"
#include "postgres/postgres_connection.hpp"
#include "sqlite/sqlite_connection.hpp"

namespace filter_params {

inline std::vector<daskor::db::SqlParam> sqlite(std::span<const daskor::store::FilterValue> values) {
  using daskor::db::SqlParam;
  std::vector<SqlParam> params;
  for (const daskor::store::FilterValue& value : values)
    params.push_back(std::visit(
        common::Overloaded{
            [](const std::string& text) { return SqlParam(text); },
            [](bool flag) { return SqlParam(flag); },
            [](const common::UtcTime& t) { return SqlParam::owned_text(daskor::store::sqlite_bound_text(t)); },
        },
        value));
  return params;
}

inline std::vector<daskor::db::PgParam> postgres(std::span<const daskor::store::FilterValue> values) {
  using daskor::db::PgParam;
  std::vector<PgParam> params;
  for (const daskor::store::FilterValue& value : values)
    params.push_back(std::visit(common::Overloaded{
                                    [](const std::string& text) { return PgParam::text(text); },
                                    [](bool flag) { return PgParam(flag); },
                                    [](const common::UtcTime& t) { return PgParam::timestamptz(t); },
                                },
                                value));
  return params;
}

}  // namespace filter_params
