#include <stdexcept>
#include <vector>

#include "daskor/db/migration.hpp"
#include "migration/embedded_migrations.hpp"

namespace daskor::db {

namespace {

MigrationRunner embedded(std::span<const detail::EmbeddedFile> files) {
  std::vector<MigrationSource> sources;
  sources.reserve(files.size());
  for (const auto& f : files)
    sources.push_back({f.name, std::string_view(reinterpret_cast<const char*>(f.bytes), f.size)});
  auto runner = MigrationRunner::from_sources(sources);
  // The build refuses malformed file names, so this is a defect of the build.
  if (!runner) throw std::logic_error("embedded migrations: " + runner.error().message());
  return std::move(*runner);
}

}  // namespace

MigrationRunner migrations_sqlite() { return embedded(detail::sqlite_migration_files()); }
MigrationRunner migrations_postgres() { return embedded(detail::postgres_migration_files()); }

}  // namespace daskor::db
