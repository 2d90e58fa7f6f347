#include <stdexcept>

#include "daskor/store/migration.hpp"
#include "embedded_migrations.hpp"

namespace daskor::store {

namespace {

MigrationRunner embedded(std::span<const MigrationSource> sources) {
  auto runner = MigrationRunner::from_sources(sources);
  // The build refuses malformed file names, so this is a defect of the build.
  if (!runner) throw std::logic_error("embedded migrations: " + runner.error().message());
  return std::move(*runner);
}

}  // namespace

MigrationRunner migrations_sqlite() { return embedded(detail::sqlite_migration_sources()); }
MigrationRunner migrations_postgres() { return embedded(detail::postgres_migration_sources()); }

}  // namespace daskor::store
