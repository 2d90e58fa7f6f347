#include "daskor/engine/transport_stores.hpp"

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

namespace daskor::engine {

std::shared_ptr<store::federation::FederationDirectory> transport_directory(const EngineCell& cell) {
  return cell.backend().directory();
}

bool backend_is_sqlite(const EngineCell& cell) noexcept { return cell.backend().kind() == store::BackendKind::Sqlite; }

}  // namespace daskor::engine
