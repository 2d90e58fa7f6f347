#include "daskor/store/migrate_to_version.hpp"

#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "daskor/store/migration/migration.hpp"
#include "daskor/store/open_store.hpp"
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

}  // namespace

common::Result<std::string, std::string> migrate_to_version(std::string_view dsn,
                                                            std::optional<std::int32_t> last_version) {
  // The DSN itself is not repeated: it may carry a password. A database in
  // memory would be gone when the call returns.
  auto parsed = StoreDsn::parse(std::string(dsn));
  if (!parsed || parsed->in_memory()) return common::make_unexpected(std::string("unsupported dsn form"));
  const bool postgres = parsed->backend() == BackendKind::Postgres;

  // The backends' own opens, so that the run is the one an engine makes
  // (pragmas, advisory lock, where the history table is found), with the
  // series cut short.
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  common::Result<std::string, std::string> outcome;
  if (postgres) {
    auto opened = runtime->block_on(
        open_postgres_backend(runtime, parsed->text(), series_up_to(migrations_postgres(), last_version)));
    if (opened) {
      outcome = (*opened)->opened_migrations().applied_versions;
      (*opened)->close();
    } else {
      outcome = common::make_unexpected(postgres_open_failure_text(opened.error()));
    }
  } else {
    auto opened = SqliteBackend::open(runtime, parsed->text(), false, series_up_to(migrations_sqlite(), last_version));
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
