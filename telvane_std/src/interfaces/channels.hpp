#pragma once
// The two channels between an interface handle and its task, and the task's
// side of them. Private to the interface kinds.
//
// The incoming channel carries packets and, last, one empty item that says
// the task has ended: a plain close would throw away the packets still
// queued. Closing either channel from the handle's side tells the task that
// the driver is gone.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "telvane_std/interfaces/interface_handle.hpp"

namespace telvane_std::interfaces::detail {

using OutgoingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<OutgoingPacket>)>;
using IncomingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Bytes>)>;

struct InterfaceChannels {
  // Throws std::invalid_argument for a capacity of 0: the configuration
  // refuses it before any interface is built.
  InterfaceChannels(const boost::asio::any_io_executor& executor, std::size_t capacity);
  OutgoingChannel outgoing;
  IncomingChannel incoming;
};

// What the task holds: the receiving end of the outgoing channel and the
// sending end of the incoming one.
class InterfacePort {
 public:
  explicit InterfacePort(std::shared_ptr<InterfaceChannels> channels) : channels_(std::move(channels)) {}
  InterfacePort(InterfacePort&&) = default;
  InterfacePort& operator=(InterfacePort&&) = default;
  ~InterfacePort();  // stops taking outgoing packets

  // The next outgoing packet (one handed back first); nothing once the
  // handle is gone, or when woken by wake_outgoing.
  common::Task<std::optional<OutgoingPacket>> next_outgoing();
  // The next outgoing packet if one is queued, without waiting.
  std::optional<OutgoingPacket> try_next_outgoing();
  // Wakes a next_outgoing that waits; without a waiter the wake-up is
  // dropped by the next call.
  void wake_outgoing();
  // Keeps a packet that was taken but not written for the next call.
  void hand_back(OutgoingPacket packet) { held_ = std::move(packet); }
  bool outgoing_closed() const;
  // Waits for room; false once the driver is gone.
  common::Task<bool> deliver(Bytes packet);
  // Without waiting: true when the channel took `packet`; otherwise it is
  // left as it was (full, or the driver gone).
  bool try_deliver(Bytes& packet);
  bool driver_gone() const;
  // Marks the end after the delivered packets (waiting for room) and stops
  // taking outgoing packets.
  common::Task<void> finish();

 private:
  std::shared_ptr<InterfaceChannels> channels_;
  std::optional<OutgoingPacket> held_;
  bool wake_requested_ = false;
  bool finished_ = false;
};

// Builds the channels, counters and shared state of a new interface; the
// handle gets `settings` and the returned port goes to the task.
struct NewInterface {
  InterfaceHandle handle;
  InterfacePort port;
  std::shared_ptr<InterfaceCounters> counters;
  std::shared_ptr<InterfaceSharedState> shared_state;
};
NewInterface make_interface(const boost::asio::any_io_executor& executor, InterfaceHandle::Settings settings,
                            std::size_t capacity, bool online);

}  // namespace telvane_std::interfaces::detail
