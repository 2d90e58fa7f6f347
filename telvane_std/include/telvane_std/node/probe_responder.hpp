#pragma once
// The probe responder: a destination "rnstransport.probe" of the node's own
// transport identity that proves every packet it receives, so that a remote
// node can test whether this one is reachable. It is announced on the node's
// management schedule (first 15 s after it starts, then every two hours).
//
// A probe leaves nothing behind in the node but its proof, which goes out at
// once; the node still reports each probe as a received packet, and
// drop_probe_events takes those out of an output before they reach the
// application's queue, so that a peer probing without pause grows nothing.
//
// Called under the node's lock like any node call; no state of its own.

#include <optional>
#include <vector>

#include "telvane_core/node/node.hpp"
#include "telvane_core/types.hpp"
#include "telvane_std/node/file_node.hpp"
#include "telvane_std/node/memory_node.hpp"

namespace telvane_std::node {

// Registers the probe destination and schedules its announces; its hash, or
// nothing (after the warning "Cannot create probe destination: {}") when the
// transport identity has no private key. Starting it again only gives the hash.
std::optional<telvane_core::DestinationHash> start_probe_responder(FileNode& node, telvane_core::MonotonicInstant now);
std::optional<telvane_core::DestinationHash> start_probe_responder(MemoryNode& node,
                                                                   telvane_core::MonotonicInstant now);

// Removes the received-packet events of the probe destination.
void drop_probe_events(std::vector<telvane_core::node::NodeEvent>& events, const telvane_core::DestinationHash& probe);

}  // namespace telvane_std::node
