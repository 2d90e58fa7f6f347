// The migration files embedded at build time (see cmake/embed_migrations.cmake),
// in file-name order.
#pragma once

#include <span>

#include "daskor/store/migration.hpp"

namespace daskor::store::detail {

std::span<const MigrationSource> sqlite_migration_sources();
std::span<const MigrationSource> postgres_migration_sources();

}  // namespace daskor::store::detail
