// Which SQL a statement builder writes, and the bits of text in which the
// two dialects differ. SQLite numbers placeholders "?n", PostgreSQL "$n";
// the two also differ in the schema prefix of tables, in a few functions and
// in how a list of values is bound (one parameter per value on SQLite, one
// text array on PostgreSQL).
//
// Statements are written once in the portable text (PostgreSQL's);
// sqlite_statement_text() gives SQLite's form of one, and the functions here
// give the few clauses whose text differs by more than that.
//
// A plain enum and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace daskor::db {

enum class SqlDialect : std::uint8_t { sqlite, postgres };

// A portable statement as SQLite runs it: "$n" placeholders become "?n",
// "vistrel." table qualifiers go, other schemas' qualifiers become a prefix
// ("vistrel_derived.x" is "vistrel_derived_x"), "::type" casts go. Quoted
// text and identifiers are left as they are.
std::string sqlite_statement_text(std::string_view portable_sql);

// An instant-valued expression in a form that compares as the instant it
// names: SQLite's julianday() of the stored text (any offset or fraction),
// PostgreSQL's timestamptz as it is.
std::string sql_instant(SqlDialect dialect, std::string_view expression);

// How two instants kept to the microsecond compare: "a <op> b" with `op` one
// of "<", "<=", ">", ">=". PostgreSQL compares its timestamptz values.
// SQLite's julianday() reads every time text but only to the (nearest)
// millisecond, so within one millisecond the fixed-width texts of
// SqlValues::Instant decide (their text order is time order; the frame's
// millisecond form counts as its microsecond form); a text julianday() cannot
// read makes the test NULL, as sql_instant() does. The julianday() terms stay in the form
// an index over julianday(column) serves.
std::string sql_instant_compare(SqlDialect dialect, std::string_view a, std::string_view op, std::string_view b);

// An ORDER BY term for an instant column kept to the microsecond (ascending;
// `direction` is "" or " DESC").
std::string sql_instant_order(SqlDialect dialect, std::string_view column, std::string_view direction = "");

// The one text form in which a time bound with SqlValues::time() is kept on
// SQLite: "YYYY-MM-DDTHH:MM:SS.sssZ" (always three fraction digits, so that
// text order is time order for the years 0..9999). For what compares with
// such a column's text on SQLite's side alone (a bound, a key).
std::string sqlite_timestamp_text(const common::UtcTime& t);

// "$first, $first+1, ..." for `count` values.
std::string placeholders(std::size_t count, std::size_t first = 1);

}  // namespace daskor::db
