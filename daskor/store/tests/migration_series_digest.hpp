// The identity of a migration series, as the test templates name their
// migrated copies by it: a changed, added or removed migration gives a new
// name, so a stale template is never taken for the current one.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "daskor/db/migration.hpp"

namespace migration_test {

// FNV-1a over every version and checksum.
inline std::uint64_t series_digest(const daskor::db::MigrationRunner& runner) {
  std::uint64_t digest = 1469598103934665603ull;
  for (const auto& m : runner.migrations()) {
    for (const char ch : fmt::format("{}:{};", m.version, m.checksum)) {
      digest ^= static_cast<unsigned char>(ch);
      digest *= 1099511628211ull;
    }
  }
  return digest;
}

}  // namespace migration_test
