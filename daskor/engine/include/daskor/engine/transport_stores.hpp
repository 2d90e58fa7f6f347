// What a transport assembled in this process on the engine's own backend
// stores through besides the outbound service (outbound_service.hpp): the
// directory it verifies senders against. The roles (relay, node, mesh relay)
// build their Wendril object from these, so that they reach the database
// through the engine's cell rather than its backend's parts.
//
//   if (!backend_is_sqlite(*cell)) return SqliteRequired;
//   auto stores = transport_stores(*cell);
//   builder.directory(engine_verify_directory(stores.directory));
//
// Ownership: the handles share the cell's backend; they stay usable while
// the cell's runtime runs. Thread-safety: the handles are safe from any
// thread, as their own headers say.
#pragma once

#include <memory>

namespace daskor::store {
namespace federation {
class FederationDirectory;
}  // namespace federation
}  // namespace daskor::store

namespace daskor::engine {

class EngineCell;

struct TransportStores {
  std::shared_ptr<store::federation::FederationDirectory> directory;
};

// The handles over the cell's backend.
TransportStores transport_stores(const EngineCell& cell);

// True when the cell's backend is a SQLite database.
bool backend_is_sqlite(const EngineCell& cell) noexcept;

}  // namespace daskor::engine
