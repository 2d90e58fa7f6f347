// Whether the engine's backend is a SQLite database: the roles that hold a
// transport in this process (relay, node, mesh relay) and the transport's
// host need one, and refuse an engine on PostgreSQL before they build their
// Wendril object. The directory, the outbound queue and the rest they store
// through are the engine's services (directory_service.hpp,
// outbound_service.hpp, transport_services.hpp).
//
//   if (!backend_is_sqlite(*cell)) return SqliteRequired;
//
// Borrows the cell for the call. Thread-safety: reads the cell's backend
// kind, fixed when the engine opened, from any thread.
#pragma once

namespace daskor::engine {

class EngineCell;

// True when the cell's backend is a SQLite database.
bool backend_is_sqlite(const EngineCell& cell) noexcept;

}  // namespace daskor::engine
