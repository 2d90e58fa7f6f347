// A mesh node that owns a storage of type S (a telvane_core::storage::Storage)
// and hands it out as an S, so its driver and tests reach what that store
// adds to the interface (flush, ratchet files, table counts). The node's
// code is compiled once in telvane_core; this adds only the typed access.
//
// Thread safety as Node's: one owner serialises every call.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "telvane_core/node/node.hpp"

namespace telvane_std::node {

template <std::derived_from<telvane_core::storage::Storage> S>
class NodeOn : public telvane_core::node::Node {
 public:
  // `wall_clock` must not be null; `random` may be (the system's source).
  NodeOn(telvane_core::node::NodeConfig config, telvane_core::identity::Identity transport_identity, S storage,
         std::unique_ptr<telvane_core::RandomSource> random, std::unique_ptr<telvane_core::WallClock> wall_clock)
      : Node(std::move(config), std::move(transport_identity), std::make_unique<S>(std::move(storage)),
             std::move(random), std::move(wall_clock)) {}

  S& storage() { return static_cast<S&>(Node::storage()); }
  const S& storage() const { return static_cast<const S&>(Node::storage()); }
};

}  // namespace telvane_std::node
