// Statement text from a record's description (common/record_sql.hpp): its
// column list and its single-row insert, written once for every operation
// that stores a described record.
//
//   db.execute(db::insert_statement<Goal>("vistrel.goals") + " ON CONFLICT DO NOTHING", values);
//
// Ownership: text values only; nothing is held.
// Thread-safety: the column list of a record type is built once (a
// function-local static) and shared; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/record_sql.hpp"
#include "daskor/db/sql_dialect.hpp"

namespace daskor::db {

// "c1, c2" of a record's row.
template <class T>
const std::string& select_list() {
  static const std::string list = fmt::format("{}", fmt::join(common::sql::row_columns<T>(), ", "));
  return list;
}

// "INSERT INTO <table> (c1, c2[, extra...]) VALUES ($1, $2, ...)" of a
// record's row, with `extra` columns bound after it.
template <class T>
std::string insert_statement(std::string_view table, std::initializer_list<std::string_view> extra = {}) {
  std::string columns = select_list<T>();
  for (auto c : extra) columns += fmt::format(", {}", c);
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns,
                     placeholders(common::sql::row_columns<T>().size() + extra.size()));
}

}  // namespace daskor::db
