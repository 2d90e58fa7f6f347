/*
 * Registers a destination that proves the packets sent to it, under the transport's own identity,
 * for nodes with file or memory storage. Failures are logged and give an empty result, so the
 * caller can go on without a probe. The returned hash is what drop_probe_events needs to filter
 * the node's events.
 */
#include "telvane_std/node/probe_responder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "common/log.hpp"

namespace telvane_std::node {

namespace {

namespace destination = telvane_core::destination;
using telvane_core::DestinationHash;

constexpr std::string_view kLog = "telvane_core::node";
constexpr std::chrono::milliseconds kFirstAnnounce{15'000};

template <class Node>
std::optional<DestinationHash> start(Node& node, telvane_core::MonotonicInstant now) {
  const auto warn = [](const std::string& why) {
    VLOG_WARN(kLog, "Cannot create probe destination: {}", why);
    return std::optional<DestinationHash>();
  };
  auto private_key = node.transport().identity().private_key_bytes();
  if (!private_key) return warn(private_key.error().message());
  // A copy of the transport identity: the same keys, so the same identity hash.
  auto identity = telvane_core::identity::Identity::from_private_key(private_key->view());
  if (!identity) return warn(identity.error().message());
  const std::array<std::string, 1> aspects{"probe"};
  auto probe = destination::Destination::create(std::move(*identity), destination::Direction::In,
                                                telvane_core::packet::DestinationType::Single, "rnstransport", aspects);
  if (!probe) return warn(probe.error().message());
  // Taken now because probe is moved into the node below.
  const DestinationHash hash = probe->hash();
  // A second start finds the destination registered and returns its hash without scheduling
  // another announce.
  if (node.destinations().contains(hash)) return hash;
  // Must be set before the move, while probe is still held here.
  probe->proof_strategy = destination::PROVE_ALL;
  node.register_destination(std::move(*probe));
  node.add_management_destination(hash, now, kFirstAnnounce);
  VLOG_INFO(kLog, "Probe responder at <{}> active", hash);
  VLOG_INFO(kLog, "[IDENTITY] probe_destination={} aspect=rnstransport.probe", hash);
  return hash;
}

}  // namespace

std::optional<DestinationHash> start_probe_responder(FileNode& node, telvane_core::MonotonicInstant now) {
  return start(node, now);
}
std::optional<DestinationHash> start_probe_responder(MemoryNode& node, telvane_core::MonotonicInstant now) {
  return start(node, now);
}

// Removes received packets addressed to the probe, in place. Other kinds of event stay, even when
// they concern the probe, and the order is kept.
void drop_probe_events(std::vector<telvane_core::node::NodeEvent>& events, const DestinationHash& probe) {
  std::erase_if(events, [&](const telvane_core::node::NodeEvent& event) {
    const auto* received = std::get_if<telvane_core::node::event::PacketReceived>(&event);
    return received != nullptr && received->destination == probe;
  });
}

}  // namespace telvane_std::node
