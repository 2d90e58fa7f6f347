/*
 * Presents a node through the RpcNode interface, so that RPC replies need not know which storage
 * the node uses. CoreRpcNode is one template for both node types; it holds a reference and reads
 * the node's current state on each call, copying the results into plain Rpc records. Calls that
 * drop paths or announce queues go straight to the node's transport.
 */
#include "telvane_std/rpc/core_rpc_node.hpp"

#include "telvane_std/node/clocks.hpp"

namespace telvane_std::rpc {

namespace {

using telvane_core::DestinationHash;

RpcLinkState state_of(telvane_core::link::LinkState state) {
  using telvane_core::link::LinkState;
  // There is no default case, so compilers that check enum switches can point out a state added
  // later. A value outside the enum falls through to Closed.
  switch (state) {
    case LinkState::Pending: return RpcLinkState::Pending;
    case LinkState::Handshake: return RpcLinkState::Handshake;
    case LinkState::Active: return RpcLinkState::Active;
    case LinkState::Stale: return RpcLinkState::Stale;
    case LinkState::Closed: return RpcLinkState::Closed;
  }
  return RpcLinkState::Closed;
}

RpcPath path_of(const DestinationHash& destination, const telvane_core::transport::PathEntry& entry) {
  return RpcPath{destination, entry.expires_ms, entry.next_hop, entry.hops, entry.interface_index};
}

template <class Node>
class CoreRpcNode final : public RpcNode {
 public:
  CoreRpcNode(Node& node, CoreRpcNodeOptions options) : node_(node), options_(std::move(options)) {
    // Without a clock from the caller the steady clock is used. A custom clock must run on the
    // same time base as the node's stamps, since replies subtract one from the other.
    if (!options_.clock) options_.clock = [] { return node::MonotonicClock().now_ms(); };
  }

  std::uint64_t now_ms() const override { return options_.clock(); }

  std::vector<RpcInterface> interfaces(std::uint64_t now_ms) const override {
    const auto& transport = node_.transport();
    std::vector<RpcInterface> out;
    for (const auto& [id, name] : transport.interface_names()) {
      RpcInterface iface;
      iface.id = id;
      iface.name = name;
      // The caller passes now_ms in, so the frequencies of all interfaces refer to the same
      // instant.
      iface.incoming_announce_frequency = announce_frequency(transport.incoming_announce_times(id), now_ms);
      iface.outgoing_announce_frequency = announce_frequency(transport.outgoing_announce_times(id), now_ms);
      iface.local_client = transport.is_local_client(id);
      // The callback is optional; without it the size stays unset.
      if (options_.ifac_size) iface.ifac_size = options_.ifac_size(id);
      out.push_back(std::move(iface));
    }
    return out;
  }

  std::vector<RpcLink> links() const override {
    std::vector<RpcLink> out;
    for (const auto& [id, link] : node_.links())
      out.push_back(RpcLink{id, state_of(link.state()), link.destination_hash(), link.attached_interface(),
                            link.established_at_s()});
    return out;
  }

  bool transport_enabled() const override { return node_.config().transport.enable_transport; }
  telvane_core::TransportId transport_id() const override { return node_.transport().transport_id(); }
  std::optional<DestinationHash> probe_responder() const override { return options_.probe_responder; }
  std::uint64_t path_lifetime_secs() const override { return node_.config().transport.path_expiry_secs; }

  std::vector<RpcPath> paths() const override {
    std::vector<RpcPath> out;
    for (const auto& [destination, entry] : node_.transport().storage().path_table_entries())
      out.push_back(path_of(destination, entry));
    return out;
  }
  // Returns a copy, so the result stays valid after the path is removed from storage.
  std::optional<RpcPath> path(const DestinationHash& destination) const override {
    const auto* entry = node_.transport().storage().get_path(destination);
    if (entry == nullptr) return std::nullopt;
    return path_of(destination, *entry);
  }
  bool drop_path(const DestinationHash& destination) override { return node_.transport().remove_path(destination); }

  std::vector<RpcRate> rates() const override {
    std::vector<RpcRate> out;
    for (const auto& [destination, entry] : node_.transport().storage().announce_rate_entries())
      out.push_back(RpcRate{destination, entry.last_ms, entry.blocked_until_ms, entry.violations});
    return out;
  }

  std::optional<std::size_t> drop_announce_queues() override { return node_.transport().drop_announce_queues(); }

 private:
  // Not owned: the node must outlive this object and the shared pointers handed out for it.
  Node& node_;
  CoreRpcNodeOptions options_;
};

}  // namespace

// Announces per second over the recorded times, with the wait since the last one counted as a
// further gap, so the figure falls while nothing arrives. Times of 1000 and 3000 at now 4000 give
// gaps of 2000 and 1000 ms, a mean of 1.5 s and a result of about 0.67.
double announce_frequency(const std::deque<std::uint64_t>& times, std::uint64_t now_ms) {
  if (times.size() < 2) return 0;
  std::uint64_t sum = 0;
  // A stamp earlier than the one before it adds 0, as the unsigned subtraction would wrap.
  for (std::size_t i = 1; i < times.size(); ++i) sum += times[i] > times[i - 1] ? times[i] - times[i - 1] : 0;
  sum += now_ms > times.back() ? now_ms - times.back() : 0;
  // Equal stamps with no time passed since would otherwise divide by zero.
  if (sum == 0) return 0;
  return 1.0 / (static_cast<double>(sum) / 1000.0 / static_cast<double>(times.size()));
}

std::shared_ptr<RpcNode> make_core_rpc_node(node::FileNode& node, CoreRpcNodeOptions options) {
  return std::make_shared<CoreRpcNode<node::FileNode>>(node, std::move(options));
}
std::shared_ptr<RpcNode> make_core_rpc_node(node::MemoryNode& node, CoreRpcNodeOptions options) {
  return std::make_shared<CoreRpcNode<node::MemoryNode>>(node, std::move(options));
}

}  // namespace telvane_std::rpc
