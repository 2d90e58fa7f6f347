#include "telvane_std/node/memory_node.hpp"

#include <utility>

namespace telvane_std::node {

MemoryNode::MemoryNode(telvane_core::node::NodeConfig config, telvane_core::identity::Identity transport_identity,
                       storage::MemoryStorage storage, std::unique_ptr<telvane_core::RandomSource> random,
                       std::unique_ptr<telvane_core::WallClock> wall_clock)
    : Node(std::move(config), std::move(transport_identity),
           std::make_unique<storage::MemoryStorage>(std::move(storage)), std::move(random), std::move(wall_clock)) {}

}  // namespace telvane_std::node
