#pragma once

// The protocol node seen as an RpcNode: the adapter the driver hands to the
// RPC server. It keeps a reference to the node, which must outlive it, and
// is called only under the driver's node lock, like the node itself.
//
// What the node does not keep itself comes in the options: the clock its
// tables are stamped with, the access-code size of each interface (the
// driver keeps the interfaces' access-code settings) and the probe
// responder's destination.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "telvane_std/node/file_node.hpp"
#include "telvane_std/node/memory_node.hpp"
#include "telvane_std/rpc/rpc_node.hpp"

namespace telvane_std::rpc {

struct CoreRpcNodeOptions {
  // Node-clock milliseconds; the driver's monotonic clock when empty.
  std::function<std::uint64_t()> clock;
  std::function<std::optional<std::size_t>(telvane_core::InterfaceId)> ifac_size;
  std::optional<telvane_core::DestinationHash> probe_responder;
};

std::shared_ptr<RpcNode> make_core_rpc_node(node::FileNode& node, CoreRpcNodeOptions options = {});
std::shared_ptr<RpcNode> make_core_rpc_node(node::MemoryNode& node, CoreRpcNodeOptions options = {});

// Announces per second from the last announce times of one interface and
// direction (oldest first): n / (the gaps between them plus the time since
// the newest, in seconds); 0 for fewer than two times or no elapsed time.
double announce_frequency(const std::deque<std::uint64_t>& times, std::uint64_t now_ms);

}  // namespace telvane_std::rpc
