// Schema migrations and the runner that applies them.
//
// A migration is a numbered SQL text, named "V" + three digits + "__" + lower-
// case words joined by "_" ("V016__vistrel_incident_records"). The runner keeps
// one row per applied migration in a history table it creates itself, refuses
// a database whose applied migrations differ from (or are unknown to) the
// series it was given, and applies every pending migration in ascending
// version order, each in a transaction of its own together with its history
// row.
//
//   auto runner = daskor::db::migrations_sqlite();      // embedded series
//   daskor::db::SqliteMigrationConnection conn(sqlite);  // or a libpq one
//   auto report = runner.run(conn);                         // applied, in order
//
// The runner speaks to the database only through MigrationConnection, so each
// backend supplies a small adapter (SQLite: sqlite_connection.hpp).
//
// Ownership: Migration, MigrationRunner and the reports are plain values.
// Thread-safety: a runner is immutable while it runs and may be shared; the
// connection it runs on belongs to one thread (or lane) for the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"

namespace daskor::db {

// One migration of the series, parsed from its name and text.
struct Migration {
  std::int32_t version = 0;  // the three digits of the name, leading zeros dropped
  std::string bare_name;     // the part after "__"
  std::string sql;           // run as one batch of statements
  std::uint64_t checksum = 0;

  // "V16__vistrel_incident_records": how messages show a migration.
  std::string display() const;
};

// A migration as it is stored: its full name and its exact bytes.
struct MigrationSource {
  std::string_view name;  // "V016__vistrel_incident_records", without ".sql"
  std::string_view sql;
};

// SipHash-1-3 with both key words 0 over the bare name, one byte 0xFF, the
// version as 4 bytes little-endian, the SQL text and one byte 0xFF. Every byte
// of the text counts, comments included.
std::uint64_t migration_checksum(std::string_view bare_name, std::int32_t version, std::string_view sql);

// One row of the history table.
struct HistoryRow {
  std::int32_t version = 0;
  std::string name;        // the bare name
  std::string applied_on;  // RFC 3339, UTC
  std::string checksum;    // unsigned decimal text

  std::string display() const;  // "V74__name", like Migration::display
};

// What a database reported when a statement failed.
struct DatabaseFailure {
  std::string message;                  // the database's own message
  std::optional<std::string> sqlstate;  // PostgreSQL's five-character code, when it sent one
};

struct MigrationErrorCases {
  struct InvalidName {
    static constexpr std::string_view kind = "migration_invalid_name";
    std::string name;
    std::string message() const;
  };
  struct InvalidHistoryTable {
    static constexpr std::string_view kind = "migration_invalid_history_table";
    std::string name;
    std::string message() const;
  };
  struct Repeated {
    static constexpr std::string_view kind = "migration_repeated";
    std::string migration;  // as displayed
    std::string message() const;
  };
  struct MissingFromFilesystem {
    static constexpr std::string_view kind = "migration_missing";
    std::string migration;
    std::string message() const;
  };
  // The database holds a migration newer than every one of this series: a
  // later release migrated it, and this one cannot open it.
  struct AppliedByNewerRelease {
    static constexpr std::string_view kind = "migration_newer_release";
    std::string applied;  // the history row, as displayed
    std::string newest;   // the newest migration of this series, as displayed ("none")
    std::string message() const;
  };
  struct Divergent {
    static constexpr std::string_view kind = "migration_divergent";
    std::string applied;   // the history row, as displayed
    std::string embedded;  // the migration of the same version
    std::string message() const;
  };
  // A statement of the run failed: `step` says which one.
  struct Connection {
    static constexpr std::string_view kind = "migration_connection";
    std::string step;  // "error applying migration V16__x", "error asserting migrations table" ...
    DatabaseFailure failure;
    std::string message() const;  // "`step`, `database message`"
  };
};

// Why a run (or the parse of a series) stopped.
class MigrationError
    : public MigrationErrorCases,
      public common::ErrorCases<MigrationErrorCases::InvalidName, MigrationErrorCases::InvalidHistoryTable,
                                MigrationErrorCases::Repeated, MigrationErrorCases::MissingFromFilesystem,
                                MigrationErrorCases::AppliedByNewerRelease, MigrationErrorCases::Divergent,
                                MigrationErrorCases::Connection> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The SQLSTATE of the failing statement, when the database sent one.
  std::optional<std::string> sqlstate() const;
};

