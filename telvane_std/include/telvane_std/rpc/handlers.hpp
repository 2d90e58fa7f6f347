#pragma once

// The replies of the shared-instance RPC, built from the node's tables and
// the driver's interface counters. The caller holds the node lock for the
// whole call; the statistics reply takes the counters' and then the status
// table's lock. Paths and rates are stamped on the node's monotonic clock;
// replies carry wall-clock seconds since 1970, placed by how long ago on
// that clock each stamp was.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telvane_std/rpc/request.hpp"
#include "telvane_std/rpc/rpc_node.hpp"
#include "telvane_std/rpc/server.hpp"

namespace telvane_std::rpc {

struct ReplyInputs {
  RpcNode& node;
  std::chrono::steady_clock::time_point started_at;
  InterfaceCountersTable& interface_counters;
  InterfaceStatusTable& interface_status;
  std::size_t auto_interface_peers = 0;
};

RpcValue build_reply(const RpcRequest& request, const ReplyInputs& inputs);
// build_reply, encoded in `codec`.
RpcResult<std::vector<std::uint8_t>> handle_request(const RpcRequest& request, const ReplyInputs& inputs,
                                                    RpcCodec codec);

// "AutoInterface", "TCPClientInterface", ... from the name's prefix.
std::string_view interface_type_name(std::string_view name) noexcept;
// The text between the first "[" and the first "]" after it; else the name.
std::string_view interface_short_name(std::string_view name) noexcept;

// Samples every interface's counters into bit rates (the traffic-counter
// thread's step, once a second).
void sample_interface_counters(InterfaceCountersTable& table, std::chrono::steady_clock::time_point now);
// The traffic-counter thread's body: samples every `period` while the table
// lives, and returns once it is gone (it holds the table only while it
// samples).
void run_traffic_sampler(std::weak_ptr<InterfaceCountersTable> table,
                         std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace telvane_std::rpc
