#include "daskor/store/migrate_to_version.hpp"

#include <string>

#include "daskor/db/database.hpp"
#include "daskor/store/open_store.hpp"

namespace daskor::store {

common::Result<std::string, MigrateToVersionError> migrate_to_version(std::string_view dsn,
                                                                      std::optional<std::int32_t> last_version) {
  // The DSN itself is not repeated: it may carry a password. A database in
  // memory would be gone when the call returns.
  auto parsed = StoreDsn::parse(std::string(dsn));
  if (!parsed || parsed->in_memory()) return common::make_unexpected(MigrateToVersionError::UnsupportedDsn{});
  const auto dialect = parsed->dialect();
  auto applied = db::migrate_database(parsed->text(), dialect, last_version);
  if (!applied)
    return common::make_unexpected(MigrateToVersionError::OpenFailed{db::open_failure_text(dialect, applied.error())});
  return std::move(*applied);
}

}  // namespace daskor::store
