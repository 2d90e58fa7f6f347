// Brings a database to a chosen version of the embedded migration series, the
// way an engine's open brings it to the newest: the same runner, the same
// history table, the same checksums. For upgrade tests and tools that need a
// database as an older build left it (rows written there, then the rest of the
// series applied by a later open).
//
//   auto applied = migrate_to_version("sqlite:///tmp/x.db", 21);   // "1,3,4,...,21"
//   auto rest = migrate_to_version("postgresql://u@db/x", std::nullopt);
//
// It runs the backends' own opens with the series cut at `last_version`:
// SQLite, a file DSN of the engine's forms (an in-memory database would be
// gone when the call returns, so it is refused), boot pragmas first;
// PostgreSQL, the DSN as the engine takes it, under the migration advisory
// lock, recording into daskor_schema_history wherever an earlier open put it.
// A timing log line is written as for any open. A database already past `last_version` is left as
// it is (nothing is pending); one that the series does not describe is refused
// with the runner's text.
//
// Thread-safety: blocks the calling thread on the database; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/result.hpp"

namespace daskor::store {

// Why a database was not brought to the version. The texts are made when the
// error is, so that a caller outside the library reads them without more of
// it.
struct MigrateToVersionErrorCases {
  // No database form, one in memory, or a SQLite file DSN with a query part.
  struct UnsupportedDsn {
    static constexpr std::string_view kind = "migrate_unsupported_dsn";
    std::string message() const { return "unsupported dsn form"; }
  };
  // The open's failure as the engine reports it ("migrations: ...",
  // "sqlite open: ...", "connect: ...").
  struct OpenFailed {
    static constexpr std::string_view kind = "migrate_open_failed";
    std::string text;
    std::string message() const { return text; }
  };
};

class MigrateToVersionError
    : public MigrateToVersionErrorCases,
      public common::ErrorCases<MigrateToVersionErrorCases::UnsupportedDsn, MigrateToVersionErrorCases::OpenFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const { return common::case_message(*this); }
};

// The versions applied by this call joined with "," ("" when none).
// `last_version` nullopt applies the whole series.
common::Result<std::string, MigrateToVersionError> migrate_to_version(
    std::string_view dsn, std::optional<std::int32_t> last_version);

}  // namespace daskor::store
