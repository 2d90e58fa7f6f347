// Which SQL a statement builder writes: SQLite numbers placeholders "?n",
// PostgreSQL "$n"; the two also differ in the schema prefix of tables, in a
// few functions and in how a list of values is bound (one parameter per value
// on SQLite, one text array on PostgreSQL).
//
// A plain enum; safe from any thread.
#pragma once

#include <cstdint>

namespace daskor::store {

enum class SqlDialect : std::uint8_t { sqlite, postgres };

}  // namespace daskor::store
