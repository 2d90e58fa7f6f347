#include "daskor/engine/transport_stores.hpp"

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/outbound/handled_messages.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "daskor/store/store.hpp"

namespace daskor::engine {

TransportStores transport_stores(const EngineCell& cell) {
  const store::Store& backend = cell.backend();
  return TransportStores{
      .directory = backend.directory(),
      .queue = std::make_shared<const store::OutboundQueue>(backend.outbound()),
      .handled_messages = std::make_shared<const store::HandledMessages>(backend.handled_messages()),
  };
}

bool backend_is_sqlite(const EngineCell& cell) noexcept { return cell.backend().kind() == store::BackendKind::Sqlite; }

}  // namespace daskor::engine
