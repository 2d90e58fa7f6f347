// The mesh node on in-memory tables: the form the simulated network and the
// tests run, and a node that keeps nothing on disk. It owns its
// MemoryStorage and hands it out as such (table counts and evictions).
//
// Thread safety as Node's: one owner serialises every call.
#pragma once

#include <memory>

#include "telvane_core/node/node.hpp"
#include "telvane_std/storage/memory_storage.hpp"

namespace telvane_std::node {

class MemoryNode : public telvane_core::node::Node {
 public:
  // `wall_clock` must not be null; `random` may be (the system's source).
  MemoryNode(telvane_core::node::NodeConfig config, telvane_core::identity::Identity transport_identity,
             storage::MemoryStorage storage, std::unique_ptr<telvane_core::RandomSource> random,
             std::unique_ptr<telvane_core::WallClock> wall_clock);

  storage::MemoryStorage& storage() { return static_cast<storage::MemoryStorage&>(Node::storage()); }
  const storage::MemoryStorage& storage() const { return static_cast<const storage::MemoryStorage&>(Node::storage()); }
};

}  // namespace telvane_std::node