// Parses "V" + three digits + "__" + lower-case words (a-z, 0-9) joined by
// single "_", and computes the checksum of `sql`.
common::Result<Migration, MigrationError> parse_migration(std::string_view name, std::string_view sql);

// The statements a run needs, in the database's own terms. Every call either
// succeeds or reports the database's failure; none throws for a database
// failure. Implementations are not shared across threads during a run.
class MigrationConnection {
 public:
  virtual ~MigrationConnection() = default;

  // Runs a text of one or more statements without parameters.
  virtual common::Result<void, DatabaseFailure> execute_batch(std::string_view sql) = 0;
  // Every row of `table` ordered by version ascending. `table` is a plain
  // identifier that the runner has checked.
  virtual common::Result<std::vector<HistoryRow>, DatabaseFailure> read_history(std::string_view table) = 0;
  // One transaction. commit() leaves no transaction open even when it fails
  // (it rolls back then); rollback()'s outcome is only advisory.
  virtual common::Result<void, DatabaseFailure> begin() = 0;
  virtual common::Result<void, DatabaseFailure> commit() = 0;
  virtual common::Result<void, DatabaseFailure> rollback() = 0;
  // One plain INSERT of version, name, applied_on and checksum, with the
  // values bound as parameters.
  virtual common::Result<void, DatabaseFailure> insert_history(std::string_view table, const HistoryRow& row) = 0;
};

// The migrations a run applied, in the order applied.
struct MigrationReport {
  std::vector<Migration> applied;

  // The applied versions in decimal joined with "," ("" when none).
  std::string applied_versions() const;
};

// The history table name used unless set_history_table says otherwise, on
// every dialect.
inline constexpr std::string_view kDefaultHistoryTable = "daskor_schema_history";

class MigrationRunner {
 public:
  // A series already parsed; the order does not matter.
  explicit MigrationRunner(std::vector<Migration> migrations);
  // Parses every source (parse_migration) and keeps them.
  static common::Result<MigrationRunner, MigrationError> from_sources(std::span<const MigrationSource> sources);

  // The table that records applied migrations: a plain identifier (a letter
  // or "_", then letters, digits or "_"), since it is written into statements.
  common::Result<void, MigrationError> set_history_table(std::string_view table);
  const std::string& history_table() const noexcept { return history_table_; }

  const std::vector<Migration>& migrations() const noexcept { return migrations_; }

  // Creates the history table if missing, checks the applied rows against the
  // series and applies what is pending, one transaction per migration. Blocks
  // the calling thread. On failure the migrations applied before the failing
  // one stay applied and recorded; the next run resumes there.
  common::Result<MigrationReport, MigrationError> run(MigrationConnection& connection) const;

  // The text of the step that reads the history, as the dialect's errors name
  // it: SQLite "error getting applied migrations" (the default), PostgreSQL
  // "error getting current schema version".
  void set_history_read_step(std::string step) { history_read_step_ = std::move(step); }

 private:
  std::vector<Migration> migrations_;
  std::string history_table_{kDefaultHistoryTable};
  std::string history_read_step_ = "error getting applied migrations";
};

// The series compiled into the library from daskor/migrations/{sqlite,
// postgres}/vistrel/, each as a runner with the default settings (history
// table daskor_schema_history). Parses the embedded texts on every call.
VISTREL_EXPORT MigrationRunner migrations_sqlite();
MigrationRunner migrations_postgres();

}  // namespace daskor::db
