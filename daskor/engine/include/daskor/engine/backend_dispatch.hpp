// Which storage backend an engine opened, with a shared handle on it.
//
//   BackendDispatch backend(sqlite);
//   backend.kind();                       // BackendKind::Sqlite (tag 1)
//   backend.visit([](const auto& b) { return b->opened_migrations(); });
//
// Operations that differ by backend test the kind or visit the concrete
// backend; both backends are opened once per engine, and copying a dispatch
// only takes one more reference to the same backend object.
//
// Ownership: shares the backend (std::shared_ptr); the last holder closes it.
// Thread-safety: an immutable value; copies may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "daskor/store/migration_timing.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/sqlite_backend.hpp"

namespace daskor::engine {

// The tag other modules read: 0 PostgreSQL, 1 SQLite.
enum class BackendKind : std::uint8_t { Postgres = 0, Sqlite = 1 };

// "postgres" / "sqlite", as the migration timing log names them.
std::string_view name(BackendKind kind) noexcept;

class BackendDispatch {
 public:
  explicit BackendDispatch(std::shared_ptr<store::PostgresBackend> postgres);
  explicit BackendDispatch(std::shared_ptr<store::SqliteBackend> sqlite);

  BackendKind kind() const noexcept;

  // The backend of that kind, or null when this dispatch holds the other.
  std::shared_ptr<store::PostgresBackend> postgres() const noexcept;
  std::shared_ptr<store::SqliteBackend> sqlite() const noexcept;

  // f(const std::shared_ptr<Backend>&) for the concrete backend; every
  // alternative must return the same type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), backend_);
  }

  // What the open's migration run applied and how long it took.
  const store::MigrationTiming& opened_migrations() const noexcept;

  // Closes the backend's database handles (SqliteBackend::close,
  // PostgresBackend::close) for every holder; only once the engine's runtime
  // has stopped.
  void close() const;

 private:
  // The alternative's index is the kind's tag.
  std::variant<std::shared_ptr<store::PostgresBackend>, std::shared_ptr<store::SqliteBackend>> backend_;
};

}  // namespace daskor::engine
