#pragma once
// How the driver holds one mesh interface. Every interface (a TCP connection,
// a serial line, ...) runs as a task of its own on the common runtime; the
// driver never touches its socket or device. It holds an InterfaceHandle,
// whose two bounded channels are the only path for packets: outgoing (node to
// task) and incoming (task to node, one deframed packet per item, interface
// access code not yet checked).
//
// Ownership: the producer builds the handle and hands it to the driver, which
// owns it from then on. Dropping the handle closes both channels; the task
// notices and ends. Counters and the shared state are shared with the task.
//
// Thread-safety: a handle is used by one task at a time (the driver's run
// loop). send_with_priority and ready_at_ms never wait. The counters and the
// online flag are atomics, safe from any thread.
//
// Direct paths: a stream interface whose task was started on the driver's
// own strand (its creator was given that strand) can be attached there.
// Then the packets it reads reach the driver as they are deframed, and a
// send writes to the socket itself when nothing is queued for it, so a
// forwarded packet crosses no channel and wakes no other task. The channels
// stay the path for everything else: a packet queued while a write is in
// progress, and the interface's end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/task.hpp"
#include "telvane_core/ifac/ifac_config.hpp"
#include "telvane_core/types.hpp"

namespace telvane_std::interfaces {

using telvane_core::Bytes;

// What the core sees as an interface's MTU, whatever the medium's.
inline constexpr std::uint32_t kInterfaceMtu = 500;

struct OutgoingPacket {
  Bytes data;  // the whole packet, access code already applied
  // Set for a packet meant for this interface alone; queueing kinds send those
  // first, stream kinds ignore it.
  bool high_priority = false;
};

// Traffic counters of one interface, shared by the handle, its task and the
// driver's sampler.
class InterfaceCounters {
 public:
  using Clock = std::chrono::steady_clock;
  explicit InterfaceCounters(Clock::time_point created = Clock::now()) : last_sample_(created) {}

  std::atomic<std::uint64_t> rx_bytes{0};  // every byte read from the medium, framing included
  std::atomic<std::uint64_t> tx_bytes{0};  // every framed byte completely written

  // Turns the byte counts since the previous sample into bits per second;
  // a sample at or before the previous one changes nothing.
  void sample(Clock::time_point now);
  struct Rates {
    double rx_bps = 0;
    double tx_bps = 0;
  };
  Rates rates() const;
  Clock::time_point last_sample() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t previous_rx_ = 0;  // under mutex_, as are the three below
  std::uint64_t previous_tx_ = 0;
  Rates rates_;
  Clock::time_point last_sample_;
};

// Whether the interface has been up. Only the TCP client starts offline; a
// flag once set stays set.
class InterfaceSharedState {
 public:
  explicit InterfaceSharedState(const boost::asio::any_io_executor& executor, bool online);
  ~InterfaceSharedState();
  bool online() const noexcept { return online_.load(std::memory_order_acquire); }
  // Sets the flag and wakes every waiter.
  void set_online();
  // Ends once the flag is set.
  common::Task<void> wait_online();

 private:
  struct Notifier;
  std::atomic<bool> online_;
  std::unique_ptr<Notifier> notifier_;
};

// Milliseconds of the process's mesh clock: a monotonic clock whose start is
// fixed on first use (or by set_mesh_clock_epoch, which the node builder calls
// first), so that all interfaces agree.
std::uint64_t mesh_clock_ms();
// The mesh clock at a steady-clock instant already read.
std::uint64_t mesh_clock_ms_at(std::chrono::steady_clock::time_point at);
void set_mesh_clock_epoch(std::chrono::steady_clock::time_point epoch);

// The airtime budget of a radio interface: a token bucket in milliseconds of
// airtime that refills one per elapsed millisecond up to twice the airtime of
// a reference packet and lets a send take it down to minus one reference
// airtime. The settings are checked before this is built; a zero bandwidth
// gives packets an airtime no budget admits.
struct AirtimeCredit {
  AirtimeCredit(std::uint32_t reference_len, std::uint32_t bandwidth, std::uint8_t spreading_factor,
                std::uint8_t coding_rate);

  std::int64_t balance_ms = 0;
  std::uint64_t last_update_ms = 0;
  std::int64_t floor_ms = 0;
  std::int64_t cap_ms = 0;
  std::uint32_t reference_len = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;

  std::uint64_t airtime_of(std::uint32_t length) const;
  // Debits a packet of `length` at `now_ms` when the budget allows; false
  // (and nothing changed) when it does not.
  bool admit(std::uint32_t length, std::uint64_t now_ms);
  // The earliest time from which admit would succeed, if nothing else is sent.
  std::uint64_t ready_at_ms(std::uint32_t length, std::uint64_t now_ms) const;
};

enum class InterfaceErrorKind : std::uint8_t { BufferFull, Disconnected };
namespace interface_error {
using BufferFull = telvane_core::FixedCase<InterfaceErrorKind::BufferFull, "interface buffer full">;
using Disconnected = telvane_core::FixedCase<InterfaceErrorKind::Disconnected, "interface disconnected">;
}  // namespace interface_error
class InterfaceError : public common::ErrorCases<interface_error::BufferFull, interface_error::Disconnected> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

namespace detail {
struct InterfaceChannels;
}

class InterfaceHandle {
 public:
  struct Settings {
    std::string name;
    telvane_core::InterfaceId id = 0;
    std::optional<std::uint32_t> hw_mtu;
    std::optional<std::uint32_t> bitrate;
    bool is_local_client = false;
    std::optional<telvane_core::ifac::IfacConfig> ifac;
    // Each of its connections runs to one other node, which ends the links
    // on it with the connection (a TCP client's): once it connected again,
    // the links of the connection before are dead.
    bool links_end_with_connection = false;
  };

