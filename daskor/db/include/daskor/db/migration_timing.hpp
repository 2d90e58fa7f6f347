// How long a store's migration run took, and the optional log of it.
//
// When DASKOR_MIGRATION_TIMING_LOG names a file, every successful migration
// run appends one JSON line to it:
//   {"unix_ms":1700000000000,"backend":"sqlite","total_wall_us":5120,"applied_count":2,"applied_versions":"1,3"}
// "{pid}" in the value is replaced by the process id (every occurrence); a
// value without it gets "." and the process id appended, so each process
// writes a file of its own. Nothing about the log can fail an open: an unset
// variable, an unwritable path or a full disk writes nothing.
//
// Thread-safety: write_migration_timing_log may be called from any thread;
// one process-wide mutex keeps lines whole. The rest are pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "daskor/db/migration.hpp"

namespace daskor::db {

struct MigrationTiming {
  std::string backend;                  // "sqlite" or "postgres"
  std::chrono::nanoseconds elapsed{0};  // the runner call, on a monotonic clock
  std::uint64_t applied_count = 0;
  std::string applied_versions;  // "1,3,4"; "" when none was applied
};

// Runs `runner` on `connection`, timed. The runner's error comes back
// unchanged (and no timing then).
common::Result<MigrationTiming, MigrationError> run_migrations_timed(const MigrationRunner& runner,
                                                                     MigrationConnection& connection,
                                                                     std::string_view backend);

// Appends the line for `timing` when the variable is set; reports nothing.
void write_migration_timing_log(const MigrationTiming& timing);

// The parts of the writer, for callers that need them alone.
std::string migration_timing_log_path(std::string_view variable_value, long pid);
std::string migration_timing_line(const MigrationTiming& timing, std::int64_t unix_ms);

}  // namespace daskor::db
