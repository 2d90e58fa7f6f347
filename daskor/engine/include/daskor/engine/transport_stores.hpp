// What a transport assembled in this process on the engine's own backend
// stores through: the directory it verifies senders against, the outbound
// queue and the record of handled messages. The roles (relay, node, mesh
// relay) build their Wendril object from these, so that they reach the
// database through the engine's cell rather than its backend's parts.
//
//   if (!backend_is_sqlite(*cell)) return SqliteRequired;
//   auto stores = transport_stores(*cell);
//   builder.queue(stores.queue).handled_messages(stores.handled_messages);
//
// Ownership: the handles share the cell's backend; they stay usable while
// the cell's runtime runs. Thread-safety: the handles are safe from any
// thread, as their own headers say.
#pragma once

#include <memory>

namespace daskor::store {
class OutboundQueue;
class HandledMessages;
namespace federation {
class FederationDirectory;
}  // namespace federation
}  // namespace daskor::store

namespace daskor::engine {

class EngineCell;

struct TransportStores {
  std::shared_ptr<store::federation::FederationDirectory> directory;
  std::shared_ptr<const store::OutboundQueue> queue;
  std::shared_ptr<const store::HandledMessages> handled_messages;
};

// The three handles over the cell's backend.
TransportStores transport_stores(const EngineCell& cell);

// True when the cell's backend is a SQLite database.
bool backend_is_sqlite(const EngineCell& cell) noexcept;

}  // namespace daskor::engine
