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
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/runtime.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"

namespace telvane_std::interfaces::detail {

using OutgoingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<OutgoingPacket>)>;
using IncomingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Bytes>)>;

// The write side of a connection whose task runs on the driver's strand, as
// the driver sees it there: a packet may skip the outgoing channel, and the
// task, when the connection writes nothing else.
class DirectWriter {
 public:
  // Frames `packet` into the next write when nothing is queued or being
  // written before it; false when it has to take the outgoing channel.
  virtual bool stage(std::span<const std::uint8_t> packet) = 0;
  // Writes what was staged without waiting; what the medium does not take
  // at once the write side writes, and until it has, packets take the channel.
  virtual void flush() = 0;

 protected:
  ~DirectWriter() = default;
};

struct InterfaceChannels {
  // Throws std::invalid_argument for a capacity of 0: the configuration
  // refuses it before any interface is built.
  InterfaceChannels(const boost::asio::any_io_executor& executor, std::size_t capacity,
                    std::optional<boost::asio::any_io_executor> task_strand = std::nullopt);
  OutgoingChannel outgoing;
  IncomingChannel incoming;
  // The strand the task runs on, when its creator was given one: only a
  // driver on that same strand may take the two paths below.
  std::optional<boost::asio::any_io_executor> task_strand;
  // Touched only on task_strand. The driver's intake of received packets,
  // set while a handle is attached: it answers how many of them it took,
  // in order; the others take the incoming channel.
  std::function<std::size_t(std::span<Bytes>)> sink;
  // The running connection's write side, while one runs and can write
  // without waiting.
  DirectWriter* writer = nullptr;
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
  // Hands `packets` to an attached driver at once, on the task's strand;
  // how many of the first it took (none when no driver is attached), the
  // rest to be delivered through the channel, in order.
  std::size_t deliver_direct(std::span<Bytes> packets) {
    return channels_->sink ? channels_->sink(packets) : 0;
  }
  // Offers `writer` to an attached driver until it is withdrawn (nullptr).
  void set_direct_writer(DirectWriter* writer) { channels_->writer = writer; }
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
// A task given `task_strand` has to run on it (spawn_task does that).
NewInterface make_interface(const boost::asio::any_io_executor& executor, InterfaceHandle::Settings settings,
                            std::size_t capacity, bool online,
                            std::optional<boost::asio::any_io_executor> task_strand = std::nullopt);
// Starts an interface's task: on `task_strand` when given, else on a strand
// of its own.
void spawn_task(common::Runtime& runtime, const std::optional<boost::asio::any_io_executor>& task_strand,
                common::Task<void> task, common::SpawnOptions options);

}  // namespace telvane_std::interfaces::detail
