#pragma once
// The local shared-instance socket: several programs on one host share one
// mesh node. The shared instance listens on the abstract Unix stream socket
// "rns/{instance}" and makes every accepted connection an interface of its
// own (a local client, handed to the driver on its new-connection queue); a
// program in client mode connects to it and has that connection as its only
// interface. Packets travel HDLC-framed, as over TCP.
//
// Anyone on the host may connect to an abstract socket, so both sides check
// the peer's credentials: the server refuses a connection from another user,
// and a client refuses a listener that another user runs.
//
// The functions start tasks on the given runtime and return at once; they may
// be called from any thread. Logs go to target
// "telvane_std::interfaces::local".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/runtime.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/socket_error.hpp"

namespace telvane_std::interfaces::local {

inline constexpr std::uint32_t kLocalHwMtu = 262144;
inline constexpr std::size_t kLocalChannelCapacity = 4096;
// The longest socket name: the address's path field less its leading zero.
inline constexpr std::size_t kMaxSocketName = 107;

// "rns/{instance}".
std::string socket_name(std::string_view instance_name);

// Binds and listens, then accepts until `new_connections` is closed. Each
// connection of this user takes the next id of `next_id` and is named
// "Local[{socket name}]/{n}" with n counting from 0. Fails when the name is
// too long or another instance holds it. `capacity` must be at least 1.
tl::expected<void, SocketError> start_server(common::Runtime& runtime, std::string_view instance_name,
                                             std::shared_ptr<std::atomic<std::uint64_t>> next_id,
                                             std::shared_ptr<HandleQueue> new_connections,
                                             std::size_t capacity = kLocalChannelCapacity);

// Connects to a running shared instance of this user; the interface is named
// "LocalClient[{instance}]" and is never reconnected.
tl::expected<InterfaceHandle, SocketError> connect(common::Runtime& runtime, telvane_core::InterfaceId id,
                                                   std::string_view instance_name,
                                                   std::size_t capacity = kLocalChannelCapacity);

}  // namespace telvane_std::interfaces::local
