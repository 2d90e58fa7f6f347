#pragma once
// The mesh over one UDP socket: every packet the node sends on the interface
// leaves as one datagram to one fixed forward address (unicast or
// broadcast), and every datagram that arrives, from anyone, is one received
// packet. No framing, no peer table.
//
// `start` binds the socket and spawns the interface task on the runtime; the
// task ends when its handle is dropped, when the driver is gone, or on a
// receive error; the task owns the socket, the driver the handle
// (interface_handle.hpp). `start` may be called from any thread. Logs go to target
// "telvane_std::interfaces::udp".

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "common/runtime.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/socket_error.hpp"

namespace telvane_std::interfaces::udp {

// The largest datagram taken whole; a longer one is delivered cut to this.
inline constexpr std::uint32_t kUdpHwMtu = 1064;
inline constexpr std::size_t kUdpChannelCapacity = 256;

// Binds `listen` (no address reuse) with broadcast sending on, and returns
// the interface's handle; the bind's failure is returned and nothing runs.
tl::expected<InterfaceHandle, SocketError> start(common::Runtime& runtime, telvane_core::InterfaceId id,
                                                 std::string name, const boost::asio::ip::udp::endpoint& listen,
                                                 const boost::asio::ip::udp::endpoint& forward);

}  // namespace telvane_std::interfaces::udp
