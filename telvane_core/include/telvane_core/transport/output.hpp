// What the mesh transport hands out: its configuration, the actions for the
// driver (bytes to transmit), the events for the node, the routing error and
// the per-interface announce queues that hold announces back while an
// interface's announce budget is spent.
//
// Plain values; safe to use from any thread like any value type. The
// transport fills its queues during one node entry point and the node takes
// them whole at its end.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error_cases.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_core/transport/tables.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::transport {

struct TransportConfig {
  // Minimum spacing of one destination's announces; none switches the
  // per-destination rate check off.
  std::optional<std::uint64_t> announce_rate_target_ms;
  // Lifetime of a new or refreshed path.
  std::uint64_t path_expiry_secs = 604800;
  // While an announce-table entry is younger than this, further announces of
  // its destination count as rate-limited.
  std::uint64_t announce_hold_window_ms = 2000;
  // Extra blocking time once a destination exceeds its announce rate.
  std::uint64_t announce_rate_penalty_ms = 0;
  // Length limit of one interface's announce queue.
  std::uint64_t max_queued_announces = 16384;
  // Random hashes kept per path, newest last.
  std::uint64_t max_random_blobs = 64;
  // Relay for other nodes: forward packets, rebroadcast announces, answer
  // path requests for others.
  bool enable_transport = false;
  // A relayed packet with more hops is dropped.
  std::uint8_t max_hops = 128;
  // Announce rate violations tolerated before a destination is blocked.
  std::uint8_t announce_rate_grace = 0;
};

// Instructions to the driver; the data is a serialized packet.
namespace action {
// Send on every interface, except `exclude_interface` when present.
struct Broadcast {
  Bytes data;
  std::optional<InterfaceId> exclude_interface;
  bool operator==(const Broadcast&) const = default;
};
struct SendOnInterface {
  InterfaceId interface_index = 0;
  Bytes data;
  bool operator==(const SendOnInterface&) const = default;
};
}  // namespace action
using TransportAction = std::variant<action::Broadcast, action::SendOnInterface>;

// Work for the node, in the order it happened.
namespace event {
struct AnnounceReceived {
  destination::ReceivedAnnounce announce;
  InterfaceId interface_index = 0;
};
struct PacketReceived {
  packet::Packet packet;
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
  std::optional<Hash32> packet_hash;
};
struct PathFound {
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
  std::uint8_t hops = 0;
};
struct PathLost {
  DestinationHash destination_hash;
};
struct PathRequestReceived {
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
};
// Never queued by the transport: the node reports interface loss itself.
struct InterfaceDown {
  InterfaceId interface_index = 0;
};
struct ProofRequested {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
};
// A proof of a packet this node sent. The node checks it with the identity
// of the receipt's destination, never with a key the proof brings along.
struct ProofReceived {
  // Always the 96-byte explicit form: packet hash, then signature.
  Bytes proof;
  Hash16 packet_hash{};
  DestinationHash destination_hash;
  Hash32 full_packet_hash{};
};
struct ReceiptTimeout {
  Hash16 packet_hash{};
};
}  // namespace event
using TransportEvent = std::variant<event::AnnounceReceived, event::PacketReceived, event::PathFound, event::PathLost,
                                    event::PathRequestReceived, event::InterfaceDown, event::ProofRequested,
                                    event::ProofReceived, event::ReceiptTimeout>;

namespace routing_error {
// "no path to destination"
struct NoPath {
  static constexpr std::string_view kind = "NoPath";
  std::string message() const;
};
// "pacing delay, ready at {} ms"
struct PacingDelay {
  static constexpr std::string_view kind = "PacingDelay";
  std::uint64_t ready_at_ms = 0;
  std::string message() const;
};
// "packet error: {}"
struct Packet {
  static constexpr std::string_view kind = "Packet";
  packet::PacketError error;
  std::string message() const;
};
// "announce error: {}"
struct Announce {
  static constexpr std::string_view kind = "Announce";
  destination::AnnounceError error;
  std::string message() const;
};
}  // namespace routing_error

class RoutingError : public common::ErrorCases<routing_error::NoPath, routing_error::PacingDelay, routing_error::Packet,
                                               routing_error::Announce> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// One announce held back on a capped interface.
struct QueuedAnnounce {
  Bytes data;
  std::uint64_t queued_at_ms = 0;
  std::uint8_t hops = 0;
};

// An interface's announce budget: announces may take `announce_cap_percent`
// of `bitrate_bps`; what does not fit yet waits in `queued`.
struct AnnounceQueue {
  std::deque<QueuedAnnounce> queued;
  std::uint64_t allowed_at_ms = 0;
  std::uint32_t bitrate_bps = 0;
  std::uint32_t announce_cap_percent = 0;

  // Milliseconds the interface must stay quiet after sending `size` bytes of
  // announce: 0 when the budget is under 100 bit/s-percent (no cap).
  std::uint64_t airtime_wait_ms(std::size_t size) const noexcept;
};

// Checks and strips an interface access code. The node installs one per
// interface that uses a code; the transport only calls it.
class IfacCheck {
 public:
  virtual ~IfacCheck() = default;
  // The frame without its code and with the code flag cleared, or nothing
  // when the frame does not carry a valid code for this interface.
  virtual std::optional<Bytes> verify(ByteView frame) const = 0;
};

}  // namespace telvane_core::transport
