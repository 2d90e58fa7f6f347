/*
 * Runs a serial interface as one long-lived task that opens the line, optionally configures a
 * radio, moves HDLC-framed packets both ways and reopens the line after a loss. spawn() checks the
 * settings, builds the state shared between the returned handle and the task, and starts
 * serial_task(). For each open line the task finishes the radio exchange first, then runs
 * read_side() and write_side() together on one Connection until both have ended. Packets pass
 * between the line and the driver through the InterfacePort, which outlives the single
 * connections, so its queues carry over a reconnect.
 */
#include "telvane_std/interfaces/serial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include "ascii_lower.hpp"
#include "common/log.hpp"
#include "interfaces/channels.hpp"
#include "interfaces/serial_line.hpp"
#include "telvane_core/loranode/radio.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/tcp.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::interfaces {
std::string SetupError::message() const { return common::case_message(*this); }
}  // namespace telvane_std::interfaces

namespace telvane_std::interfaces::serial {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kLog = "telvane_std::interfaces::serial";
constexpr std::size_t kReadBufferSize = 1024;
constexpr std::size_t kAckReadSize = 64;
constexpr int kConfigAttempts = 3;
// Read limit while no frame is partly received. Its expiry is no error: read_side() just starts
// another read.
constexpr std::chrono::seconds kIdleWait{3600};
constexpr std::uint16_t kRadioSetting16 = 24;
constexpr std::array<std::uint8_t, 3> kAck = {0xA4, 0xA4, 0x01};
// Makes asio operations return their error code as a value, so a failed wait or read does not
// throw through the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Values outside 5 to 8 are not rejected but become eight bits, so 0 and 9 both give
// DataBits::Eight.
DataBits data_bits_from(std::uint8_t value) {
  switch (value) {
    case 5: return DataBits::Five;
    case 6: return DataBits::Six;
    case 7: return DataBits::Seven;
    default: return DataBits::Eight;
  }
}

// Accepts the full word or its first letter. Other text, the empty string included, means no
// parity rather than an error.
Parity parity_from(std::string_view text) {
  const std::string word = telvane_std::detail::ascii_lower(text);
  if (word == "even" || word == "e") return Parity::Even;
  if (word == "odd" || word == "o") return Parity::Odd;
  return Parity::None;
}

StopBits stop_bits_from(std::uint8_t value) { return value == 2 ? StopBits::Two : StopBits::One; }

namespace {

// State that lives as long as the interface, across reconnects. The runtime is held weakly so that
// the task does not keep it alive, and each use has to lock it first. The airtime pointer and its
// mutex are set only when a radio is configured; the interface handle holds the same two objects,
// hence the mutex.
struct Shared {
  SerialConfig config;
  std::weak_ptr<common::Runtime> runtime;
  std::shared_ptr<InterfaceCounters> counters;
  std::shared_ptr<std::mutex> airtime_mutex;
  std::shared_ptr<AirtimeCredit> airtime;
};

detail::LineSettings line_settings(const SerialConfig& config) {
  return detail::LineSettings{config.speed, config.data_bits, config.parity, config.stop_bits};
}

// The radio configuration exchange: three attempts, each a write, a flush
// and a wait for the ACK frame. Whatever the modem sends meanwhile is not
// for the node.
common::Task<bool> configure_radio(asio::serial_port& line, Shared& shared) {
  const SerialConfig& config = shared.config;
  // Requires config.radio to be set; serial_task() checks that before calling.
  const SerialRadioConfig& radio = *config.radio;
  const auto message = telvane_core::loranode::encode_serial_radio_config(telvane_core::loranode::SerialRadioConfig{
      static_cast<std::uint32_t>(radio.frequency), radio.bandwidth, radio.spreading_factor, radio.coding_rate,
      static_cast<std::uint8_t>(radio.tx_power), kRadioSetting16,
      static_cast<std::uint8_t>(radio.csma_enabled ? 1 : 0)});
  std::vector<std::uint8_t> frame;
  // Framed once, since each attempt sends the same bytes.
  hdlc::frame(message, frame);
  std::vector<std::uint8_t> buffer(kAckReadSize);
  for (int attempt = 1; attempt <= kConfigAttempts; ++attempt) {
    VLOG_INFO(kLog, "Serial {}: sending radio config (attempt {}/3): freq={} sf={} bw={} cr={} txp={}", config.name,
              attempt, radio.frequency, radio.spreading_factor, radio.bandwidth, radio.coding_rate, radio.tx_power);
    if (auto ec = co_await detail::write_all(line, frame); ec) {
      VLOG_WARN(kLog, "Serial {}: config write failed: {}", config.name, ec.message());
      // A failed write or flush uses up an attempt and goes straight to the next one, without
      // waiting for the ACK window.
      continue;
    }
    if (auto ec = co_await detail::drain(line, shared.runtime); ec) {
      VLOG_WARN(kLog, "Serial {}: config flush failed: {}", config.name, ec.message());
      continue;
    }
    // A new deframer for each attempt, so half a frame left from the previous one cannot run into
    // the new reply.
    hdlc::Deframer deframer(kSerialHwMtu);
    // One fixed deadline per attempt. Each read gets only the time that is left, so a modem that
    // keeps sending other data cannot stretch the window.
    const auto deadline = std::chrono::steady_clock::now() + config.timing.ack_window;
    for (;;) {
      const auto left = detail::time_left(deadline);
      if (left.count() == 0) {
        VLOG_WARN(kLog, "Serial {}: config ACK timeout (attempt {})", config.name, attempt);
        break;
      }
      auto outcome = co_await detail::read_within(line, buffer, left);
      if (std::holds_alternative<detail::ReadTimedOut>(outcome)) break;
      if (const auto* ec = std::get_if<boost::system::error_code>(&outcome)) {
        VLOG_WARN(kLog, "Serial {}: config ACK read error: {}", config.name, ec->message());
        break;
      }
      const std::size_t n = std::get<std::size_t>(outcome);
      // Zero bytes is how read_within() reports end of file.
      if (n == 0) break;
      const auto frames = deframer.feed(std::span<const std::uint8_t>(buffer.data(), n));
      // The four-iterator form of std::equal also compares lengths, so a longer frame that merely
      // begins with the ACK bytes does not match.
      const bool acked = std::any_of(frames.begin(), frames.end(), [](const auto& f) {
        return std::equal(f.begin(), f.end(), kAck.begin(), kAck.end());
      });
      // Other frames are dropped and reading goes on until the deadline.
      if (!acked) continue;
      VLOG_INFO(kLog, "Serial {}: radio config ACK received", config.name);
      if (shared.airtime) {
        std::lock_guard lock(*shared.airtime_mutex);
        // The credit is rebuilt from the radio parameters, but the balance and its timestamp are
        // carried over. Otherwise each reconnect would reset the airtime budget.
        AirtimeCredit updated(shared.airtime->reference_len, radio.bandwidth, radio.spreading_factor,
                              radio.coding_rate);
        updated.balance_ms = shared.airtime->balance_ms;
        updated.last_update_ms = shared.airtime->last_update_ms;
        *shared.airtime = updated;
      }
      co_return true;
    }
  }
  VLOG_ERROR(kLog, "Serial {}: radio config failed after 3 attempts", config.name);
  VLOG_WARN(kLog, "Serial {}: radio config not acknowledged, T114 uses defaults", config.name);
  // The caller ignores this result: the line is put to use even when the radio has not confirmed
  // its settings.
  co_return false;
}

// One open line. Reading and writing run side by side; the first side to end
// closes the line, which ends the other.
struct Connection {
  asio::serial_port line;
  const std::string& name;
  // Set once by stop() and checked by both sides after each wait, to tell a deliberate close from
  // a line error.
  bool stopping = false;

