#include "daskor/store/migrate_to_version.hpp"

#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "daskor/store/migration/migration.hpp"
#include "daskor/store/postgres/postgres_backend.hpp"
#include "daskor/store/sqlite/sqlite_backend.hpp"

namespace daskor::store {

namespace {

MigrationRunner series_up_to(const MigrationRunner& full, std::optional<std::int32_t> last_version) {
  std::vector<Migration> kept;
  for (const Migration& m : full.migrations())
    if (!last_version || m.version <= *last_version) kept.push_back(m);
  return MigrationRunner(std::move(kept));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

common::Result<std::string, std::string> migrate_to_version(std::string_view dsn,
                                                            std::optional<std::int32_t> last_version) {
  const bool postgres = starts_with(dsn, "postgresql://") || starts_with(dsn, "postgres://");
  const bool sqlite_file = starts_with(dsn, "sqlite://") && !is_sqlite_memory_dsn(dsn);
  // The DSN itself is not repeated: it may carry a password.
  if (!postgres && !sqlite_file) return common::make_unexpected(std::string("unsupported dsn form"));

  // The backends' own opens, so that the run is the one an engine makes
  // (pragmas, advisory lock, where the history table is found), with the
  // series cut short.
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  common::Result<std::string, std::string> outcome;
  if (postgres) {
    auto opened = runtime->block_on(
        open_postgres_backend(runtime, std::string(dsn), series_up_to(migrations_postgres(), last_version)));
    if (opened) {
      outcome = (*opened)->opened_migrations().applied_versions;
      (*opened)->close();
    } else {
      outcome = common::make_unexpected(postgres_open_failure_text(opened.error()));
    }
  } else {
    auto opened = SqliteBackend::open(runtime, dsn, false, series_up_to(migrations_sqlite(), last_version));
    if (opened) {
      outcome = (*opened)->opened_migrations().applied_versions;
    } else {
      outcome = common::make_unexpected(sqlite_open_failure_text(opened.error()));
    }
  }
  runtime->shutdown();
  return outcome;
}

}  // namespace daskor::store
