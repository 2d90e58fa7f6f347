#pragma once

// The shared-instance RPC server: local management programs ask a running
// node for its interface statistics, paths and links, and may drop paths.
// It listens on the abstract Unix socket "rns/{instance}/rpc" and speaks the
// connection protocol of Python's multiprocessing module: 4-byte big-endian
// length-prefixed messages, a mutual HMAC challenge-response over a shared
// 32-byte key ("#CHALLENGE#", "{sha256}", "#WELCOME#", "#FAILURE#"), then
// one request and its reply per connection (request.hpp).
//
// Anyone on the host can reach an abstract socket, so the server refuses
// before it trusts: a connection from another user (SO_PEERCRED) is closed
// at once unless same_user_only is off; until the client has proved the
// key, a message longer than max_unauthenticated_message closes the
// connection; every connection has one deadline for all its reads and
// writes; at most max_connections are served at once, and those beyond are
// closed as they arrive. The key is compared in constant time and never
// logged.
//
// Ownership: listen() starts the accept task on the runtime and returns the
// server's handle; the accept loop ends when the handle is closed or
// dropped, or the runtime shuts down; connections in progress finish (or
// meet their deadline). The tables in the context are shared with the
// driver. Logs go to target "telvane_std::rpc".
//
// Thread-safety: the handle's members may be called from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/rpc/request.hpp"
#include "telvane_std/rpc/rpc_node.hpp"

namespace common {
class Runtime;
}  // namespace common

namespace telvane_std::rpc {

// The driver's table of interface traffic counters, and of whether each
// interface is up; each behind its own lock. Whoever holds both takes the
// node lock first, then counters, then status.
struct InterfaceCountersTable {
  std::mutex mutex;
  std::map<telvane_core::InterfaceId, std::shared_ptr<interfaces::InterfaceCounters>> entries;
};
struct InterfaceStatusTable {
  std::mutex mutex;
  std::map<telvane_core::InterfaceId, bool> entries;
};

using AuthKey = std::array<std::uint8_t, 32>;

struct RpcLimits {
  std::size_t max_connections = 32;
  std::size_t max_unauthenticated_message = 64 * 1024;
  // Requests are one small dict; nothing a client sends is held beyond this.
  std::size_t max_request = 1024 * 1024;
  // From accept to the reply written.
  std::chrono::milliseconds connection_timeout{10'000};
  bool same_user_only = true;
};

struct RpcServerContext {
  // The node and the lock the driver keeps it behind.
  std::shared_ptr<std::mutex> node_mutex;
  std::shared_ptr<RpcNode> node;
  common::Secret<AuthKey> auth_key{AuthKey{}};
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::shared_ptr<InterfaceCountersTable> interface_counters = std::make_shared<InterfaceCountersTable>();
  std::shared_ptr<InterfaceStatusTable> interface_status = std::make_shared<InterfaceStatusTable>();
  // The AutoInterface's current peer count; empty when there is none.
  std::function<std::size_t()> auto_interface_peers;
  RpcLimits limits;
};

// "rns/{instance}/rpc"
std::string rpc_socket_name(std::string_view instance_name);

class RpcServer {
 public:
  struct State;
  explicit RpcServer(std::shared_ptr<State> state);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  ~RpcServer();  // close()

  const std::string& socket_name() const;
  // Connections being served now.
  std::size_t active_connections() const;
  // Connections closed on arrival: over the limit, or from another user.
  std::uint64_t refused_connections() const;
  // Stops accepting; the socket name is free once the accept task has ended.
  void close();

 private:
  std::shared_ptr<State> state_;
};

// Binds the abstract socket (the name must fit the 107 bytes of an abstract
// address: Io "abstract socket name must be shorter than SUN_LEN"; a name in
// use gives the system's address-in-use error) and starts accepting. A key
// of all zero bytes, the context's default, is refused.
RpcResult<std::unique_ptr<RpcServer>> listen(common::Runtime& runtime, std::string_view instance_name,
                                             RpcServerContext context);

}  // namespace telvane_std::rpc
