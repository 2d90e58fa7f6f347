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

namespace daskor::store {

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

// "$first, $first+1, ..." for `count` values.
std::string placeholders(std::size_t count, std::size_t first = 1);

}  // namespace daskor::store
