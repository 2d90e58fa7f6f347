// The engine's services over a backend alone, for the one client that is
// handed the backend instead of the engine cell: the transport's host, to
// which the daskor module passes the engine's backend through a capsule.
// Everything else builds its services from the cell.
//
//   auto outbound = std::make_shared<const OutboundService>(outbound_service_of(backend));
//
// Ownership: the service shares the backend's lane. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include "daskor/engine/outbound_service.hpp"

namespace daskor::store {
class Store;
}

namespace daskor::engine {

OutboundService outbound_service_of(const store::Store& backend);

}  // namespace daskor::engine
