#include "daskor/engine/transport_stores.hpp"

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/store.hpp"

namespace daskor::engine {

TransportStores transport_stores(const EngineCell& cell) {
  const store::Store& backend = cell.backend();
  return TransportStores{.directory = backend.directory()};
}

bool backend_is_sqlite(const EngineCell& cell) noexcept { return cell.backend().kind() == store::BackendKind::Sqlite; }

}  // namespace daskor::engine
