// The directory a transport assembled in this process on the engine's own
// backend verifies senders against; the rest it stores through are the
// engine's services (outbound_service.hpp, transport_services.hpp). The roles
// (relay, node, mesh relay) and the transport's host build their Wendril
// object from these, so that they reach the database through the engine's
// cell rather than its backend's parts.
//
//   if (!backend_is_sqlite(*cell)) return SqliteRequired;
//   builder.directory(engine_verify_directory(transport_directory(*cell)));
//
// Ownership: the directory shares the cell's backend; it stays usable while
// the cell's runtime runs. Thread-safety: safe from any thread, as its own
// header says.
#pragma once

#include <memory>

namespace daskor::store {
namespace federation {
class FederationDirectory;
}  // namespace federation
}  // namespace daskor::store

namespace daskor::engine {

class EngineCell;

// The directory over the cell's backend.
std::shared_ptr<store::federation::FederationDirectory> transport_directory(const EngineCell& cell);

// True when the cell's backend is a SQLite database.
bool backend_is_sqlite(const EngineCell& cell) noexcept;

}  // namespace daskor::engine
