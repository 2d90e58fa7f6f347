#include "daskor/engine/config.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "daskor/store/postgres/postgres_connection.hpp"

namespace daskor::engine {

std::string config_fingerprint(const EngineConfig& config) {
  std::string out;
  out.reserve(config.dsn.size() + config.signing_key_id.size() + 32);
  out += "dsn=";
  out += config.dsn;
  out += '\0';
  out += "sk=";
  out += config.signing_key_id;
  out += '\0';
  out += "lk=";
  out += config.local_key_id.value_or("");
  out += '\0';
  out += "lpk=";
  out += config.local_pqc_key_id.value_or("");
  return out;
}

std::optional<DsnChoice> classify_dsn(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://"))
    return DsnChoice{store::BackendKind::Postgres, false};
  if (dsn.starts_with("sqlite://") || dsn == "sqlite::memory:")
    return DsnChoice{store::BackendKind::Sqlite, store::is_sqlite_memory_dsn(dsn)};
  return std::nullopt;
}

std::string unrecognized_dsn_message(std::string_view dsn) {
  return fmt::format(
      "unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or `sqlite::memory:`)",
      common::clipped_echo(store::redacted_postgres_dsn(dsn)));
}

bool sqlite_dsn_has_query(std::string_view dsn, const DsnChoice& choice) {
  return choice.backend == store::BackendKind::Sqlite && !choice.sqlite_in_memory &&
         store::sqlite_path_from_dsn(dsn).find('?') != std::string_view::npos;
}

std::string sqlite_dsn_query_message(std::string_view dsn) {
  return fmt::format(
      "sqlite dsn {} has a query part: its options are not supported; name the database file alone "
      "(`sqlite:///path/to/file.db`)",
      common::debug_quoted(dsn));
}

}  // namespace daskor::engine
