#pragma once

// RpcNode: what the shared-instance RPC reads and changes of a running mesh
// node, as one small interface, so that the handlers do not depend on the
// node's internals. core_rpc_node.hpp adapts the protocol node to it; tests
// may use a fake.
//
// Times are the node's monotonic clock, in milliseconds (now_ms()), the clock
// the node's tables are stamped with.
//
// Not thread-safe: every call is made under the driver's node lock
// (RpcServerContext::node_mutex), which the RPC holds for one whole request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telvane_core/types.hpp"

namespace telvane_std::rpc {

struct RpcInterface {
  telvane_core::InterfaceId id = 0;
  std::string name;
  double incoming_announce_frequency = 0;  // announces per second
  double outgoing_announce_frequency = 0;
  bool local_client = false;             // a local shared-instance client's connection
  std::optional<std::size_t> ifac_size;  // access code bytes, when the interface uses one
};

enum class RpcLinkState : std::uint8_t { Pending, Handshake, Active, Stale, Closed };
// "pending", "handshake", "active", "stale", "closed"
std::string_view to_string(RpcLinkState state) noexcept;

struct RpcLink {
  telvane_core::LinkId id;
  RpcLinkState state = RpcLinkState::Pending;
  telvane_core::DestinationHash destination;
  std::optional<telvane_core::InterfaceId> interface;
  std::optional<std::uint64_t> established_at_s;  // node clock, whole seconds
};

struct RpcPath {
  telvane_core::DestinationHash destination;
  std::uint64_t expires_ms = 0;
  std::optional<telvane_core::TransportId> next_hop;
  std::uint8_t hops = 0;
  telvane_core::InterfaceId interface = 0;
};

struct RpcRate {
  telvane_core::DestinationHash destination;
  std::uint64_t last_ms = 0;
  std::uint64_t blocked_until_ms = 0;  // 0: not blocked
  std::uint8_t violations = 0;
};

class RpcNode {
 public:
  virtual ~RpcNode() = default;

  virtual std::uint64_t now_ms() const = 0;
  // Registered interfaces in ascending id order, frequencies as of `now_ms`.
  virtual std::vector<RpcInterface> interfaces(std::uint64_t now_ms) const = 0;
  virtual std::vector<RpcLink> links() const = 0;
  virtual bool transport_enabled() const = 0;
  virtual telvane_core::TransportId transport_id() const = 0;
  virtual std::optional<telvane_core::DestinationHash> probe_responder() const = 0;
  virtual std::uint64_t path_lifetime_secs() const = 0;
  // Ascending destination hash.
  virtual std::vector<RpcPath> paths() const = 0;
  virtual std::optional<RpcPath> path(const telvane_core::DestinationHash& destination) const = 0;
  virtual bool drop_path(const telvane_core::DestinationHash& destination) = 0;
  // Ascending destination hash.
  virtual std::vector<RpcRate> rates() const = 0;
  // Empties every interface's queue of announces waiting to go out; nothing
  // when the node keeps no such queues.
  virtual std::optional<std::size_t> drop_announce_queues() = 0;

  // The node's blackhole list and its destination-data marks. A node without
  // them answers false (nothing done) and an empty list: the RPC never
  // reports as done what was not.
  virtual bool blackhole_identity(const std::vector<std::uint8_t>& identity_hash, std::optional<double> until,
                                  const std::optional<std::string>& reason);
  virtual bool unblackhole_identity(const std::vector<std::uint8_t>& identity_hash);
  struct Blackholed {
    std::vector<std::uint8_t> identity_hash;
    std::optional<double> until;
    std::optional<std::string> reason;
  };
  virtual std::vector<Blackholed> blackholed_identities() const;
  enum class DestinationDataMark : std::uint8_t { Used, Retain, Unretain };
  virtual bool mark_destination_data(const telvane_core::DestinationHash& destination, DestinationDataMark mark);
};

}  // namespace telvane_std::rpc
