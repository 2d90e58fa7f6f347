#include "daskor/engine/backend_dispatch.hpp"

namespace daskor::engine {

std::string_view name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Postgres: return "postgres";
    case BackendKind::Sqlite: return "sqlite";
  }
  return "unknown";
}

BackendDispatch::BackendDispatch(std::shared_ptr<store::PostgresBackend> postgres) : backend_(std::move(postgres)) {}
BackendDispatch::BackendDispatch(std::shared_ptr<store::SqliteBackend> sqlite) : backend_(std::move(sqlite)) {}

BackendKind BackendDispatch::kind() const noexcept { return static_cast<BackendKind>(backend_.index()); }

std::shared_ptr<store::PostgresBackend> BackendDispatch::postgres() const noexcept {
  if (const auto* held = std::get_if<std::shared_ptr<store::PostgresBackend>>(&backend_)) return *held;
  return nullptr;
}

std::shared_ptr<store::SqliteBackend> BackendDispatch::sqlite() const noexcept {
  if (const auto* held = std::get_if<std::shared_ptr<store::SqliteBackend>>(&backend_)) return *held;
  return nullptr;
}

const store::MigrationTiming& BackendDispatch::opened_migrations() const noexcept {
  return visit([](const auto& backend) -> const store::MigrationTiming& { return backend->opened_migrations(); });
}

void BackendDispatch::close() const {
  visit([](const auto& backend) { backend->close(); });
}

}  // namespace daskor::engine
