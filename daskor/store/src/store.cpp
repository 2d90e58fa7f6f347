/*
 * Ties one open database to the stores that work on it. The constructor builds a shared State from
 * the database, and the accessors then create store objects on demand, handing them one or both of
 * the database's lanes. What has to outlast a single store object, namely the directory, the
 * analytics caches and the grouped writes, lives in State, so objects obtained from separate calls
 * work on the same instances.
 */
#include "daskor/store/store.hpp"

#include "daskor/store/accord_keys/accord_key_registration.hpp"
#include "daskor/store/analytics/analytics_store.hpp"
#include "daskor/store/content_keys/content_keys.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/federation/blackhole_rules.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/maintenance/maintenance.hpp"
#include "daskor/store/outbound/handled_messages.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/streams/streams.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "outbound/grouped_writes.hpp"

namespace daskor::store {

struct Store::State {
  // Must stay the first member: grouped_writes is initialised from it, and members are initialised
  // in the order they are declared.
  db::Database database;
  std::shared_ptr<federation::FederationDirectory> directory;
  // Held here and not in AnalyticsStore, because analytics() builds a new store object on each
  // call and the caches would otherwise start empty every time.
  std::shared_ptr<AnalyticsCaches> analytics_caches = std::make_shared<AnalyticsCaches>();
  // The queue's and the ledger's changes go into the same groups, in the
  // queue's mode.
  std::shared_ptr<GroupedWrites> grouped_writes = std::make_shared<GroupedWrites>(database.single_attempt_lane());
  const std::shared_ptr<db::DbLane>& lane() const noexcept { return database.lane(); }
  const std::shared_ptr<db::DbLane>& single_attempt_lane() const noexcept { return database.single_attempt_lane(); }
};

std::string_view name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Postgres: return "postgres";
    case BackendKind::Sqlite: return "sqlite";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

Store::Store(db::Database database) {
  // The directory has to be built first, since it takes its lanes from `database`, which the next
  // statement moves from. State's two remaining members come from their default initialisers.
  auto directory = std::make_shared<federation::StoreDirectory>(database.lane(), database.single_attempt_lane());
  state_ = std::make_shared<State>(State{std::move(database), std::move(directory)});
}

BackendKind Store::kind() const noexcept {
  // Any dialect other than sqlite is reported as Postgres, so a third dialect would need a case
  // here.
  return dialect() == db::SqlDialect::sqlite ? BackendKind::Sqlite : BackendKind::Postgres;
}

db::SqlDialect Store::dialect() const noexcept { return state_->database.dialect(); }

// The reference is to an object owned through state_, so it must not be used after that state is
// gone.
db::DbLane& Store::lane() const noexcept { return *state_->lane(); }
db::DbLane& Store::single_attempt_lane() const noexcept { return *state_->single_attempt_lane(); }

TraceWrites Store::trace_writes(std::shared_ptr<const ingest::WriteScopeAdmitter> admitter) const {
  return TraceWrites(state_->lane(), std::move(admitter), state_->single_attempt_lane());
}

const std::shared_ptr<federation::FederationDirectory>& Store::directory() const noexcept { return state_->directory; }
// The cast is unchecked. It holds because the constructor puts a StoreDirectory in
// State::directory; changing the type created there means changing this too.
std::shared_ptr<federation::StoreDirectory> Store::store_directory() const noexcept {
  return std::static_pointer_cast<federation::StoreDirectory>(state_->directory);
}

AccordKeys Store::accord_keys() const { return AccordKeys(state_->lane()); }

federation::BlackholeRules Store::blackhole_rules() const { return federation::BlackholeRules(state_->lane()); }

MaintenanceStore Store::maintenance() const { return MaintenanceStore(state_->single_attempt_lane()); }

ContentKeyStore Store::content_keys() const { return ContentKeyStore(state_->lane()); }
StreamStore Store::streams() const { return StreamStore(state_->lane()); }

DerivedStore Store::derived() const { return DerivedStore(state_->lane()); }
TraceReadStore Store::trace_reads() const { return TraceReadStore(state_->single_attempt_lane()); }
AnalyticsStore Store::analytics() const {
  return AnalyticsStore(state_->single_attempt_lane(), state_->analytics_caches);
}
// Passes the same GroupedWrites object as handled_messages(), which is what lets changes from both
// end up in one group.
OutboundQueue Store::outbound() const { return OutboundQueue(state_->single_attempt_lane(), state_->grouped_writes); }
// The ledger's changes go into the queue's groups: the queue's mode.
HandledMessages Store::handled_messages() const {
  return HandledMessages(state_->single_attempt_lane(), state_->grouped_writes);
}

const db::MigrationTiming& Store::opened_migrations() const noexcept { return state_->database.opened_migrations(); }

bool Store::in_memory() const noexcept { return state_->database.in_memory(); }

// Closes the database held in the shared State, so the store objects handed out earlier are
// affected as well.
void Store::close() const { state_->database.close(); }

}  // namespace daskor::store
