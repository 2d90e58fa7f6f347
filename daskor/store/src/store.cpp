#include "daskor/store/store.hpp"

#include <variant>

#include "daskor/store/accord_keys/accord_key_registration.hpp"
#include "daskor/store/analytics/analytics_store.hpp"
#include "daskor/store/content_keys/content_keys.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/federation/blackhole_rules.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/maintenance/maintenance.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "daskor/store/outbound/handled_messages.hpp"
#include "daskor/store/postgres/postgres_backend.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/sql/postgres_db.hpp"
#include "daskor/store/sql/sqlite_db.hpp"
#include "daskor/store/sqlite/sqlite_backend.hpp"
#include "daskor/store/streams/streams.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"

namespace daskor::store {

struct Store::State {
  // The alternative's index is the kind's tag.
  std::variant<std::shared_ptr<PostgresBackend>, std::shared_ptr<SqliteBackend>> backend;
  std::shared_ptr<DbLane> lane;
  std::shared_ptr<federation::FederationDirectory> directory;
  std::shared_ptr<AnalyticsCaches> analytics_caches = std::make_shared<AnalyticsCaches>();
};

std::string_view name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Postgres: return "postgres";
    case BackendKind::Sqlite: return "sqlite";
  }
  return "unknown";
}

Store::Store(std::shared_ptr<PostgresBackend> postgres) {
  auto state = std::make_shared<State>();
  state->lane = make_postgres_lane(postgres);
  state->directory = std::make_shared<federation::StoreDirectory>(state->lane);
  state->backend = std::move(postgres);
  state_ = std::move(state);
}

Store::Store(std::shared_ptr<SqliteBackend> sqlite) {
  auto state = std::make_shared<State>();
  state->lane = make_sqlite_lane(sqlite);
  state->directory = std::make_shared<federation::StoreDirectory>(state->lane);
  state->backend = std::move(sqlite);
  state_ = std::move(state);
}

BackendKind Store::kind() const noexcept { return static_cast<BackendKind>(state_->backend.index()); }

SqlDialect Store::dialect() const noexcept {
  return kind() == BackendKind::Sqlite ? SqlDialect::sqlite : SqlDialect::postgres;
}

DbLane& Store::lane() const noexcept { return *state_->lane; }

TraceWrites Store::trace_writes() const { return TraceWrites(state_->lane, state_->directory); }

const std::shared_ptr<federation::FederationDirectory>& Store::directory() const noexcept { return state_->directory; }
std::shared_ptr<federation::StoreDirectory> Store::store_directory() const noexcept {
  return std::static_pointer_cast<federation::StoreDirectory>(state_->directory);
}

AccordKeys Store::accord_keys() const { return AccordKeys(state_->lane); }

federation::BlackholeRules Store::blackhole_rules() const { return federation::BlackholeRules(state_->lane); }

MaintenanceStore Store::maintenance() const { return MaintenanceStore(state_->lane); }

ContentKeyStore Store::content_keys() const { return ContentKeyStore(state_->lane); }
StreamStore Store::streams() const { return StreamStore(state_->lane); }

DerivedStore Store::derived() const { return DerivedStore(state_->lane, state_->directory); }
TraceReadStore Store::trace_reads() const { return TraceReadStore(state_->lane); }
AnalyticsStore Store::analytics() const { return AnalyticsStore(state_->lane, state_->analytics_caches); }
OutboundQueue Store::outbound() const { return OutboundQueue(state_->lane); }
HandledMessages Store::handled_messages() const { return HandledMessages(state_->lane); }

const MigrationTiming& Store::opened_migrations() const noexcept {
  return std::visit([](const auto& backend) -> const MigrationTiming& { return backend->opened_migrations(); },
                    state_->backend);
}

bool Store::in_memory() const noexcept {
  const auto* sqlite = std::get_if<std::shared_ptr<SqliteBackend>>(&state_->backend);
  return sqlite != nullptr && (*sqlite)->in_memory();
}

void Store::close() const {
  std::visit([](const auto& backend) { backend->close(); }, state_->backend);
}

}  // namespace daskor::store
