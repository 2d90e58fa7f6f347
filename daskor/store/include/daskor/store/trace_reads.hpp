// The trace reads under their former name, with what the store's own
// connection-holding code (analytics admission, detection events) still
// takes from here until it runs on the lane. New code includes
// daskor/store/reads/trace_reads.hpp and reads through Store::trace_reads().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "daskor/store/postgres/postgres_connection.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/sqlite/sqlite_connection.hpp"

namespace daskor::store {

// resolve_reader_scope over a connection the caller already holds on its lane.
ScopedRead<ReaderScope> resolve_reader_scope(SqliteConnection& conn, const std::optional<std::string>& caller,
                                             const common::UtcTime& now);
ScopedRead<ReaderScope> resolve_reader_scope(PgConnection& conn, const std::optional<std::string>& caller,
                                             const common::UtcTime& now);

// An instant column of a PostgreSQL row, or "not an instant: {}" naming the
// column (the frame's failure for a NULL or a missing column).
PgResultOr<common::UtcTime> pg_read_time(const PgRow& row, std::string_view column);

}  // namespace daskor::store
