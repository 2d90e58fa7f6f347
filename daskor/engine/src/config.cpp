#include "daskor/engine/config.hpp"

#include <fmt/format.h>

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
    return DsnChoice{BackendKind::Postgres, false};
  if (dsn.starts_with("sqlite://") || dsn == "sqlite::memory:")
    return DsnChoice{BackendKind::Sqlite, store::is_sqlite_memory_dsn(dsn)};
  return std::nullopt;
}

std::string unrecognized_dsn_message(std::string_view dsn) {
  return fmt::format(
      "unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or `sqlite::memory:`)",
      dsn);
}

}  // namespace daskor::engine