  InterfaceHandle(Settings settings, std::shared_ptr<detail::InterfaceChannels> channels,
                  std::shared_ptr<InterfaceCounters> counters, std::shared_ptr<InterfaceSharedState> shared_state,
                  std::shared_ptr<std::mutex> airtime_mutex = nullptr,
                  std::shared_ptr<AirtimeCredit> airtime = nullptr);
  InterfaceHandle(InterfaceHandle&&) noexcept;
  InterfaceHandle& operator=(InterfaceHandle&&) noexcept;
  InterfaceHandle(const InterfaceHandle&) = delete;
  InterfaceHandle& operator=(const InterfaceHandle&) = delete;
  ~InterfaceHandle();  // closes both channels

  telvane_core::InterfaceId id() const noexcept { return settings_.id; }
  const std::string& name() const noexcept { return settings_.name; }
  std::uint32_t mtu() const noexcept { return kInterfaceMtu; }
  std::optional<std::uint32_t> hw_mtu() const noexcept { return settings_.hw_mtu; }
  std::optional<std::uint32_t> bitrate() const noexcept { return settings_.bitrate; }
  bool is_local_client() const noexcept { return settings_.is_local_client; }
  bool links_end_with_connection() const noexcept { return settings_.links_end_with_connection; }
  std::optional<telvane_core::ifac::IfacConfig>& ifac() noexcept { return settings_.ifac; }
  const std::shared_ptr<InterfaceCounters>& counters() const noexcept { return counters_; }
  const std::shared_ptr<InterfaceSharedState>& shared_state() const noexcept { return shared_state_; }

  // True while the interface task still takes outgoing packets.
  bool is_online() const;
  tl::expected<void, InterfaceError> send(std::span<const std::uint8_t> data) {
    return send_with_priority(data, false);
  }
  // Queues a copy of `data` without waiting: BufferFull when the queue is
  // full or the airtime budget refuses it (an airtime debit stands even when
  // the queue then refuses), Disconnected once the task has ended.
  tl::expected<void, InterfaceError> send_with_priority(std::span<const std::uint8_t> data, bool high_priority);
  // The same, taking `data` without a copy when the packet is queued; a
  // refused packet is left in `data`.
  tl::expected<void, InterfaceError> send_with_priority(Bytes&& data, bool high_priority);
  // The airtime of a packet of the budget's reference length; nothing for an
  // interface without an airtime budget.
  std::optional<std::uint64_t> reference_airtime_ms() const;
  bool has_airtime_budget() const noexcept { return airtime_ != nullptr; }
  // The earliest mesh-clock time a packet of `length` may be sent.
  std::uint64_t ready_at_ms(std::uint32_t length, std::uint64_t now_ms) const;

  // The next received packet; nothing once the task has ended and every
  // packet it delivered has been taken. Not to be abandoned while it waits
  // (Boost 1.81's channels then refuse to queue without waiting).
  common::Task<std::optional<Bytes>> receive();
  // What receive would answer at once, without waiting: a packet, the end
  // (as receive's nothing), or that nothing has been delivered yet.
  struct Polled {
    enum class State : std::uint8_t { packet, ended, nothing_yet };
    State state = State::nothing_yet;
    Bytes packet;
  };
  Polled try_receive();

  // Closes both channels now, as dropping the handle does; for an owner
  // that must end the interface while a reader still holds the handle.
  void close() noexcept;

  // Attaches the driver running on `strand`, which has to be the strand the
  // interface's task runs on (else false, and nothing changes). From then on,
  // on that strand: the packets the task reads go to `sink` as they are
  // deframed (it answers how many it took, in order; the rest take the
  // incoming channel), and a send is framed into the connection's next write
  // when nothing is queued or being written for it, to go out at flush().
  // Closing the handle detaches it.
  using DirectSink = std::function<std::size_t(std::span<Bytes>)>;
  bool attach_direct(const boost::asio::any_io_executor& strand, DirectSink sink);
  // True when a send since the last flush went into the next write.
  bool flush_pending() const noexcept { return flush_pending_; }
  // Writes what sends staged, without waiting; on the attached strand.
  void flush();

 private:
  Settings settings_;
  std::shared_ptr<detail::InterfaceChannels> channels_;
  std::shared_ptr<InterfaceCounters> counters_;
  std::shared_ptr<InterfaceSharedState> shared_state_;
  std::shared_ptr<std::mutex> airtime_mutex_;
  std::shared_ptr<AirtimeCredit> airtime_;
  bool ended_ = false;
  bool attached_ = false;
  bool flush_pending_ = false;
};

// The driver's channel of interfaces created while it runs (accepted
// connections), bounded. Closing it tells the producers to stop.
// Thread-safe.
class HandleQueue {
 public:
  HandleQueue(const boost::asio::any_io_executor& executor, std::size_t capacity);
  ~HandleQueue();
  // Waits for room; false when the queue is closed (the handle is dropped).
  common::Task<bool> push(InterfaceHandle handle);
  // Without waiting; a refused handle is dropped.
  enum class TryPush : std::uint8_t { pushed, full, closed };
  TryPush try_push(InterfaceHandle handle);
  // Nothing once closed.
  common::Task<std::optional<InterfaceHandle>> pop();
  // Ends when the queue is closed.
  common::Task<void> wait_closed();
  void close();
  bool is_open() const;

  // A listener that pushes into this queue holds a lease while its socket is
  // open, so that whoever closes the queue can wait until no listener holds
  // its port any more. The lease may outlive the queue.
  std::shared_ptr<void> lease_listener();
  // Blocks until every lease is returned or `timeout` has passed; true when
  // none is held. Never call it on a runtime worker: the listeners need one.
  bool wait_listeners_closed(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  struct Listeners;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace telvane_std::interfaces
