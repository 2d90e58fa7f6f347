// The engine's services over a backend alone: how the engine cell builds its
// own once (EngineCell::outbound(), EngineCell::transport_services()), and
// how a benchmark that opens a bare backend builds them. Everything else
// takes them from the cell.
//
//   auto outbound = std::make_shared<const OutboundService>(outbound_service_of(backend));
//   TransportServices services = transport_services_of(backend);
//
// Ownership: the services share the backend's lane. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/transport_services.hpp"

namespace daskor::store {
class Store;
}

namespace daskor::engine {

OutboundService outbound_service_of(const store::Store& backend);
// The trust service has no scorer.
TransportServices transport_services_of(const store::Store& backend);

}  // namespace daskor::engine
