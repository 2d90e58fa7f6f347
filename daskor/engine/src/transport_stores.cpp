/*
 * Tells callers that hold only an engine cell whether its store's backend is SQLite.
 */
#include "daskor/engine/transport_stores.hpp"

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

namespace daskor::engine {

bool backend_is_sqlite(const EngineCell& cell) noexcept { return cell.backend().kind() == store::BackendKind::Sqlite; }

}  // namespace daskor::engine
