// The migration files embedded at build time (see cmake/embed_migrations.cmake),
// in file-name order.
#pragma once

#include <cstddef>
#include <span>

namespace daskor::db::detail {

struct EmbeddedFile {
  const char* name;  // without ".sql"
  const unsigned char* bytes;
  std::size_t size;
};

std::span<const EmbeddedFile> sqlite_migration_files();
std::span<const EmbeddedFile> postgres_migration_files();

}  // namespace daskor::db::detail