  // Called by whichever side ends first and again by the other, where the early return makes it a
  // no-op. The flag is set before the line is closed and the writer woken, so a side that resumes
  // because of either already sees it.
  void stop(detail::InterfacePort& port) {
    if (stopping) return;
    stopping = true;
    detail::close_line(line);
    port.wake_outgoing();
  }
};

common::Task<void> read_side(Connection& connection, Shared& shared, detail::InterfacePort& port) {
  const SerialTiming& timing = shared.config.timing;
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  hdlc::Deframer deframer(kSerialHwMtu);
  auto last_read = std::chrono::steady_clock::now();
  while (!connection.stopping) {
    // Between frames the read may wait long; inside a frame it gets only what remains of
    // frame_timeout. With a timeout of 100 ms and 40 ms since the last bytes, the limit is 60 ms.
    std::chrono::steady_clock::duration limit = kIdleWait;
    if (deframer.in_frame()) {
      const auto idle = std::chrono::steady_clock::now() - last_read;
      if (idle >= timing.frame_timeout) {
        VLOG_TRACE(kLog, "Serial {}: frame timeout, discarding partial frame", connection.name);
        // Without the reset, the stale start of a frame would be joined to whatever arrives next.
        deframer.reset();
        continue;
      }
      limit = timing.frame_timeout - idle;
    }
    auto outcome = co_await detail::read_within(connection.line, buffer, limit);
    // Checked before the outcome is looked at, because closing the line from the other side also
    // ends this read, and that is not worth an error message.
    if (connection.stopping) break;
    if (std::holds_alternative<detail::ReadTimedOut>(outcome)) {
      if (deframer.in_frame()) {
        VLOG_TRACE(kLog, "Serial {}: frame timeout, discarding partial frame", connection.name);
        deframer.reset();
      }
      continue;
    }
    if (const auto* ec = std::get_if<boost::system::error_code>(&outcome)) {
      VLOG_DEBUG(kLog, "Serial interface {} read error: {}", connection.name, ec->message());
      break;
    }
    const std::size_t n = std::get<std::size_t>(outcome);
    if (n == 0) {
      VLOG_DEBUG(kLog, "Serial interface {} EOF", connection.name);
      break;
    }
    // Restarts the partial-frame timeout: it measures silence since the last bytes, not the age of
    // the frame.
    last_read = std::chrono::steady_clock::now();
    // The deframer only keeps a running count, so comparing it before and after the feed shows
    // whether this read dropped an oversized frame.
    const std::uint64_t oversize_before = deframer.oversize_dropped();
    auto packets = deframer.feed(std::span<const std::uint8_t>(buffer.data(), n));
    if (deframer.oversize_dropped() != oversize_before)
      VLOG_TRACE(kLog, "Serial {}: frame exceeds HW_MTU ({}), discarding", connection.name, kSerialHwMtu);
    bool delivered = true;
    for (auto& packet : packets) {
      if (!delivered) break;
      shared.counters->rx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
      // No further bytes are read while deliver() is waiting. A false result ends the read side
      // and, through stop(), the whole connection.
      delivered = co_await port.deliver(std::move(packet));
    }
    if (!delivered) break;
  }
  connection.stop(port);
}

common::Task<void> write_side(Connection& connection, Shared& shared, detail::InterfacePort& port) {
  std::vector<std::uint8_t> frame;
  frame.reserve(1000);
  while (!connection.stopping) {
    auto packet = co_await port.next_outgoing();
    // Comes up empty when the channel is closed, and also when stop() wakes the writer; only the
    // first is logged.
    if (!packet) {
      if (!connection.stopping) VLOG_DEBUG(kLog, "Serial interface {} outgoing channel closed", connection.name);
      break;
    }
    // The line may have gone down while this side waited. Nothing of the packet has been written
    // yet, so handing it back cannot send it twice.
    if (connection.stopping) {
      port.hand_back(std::move(*packet));  // the next line sends it
      break;
    }
    VLOG_DEBUG(kLog, "Serial interface {} TX {} bytes", connection.name, packet->data.size());
    hdlc::frame(packet->data, frame);
    if (auto ec = co_await detail::write_all(connection.line, frame); ec) {
      if (!connection.stopping) VLOG_DEBUG(kLog, "Serial interface {} write error: {}", connection.name, ec.message());
      break;
    }
    if (auto ec = co_await detail::drain(connection.line, shared.runtime); ec) {
      if (!connection.stopping) VLOG_DEBUG(kLog, "Serial interface {} flush error: {}", connection.name, ec.message());
      break;
    }
    // Reached only after both the write and the drain succeeded. Counts the framed size, whereas
    // rx_bytes counts packets after deframing.
    shared.counters->tx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
  }
  connection.stop(port);
}

// Takes the shared state by value so that the coroutine frame owns it; the config reference below
// and the name inside Connection point into it.
common::Task<void> serial_task(std::shared_ptr<Shared> shared, detail::InterfacePort port) {
  const SerialConfig& config = shared->config;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool opened_before = false;
  for (;;) {
    // stty is a child process: its start and exit are waited for on the
    // runtime's blocking lane, never on a worker.
    if (auto runtime = shared->runtime.lock())
      co_await runtime->run_blocking([&config] { detail::request_low_latency(config.port); });
    auto line = detail::open_serial_line(executor, config.port, line_settings(config));
    // A failed open is not final: it takes the same delay and retry as a lost line.
    if (!line) {
      VLOG_WARN(kLog, "Serial interface {}: open {} failed: {}", config.name, config.port, line.error());
    } else {
      VLOG_INFO(kLog, "Serial interface {} online on {}", config.name, config.port);
      // Announces reconnects only, so the first successful open sends nothing.
      if (opened_before && config.reconnect_tx) config.reconnect_tx->try_push(config.id);
      opened_before = true;
      // Has to finish before the two sides start, since the exchange reads the line itself and
      // would compete with read_side() for the ACK.
      if (config.radio) co_await configure_radio(*line, *shared);
      Connection connection{std::move(*line), config.name};
      // Waits for both sides, so neither still uses the connection when it is destroyed at the end
      // of this block.
      co_await (read_side(connection, *shared, port) && write_side(connection, *shared, port));
      detail::close_line(connection.line);
      VLOG_WARN(kLog, "Serial interface {}: port lost, will reconnect", config.name);
    }
    // A dropped handle closes both queues, one after the other: either says the driver is gone.
    if (port.driver_gone() || port.outgoing_closed()) {
      VLOG_DEBUG(kLog, "Serial interface {}: event loop shut down", config.name);
      break;
    }
    VLOG_INFO(kLog, "Serial interface {}: reconnecting in {}s", config.name,
              std::chrono::duration_cast<std::chrono::seconds>(config.timing.reconnect_delay).count());
    timer.expires_after(config.timing.reconnect_delay);
    co_await timer.async_wait(use_tuple);
    if (port.driver_gone() || port.outgoing_closed()) {
      VLOG_DEBUG(kLog, "Serial interface {}: event loop shut down", config.name);
      break;
    }
  }
  co_await port.finish();
}

// Runs before anything is created, so a rejected configuration leaves no task or channel behind.
// Without a radio only the buffer size is checked.
tl::expected<void, SetupError> check(const SerialConfig& config) {
  if (config.buffer == 0)
    return tl::unexpected(SetupError(InvalidSetting{config.name + ": buffer_size must be at least 1"}));
  if (!config.radio) return {};
  const SerialRadioConfig& radio = *config.radio;
  // Comes before the narrowing cast further down: a frequency up to 3 GHz fits into 32 bits, a
  // larger one might be cut to a value that looks valid.
  if (radio.frequency > telvane_core::loranode::kMaxFrequencyHz ||
      radio.frequency < telvane_core::loranode::kMinFrequencyHz)
    return tl::unexpected(SetupError(InvalidSetting{config.name + ": frequency out of range (137 MHz - 3 GHz)"}));
  // Radios take negative powers too; only the upper limit is the radio's rule.
  const auto power = static_cast<std::uint8_t>(std::max<int>(0, radio.tx_power));
  if (auto valid =
          telvane_core::loranode::validate_radio_config(static_cast<std::uint32_t>(radio.frequency), radio.bandwidth,
                                                        power, radio.spreading_factor, radio.coding_rate);
      !valid)
    return tl::unexpected(SetupError(InvalidSetting{config.name + ": " + valid.error().message()}));
  return {};
}

}  // namespace

tl::expected<InterfaceHandle, SetupError> spawn(common::Runtime& runtime, SerialConfig config) {
  if (auto valid = check(config); !valid) return tl::unexpected(valid.error());
  auto shared = std::make_shared<Shared>();
  // The runtime must be owned by a shared_ptr. Otherwise this pointer stays empty, and both the
  // low-latency request and the draining are skipped.
  shared->runtime = runtime.weak_from_this();
  shared->counters = std::make_shared<InterfaceCounters>();
  if (config.radio) {
    shared->airtime_mutex = std::make_shared<std::mutex>();
    shared->airtime = std::make_shared<AirtimeCredit>(kAirtimeReferenceLength, config.radio->bandwidth,
                                                      config.radio->spreading_factor, config.radio->coding_rate);
    // A fresh budget is full, also in a process whose mesh clock has only
    // just started (a zero balance would then refuse the second packet).
    shared->airtime->balance_ms = shared->airtime->cap_ms;
  }
  InterfaceHandle::Settings settings;
  settings.name = config.name;
  settings.id = config.id;
  settings.hw_mtu = kSerialHwMtu;
  // Shared by the handle returned to the caller and the port given to the task, which makes it the
  // link between the two.
  auto channels = std::make_shared<detail::InterfaceChannels>(runtime.executor(), config.buffer);
  auto state = std::make_shared<InterfaceSharedState>(runtime.executor(), true);
  InterfaceHandle handle(std::move(settings), channels, shared->counters, std::move(state), shared->airtime_mutex,
                         shared->airtime);
  common::SpawnOptions options;
  options.name = config.name;
  options.at_shutdown = common::AtShutdown::cancel;
  // Moved only now, because the handle settings, the channel size and the task name above are
  // still read from config.
  shared->config = std::move(config);
  runtime.spawn(serial_task(std::move(shared), detail::InterfacePort(std::move(channels))), std::move(options));
  return handle;
}

}  // namespace telvane_std::interfaces::serial

VISTREL_FRAME_DELETE_WARNING_ON
