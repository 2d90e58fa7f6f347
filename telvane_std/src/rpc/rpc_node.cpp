/*
 * Gives link states their text and supplies RpcNode's default answers, which report that nothing
 * was changed and nothing is blackholed.
 */
#include "telvane_std/rpc/rpc_node.hpp"

namespace telvane_std::rpc {

std::string_view to_string(RpcLinkState state) noexcept {
  switch (state) {
    case RpcLinkState::Pending: return "pending";
    case RpcLinkState::Handshake: return "handshake";
    case RpcLinkState::Active: return "active";
    case RpcLinkState::Stale: return "stale";
    case RpcLinkState::Closed: return "closed";
  }
  // Reached when the value matches no enumerator, for example after a cast from an integer; such a
  // state reads as closed.
  return "closed";
}

bool RpcNode::blackhole_identity(const std::vector<std::uint8_t>&, std::optional<double>,
                                 const std::optional<std::string>&) {
  return false;
}
bool RpcNode::unblackhole_identity(const std::vector<std::uint8_t>&) { return false; }
std::vector<RpcNode::Blackholed> RpcNode::blackholed_identities() const { return {}; }
bool RpcNode::mark_destination_data(const telvane_core::DestinationHash&, DestinationDataMark) { return false; }

}  // namespace telvane_std::rpc
