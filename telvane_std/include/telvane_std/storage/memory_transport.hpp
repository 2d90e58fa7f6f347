// The mesh transport on in-memory tables: the form the tests and the
// simulated network run, where the transport works without a node. It owns
// its MemoryStorage and hands it out as such, so the tests can read the
// tables' counts and evictions.
//
// Thread safety as Transport's: one owner serialises every call.
#pragma once

#include "telvane_core/transport/transport.hpp"
#include "telvane_std/storage/memory_storage.hpp"

namespace telvane_std::storage {

class MemoryTransport : public telvane_core::transport::Transport {
 public:
  // `wall_clock` must outlive the transport.
  MemoryTransport(telvane_core::transport::TransportConfig config, telvane_core::identity::Identity identity,
                  MemoryStorage storage, const telvane_core::WallClock& wall_clock);

  MemoryStorage& storage() { return static_cast<MemoryStorage&>(Transport::storage()); }
  const MemoryStorage& storage() const { return static_cast<const MemoryStorage&>(Transport::storage()); }
};

}  // namespace telvane_std::storage
