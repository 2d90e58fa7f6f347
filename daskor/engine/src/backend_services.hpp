// The engine's services over a backend alone: how the engine cell builds its
// own once (EngineCell::outbound(), EngineCell::transport_services()), and
// how a test or benchmark that opens a bare backend builds them (executables
// that link the engine see the engine's sources; no library does). Everything
// else takes them from the cell.
//
//   auto outbound = std::make_shared<const OutboundService>(outbound_service_of(backend));
//   TransportServices services = transport_services_of(backend);
//   auto directory = directory_service_of(backend);   // or over the store's directory
//
// Ownership: the services share the backend's lane. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <memory>
#include <optional>

#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/transport_services.hpp"

namespace daskor::store {
class Store;
namespace federation {
class StoreDirectory;
}  // namespace federation
}  // namespace daskor::store

namespace daskor::engine {

OutboundService outbound_service_of(const store::Store& backend);
// The trust service has no scorer.
TransportServices transport_services_of(const store::Store& backend);

// A directory service with rules of its own (none installed yet) over the
// backend's directory, or over a store's directory (one a test built over a
// lane of its own): its writes say whether they stored the row, and an
// attestation's key look-up shares the insert's trip.
// `own_key` is the engine's own, which a replacement may not take from it.
DirectoryService directory_service_of(const store::Store& backend, std::optional<OwnKey> own_key = std::nullopt);
DirectoryService directory_service_of(std::shared_ptr<store::federation::StoreDirectory> directory,
                                      std::optional<OwnKey> own_key = std::nullopt);

}  // namespace daskor::engine
