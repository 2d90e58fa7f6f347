/*
 * Builds a Transport on in-memory storage: the MemoryStorage given by value is moved to the heap
 * and handed to the base class through a unique_ptr.
 */
#include "telvane_std/storage/memory_transport.hpp"

#include <memory>
#include <utility>

namespace telvane_std::storage {

MemoryTransport::MemoryTransport(telvane_core::transport::TransportConfig config,
                                 telvane_core::identity::Identity identity, MemoryStorage storage,
                                 const telvane_core::WallClock& wall_clock)
    : Transport(config, std::move(identity), std::make_unique<MemoryStorage>(std::move(storage)), wall_clock) {}

}  // namespace telvane_std::storage
