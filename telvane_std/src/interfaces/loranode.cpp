/*
 * Drives a LoRa radio over a serial line with KISS frames. spawn checks the settings and starts
 * one long-lived task, which loops: configure opens the line, detects the device, sends the radio
 * settings and compares what the device reports back; then a reader, a feeder and a transmitter
 * share a Connection until one of them stops it. After a pause the loop starts again, unless the
 * node has dropped the interface. Packets pass from the feeder through the pacer, which decides
 * when the transmitter may write them. Shared outlives the single connections, while the pacer and
 * its queue do not.
 */
#include "telvane_std/interfaces/loranode.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/log.hpp"
#include "interfaces/channels.hpp"
#include "interfaces/seeded_random.hpp"
#include "interfaces/serial_line.hpp"
#include "telvane_core/loranode/kiss.hpp"
#include "telvane_core/loranode/radio.hpp"
#include "telvane_std/interfaces/loranode_pacing.hpp"
#include "telvane_std/interfaces/tcp.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::interfaces::loranode {

namespace asio = boost::asio;
namespace kiss = telvane_core::loranode;
using namespace asio::experimental::awaitable_operators;

std::string loranode_error::SerialPort::message() const { return "serial port error: " + text; }
std::string loranode_error::DeviceNotDetected::message() const { return "device not detected"; }
std::string loranode_error::FirmwareTooOld::message() const {
  return fmt::format("firmware {}.{} below minimum {}.{}", major, minor, min_major, min_minor);
}
std::string loranode_error::RadioConfigMismatch::message() const { return "radio config mismatch: " + text; }
std::string LoRaNodeError::message() const { return common::case_message(*this); }

// Converts a percentage to hundredths of a percent, dropping any remainder: 12.5 gives 1250 and
// 0.005 gives 0. Values too large for 16 bits saturate, so 700 gives 65535.
std::uint16_t airtime_limit_basis(double percent) {
  // NaN needs its own test: it fails both range comparisons and would reach the cast, where
  // converting it to an integer is undefined.
  if (std::isnan(percent) || percent <= 0) return 0;
  const double basis = percent * 100.0;
  if (basis >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(basis);
}

namespace {

constexpr std::string_view kLog = "telvane_std::interfaces::loranode";
constexpr std::uint32_t kBaud = 115200;
constexpr std::size_t kWindowReadSize = 256;
constexpr std::size_t kReadBufferSize = 1024;
constexpr std::uint8_t kMinFirmwareMajor = 1;
constexpr std::uint8_t kMinFirmwareMinor = 52;
// In Hz, and inclusive: a frequency read back exactly 100 Hz away is still accepted.
constexpr std::uint32_t kFrequencyTolerance = 100;

constexpr std::uint8_t kCmdReady = 0x0F;
constexpr std::uint8_t kCmdPhyParams = 0x26;
constexpr std::uint8_t kCmdCsmaStats = 0x28;
constexpr std::uint8_t kCmdPlatform = 0x48;
constexpr std::uint8_t kCmdMcu = 0x49;
constexpr std::uint8_t kCmdFirmware = 0x50;
constexpr std::uint8_t kCmdReset = 0x55;
constexpr std::uint8_t kCmdError = 0x90;
constexpr std::uint8_t kDetectAnswer = 0x46;
constexpr std::uint8_t kResetMarker = 0xF8;
// A complete frame with both delimiters, written to the line as it stands. The device answers it
// with a detect frame, which handle_device_frame picks up.
constexpr std::array<std::uint8_t, 4> kHeartbeat = {0xC0, kiss::kCmdDetect, 0x73, 0xC0};

// Makes an operation return its error code as a value instead of throwing it, so the callers here
// can test it or ignore it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

LoRaNodeError serial_error(std::string text) { return LoRaNodeError(loranode_error::SerialPort{std::move(text)}); }

common::Task<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(use_tuple);
}

// Reads KISS frames until `window` has passed (or the line goes quiet,
// ends or fails) and hands each to `on_frame`. Only a read error is an error.
template <class OnFrame>
common::Task<tl::expected<void, LoRaNodeError>> read_window(asio::serial_port& line, std::chrono::milliseconds window,
                                                            OnFrame on_frame) {
  // The decoder lasts for one window, so a frame split over several reads is joined, but one still
  // incomplete when the window ends is lost.
  kiss::KissDecoder decoder(kLoRaNodeHwMtu);
  std::vector<std::uint8_t> buffer(kWindowReadSize);
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = detail::time_left(deadline);
    if (left.count() == 0) break;
    // Each read may wait only for what is left of the window, so a steady trickle of bytes cannot
    // stretch it.
    auto outcome = co_await detail::read_within(line, buffer, left);
    if (std::holds_alternative<detail::ReadTimedOut>(outcome)) {
      VLOG_DEBUG(kLog, "loranode read timeout ({}ms remaining)", left.count());
      break;
    }
    if (const auto* ec = std::get_if<boost::system::error_code>(&outcome))
      co_return tl::unexpected(serial_error(ec->message()));
    const std::size_t n = std::get<std::size_t>(outcome);
    if (n == 0) break;
    VLOG_INFO(
        kLog, "loranode read {} bytes: {:02x}", n,
        fmt::join(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 32)), ", "));
    for (const auto& frame : decoder.feed(std::span<const std::uint8_t>(buffer.data(), n))) {
      VLOG_DEBUG(kLog, "loranode KISS frame: cmd=0x{:02x} len={}", frame.command, frame.data.size());
      on_frame(frame);
    }
  }
  co_return tl::expected<void, LoRaNodeError>{};
}

// Needs at least 4 bytes, which the callers check. The bytes 33 BC A1 00 give 868000000. Widening
// before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t be32(const std::vector<std::uint8_t>& d) {
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}
// Reads d[at] and d[at + 1], so the caller must make sure both exist: 04 E2 gives 1250.
std::uint16_t be16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// What the device reported during the verify window. An empty field means that no usable answer
// came, which is different from a wrong answer.
struct ReadBack {
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> tx_power;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::uint8_t> radio_state;
};

// Returns the first difference found, or nothing when the settings agree. Fields the device did
// not report are passed over, so silence alone never fails the check.
std::optional<std::string> mismatch(const RadioConfig& radio, const ReadBack& got) {
  if (got.frequency) {
    // The smaller value is taken from the larger because the type is unsigned. With 868000000
    // requested and 867999950 read back the difference is 50 and passes; the opposite subtraction
    // would wrap to a huge number.
    const std::uint32_t diff =
        *got.frequency > radio.frequency ? *got.frequency - radio.frequency : radio.frequency - *got.frequency;
    if (diff > kFrequencyTolerance)
      return fmt::format("frequency: requested {} Hz, got {} Hz", radio.frequency, *got.frequency);
  }
  if (got.bandwidth && *got.bandwidth != radio.bandwidth)
    return fmt::format("bandwidth: requested {} Hz, got {} Hz", radio.bandwidth, *got.bandwidth);
  if (got.tx_power && *got.tx_power != radio.tx_power)
    return fmt::format("tx_power: requested {} dBm, got {} dBm", radio.tx_power, *got.tx_power);
  if (got.spreading_factor && *got.spreading_factor != radio.spreading_factor)
    return fmt::format("sf: requested {}, got {}", radio.spreading_factor, *got.spreading_factor);
  if (got.coding_rate && *got.coding_rate != radio.coding_rate)
    return fmt::format("cr: requested {}, got {}", radio.coding_rate, *got.coding_rate);
  if (got.radio_state && *got.radio_state == 0x00) return std::string("radio did not turn on");
  return std::nullopt;
}

// Joins all commands into one buffer for a single write. The command that turns the radio on comes
// last, so the device has received every setting before it. An airtime limit that is not set sends
// no command.
std::vector<std::uint8_t> config_bytes(const RadioConfig& radio) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  const auto append = [&](const std::vector<std::uint8_t>& frame) {
    out.insert(out.end(), frame.begin(), frame.end());
  };
  append(kiss::cmd_frequency(radio.frequency));
  append(kiss::cmd_bandwidth(radio.bandwidth));
  append(kiss::cmd_tx_power(radio.tx_power));
  append(kiss::cmd_spreading_factor(radio.spreading_factor));
  append(kiss::cmd_coding_rate(radio.coding_rate));
  if (radio.airtime_limit_short) append(kiss::cmd_st_alock(*radio.airtime_limit_short));
  if (radio.airtime_limit_long) append(kiss::cmd_lt_alock(*radio.airtime_limit_long));
  append(kiss::cmd_radio_state(true));
  return out;
}

}  // namespace

// Brings a port from closed to ready for traffic. The order is fixed: detect the device, check its
// firmware, check the settings, send them, then compare the read-back. An error from any step
// after opening closes the line, so the caller can simply call again.
common::Task<tl::expected<Configured, LoRaNodeError>> configure(std::string port, RadioConfig radio,
                                                                LoRaNodeTiming timing,
                                                                std::weak_ptr<common::Runtime> runtime) {
  using Result = tl::expected<Configured, LoRaNodeError>;
  // The serial line is opened on the executor this coroutine runs on, which later also serves the
  // connection's timer.
  const auto executor = co_await asio::this_coro::executor;
  auto opened = detail::open_serial_line(executor, port, detail::LineSettings{kBaud});
  if (!opened) co_return Result(tl::unexpect, serial_error(opened.error()));
  asio::serial_port line = std::move(*opened);
  // Closes the line on every early return. It is declared after line and holds a reference to it,
  // so it is destroyed first, while line still exists.
  struct CloseOnError {
    asio::serial_port& line;
    bool keep = false;
    ~CloseOnError() {
      if (!keep) detail::close_line(line);
    }
  } guard{line};
  // Gives the device time after the port is opened before the first request is written.
  co_await pause(timing.settle);

  const auto request = kiss::detect_request();
  if (auto ec = co_await detail::write_all(line, request); ec)
    co_return Result(tl::unexpect, serial_error(ec.message()));

  DeviceInfo device;
  auto detected = co_await read_window(line, timing.detect_window, [&](const kiss::KissFrame& frame) {
    switch (frame.command) {
      case kiss::kCmdDetect:
        if (!frame.data.empty() && frame.data[0] == kDetectAnswer) device.detected = true;
        break;
      case kCmdFirmware:
        // The last firmware frame counts: one with fewer than 2 bytes clears a version received
        // earlier, and detection then fails.
        if (frame.data.size() >= 2)
          device.firmware = std::make_pair(frame.data[0], frame.data[1]);
        else
          device.firmware.reset();
        break;
      case kCmdPlatform:
        device.platform = frame.data.empty() ? std::nullopt : std::optional<std::uint8_t>(frame.data[0]);
        break;
      case kCmdMcu: device.mcu = frame.data.empty() ? std::nullopt : std::optional<std::uint8_t>(frame.data[0]); break;
      default: break;
    }
  });
  if (!detected) co_return Result(tl::unexpect, detected.error());
  // The detect answer alone is not enough. Without a firmware version the minimum below could not
  // be checked.
  if (!device.detected || !device.firmware)
    co_return Result(tl::unexpect, LoRaNodeError(loranode_error::DeviceNotDetected{}));
  const auto [major, minor] = *device.firmware;
  // The minor number matters only when the major equals the minimum: 1.51 is refused, 1.52 and 2.0
  // pass, and 0.99 is refused despite its larger minor.
  if (major < kMinFirmwareMajor || (major == kMinFirmwareMajor && minor < kMinFirmwareMinor))
    co_return Result(tl::unexpect,
                     LoRaNodeError(loranode_error::FirmwareTooOld{major, minor, kMinFirmwareMajor, kMinFirmwareMinor}));
  // spawn makes the same check, but configure can also be called directly. Here it keeps invalid
  // settings from being written to the device.
  if (auto valid = kiss::validate_radio_config(radio.frequency, radio.bandwidth, radio.tx_power, radio.spreading_factor,
                                               radio.coding_rate);
      !valid)
    co_return Result(tl::unexpect, LoRaNodeError(loranode_error::RadioConfigMismatch{valid.error().message()}));

  const auto bytes = config_bytes(radio);
  VLOG_INFO(kLog, "loranode: sending {} config bytes", bytes.size());
  if (auto ec = co_await detail::write_all(line, bytes); ec) co_return Result(tl::unexpect, serial_error(ec.message()));
  // Drained before the pause, so that the waiting time is not spent on bytes still sitting in the
  // output buffer.
  if (auto ec = co_await detail::drain(line, runtime); ec) co_return Result(tl::unexpect, serial_error(ec.message()));
  VLOG_INFO(kLog, "loranode: config sent and flushed");
  co_await pause(timing.after_config);

  ReadBack got;
  // Collects the values the device echoes. A frame too short for its value is ignored and leaves
  // an earlier one in place; a repeated value replaces the earlier one.
  auto verified = co_await read_window(line, timing.verify_window, [&](const kiss::KissFrame& frame) {
    const auto& d = frame.data;
    switch (frame.command) {
      case kiss::kCmdFrequency:
        if (d.size() >= 4) got.frequency = be32(d);
        break;
      case kiss::kCmdBandwidth:
        if (d.size() >= 4) got.bandwidth = be32(d);
        break;
      case kiss::kCmdTxPower:
        if (!d.empty()) got.tx_power = d[0];
        break;
      case kiss::kCmdSpreadingFactor:
        if (!d.empty()) got.spreading_factor = d[0];
        break;
      case kiss::kCmdCodingRate:
        if (!d.empty()) got.coding_rate = d[0];
        break;
      case kiss::kCmdRadioState:
        if (!d.empty()) got.radio_state = d[0];
        break;
      default: break;
    }
  });
  if (!verified) co_return Result(tl::unexpect, verified.error());
  if (!got.frequency) VLOG_DEBUG(kLog, "{}: no frequency confirmation received", port);
  if (!got.bandwidth) VLOG_DEBUG(kLog, "{}: no bandwidth confirmation received", port);
  if (!got.tx_power) VLOG_DEBUG(kLog, "{}: no tx_power confirmation received", port);
  if (!got.spreading_factor) VLOG_DEBUG(kLog, "{}: no spreading factor confirmation received", port);
  if (!got.coding_rate) VLOG_DEBUG(kLog, "{}: no coding rate confirmation received", port);
  if (!got.radio_state) VLOG_DEBUG(kLog, "{}: no radio_state confirmation received", port);
  // Missing confirmations were only logged above; a value that contradicts the request ends the
  // attempt.
  if (auto wrong = mismatch(radio, got))
    co_return Result(tl::unexpect, LoRaNodeError(loranode_error::RadioConfigMismatch{std::move(*wrong)}));
  co_await pause(timing.after_check);
  // Set before the line is moved into the result, so that the guard leaves it open when this frame
  // is destroyed.
  guard.keep = true;
  co_return Result(Configured{std::move(line), device});
}

namespace {

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// State of the interface as a whole. It is kept across reconnects, so the counters go on and the
// jitter sequence is not restarted.
struct Shared {
  LoRaNodeConfig config;
  // Weak, so that the task does not keep the runtime alive.
  std::weak_ptr<common::Runtime> runtime;
  std::shared_ptr<InterfaceCounters> counters;
  std::uint64_t jitter_max = 500;
  detail::SeededRandom jitter;  // seeded once for the interface, drawn per packet
};

// One configured line. Three sides run on the task's strand: the reader
// (device frames), the feeder (packets from the node into the send queue)
// and the transmitter, the line's only writer (queued frames, heartbeats,
// the goodbye). Any side may stop the connection; the transmitter then says
// goodbye when asked to and closes the line.
struct Connection {
  Connection(asio::serial_port l, Shared& s)
      : line(std::move(l)),
        shared(s),
        name(s.config.name),
        pacer(PacerSettings{s.jitter_max, kMinSpacingMs, s.config.flow_control, s.config.radio.airtime_limit_short,
                            s.config.radio.airtime_limit_long}),
        wake(line.get_executor()) {}

  asio::serial_port line;
  // Both references point into the Shared object that loranode_task holds, so a Connection must
  // not outlive that task's frame.
  Shared& shared;
  const std::string& name;
  SendPacer pacer;
  asio::steady_timer wake;  // the transmitter's wait; cancelled to wake it
  bool stopping = false;
  bool goodbye = false;
  bool heartbeat_pending = false;

  // Cancelling affects only a wait in progress. If the transmitter is busy writing, nothing is
  // lost, because it looks at the state again before it sleeps.
  void poke() { wake.cancel(); }
  void stop(detail::InterfacePort& port, bool say_goodbye) {
    // Recorded before the early return, so a later caller can still ask for the goodbye after
    // another side has stopped the connection. The request is never withdrawn.
    goodbye = goodbye || say_goodbye;
    if (stopping) return;
    stopping = true;
    // Wakes the transmitter from its timer, while wake_outgoing releases the feeder. The reader
    // may still be waiting in a read, which ends when the transmitter closes the line.
    poke();
    port.wake_outgoing();
  }
};

// What a device frame means for the connection: true ends it.
bool handle_device_frame(Connection& c, const kiss::KissFrame& frame) {
  const auto& d = frame.data;
  switch (frame.command) {
    case kiss::kCmdDetect:
      if (!d.empty() && d[0] == kDetectAnswer && c.heartbeat_pending) {
        VLOG_DEBUG(kLog, "{}: heartbeat OK", c.name);
        c.heartbeat_pending = false;
      }
      return false;
    case kCmdReady:
      VLOG_DEBUG(kLog, "{}: CMD_READY received", c.name);
      // Without flow control the frame is only logged. With it the pacer learns that the device
      // can take more, and the transmitter is woken because a queued frame may now be due.
      if (c.shared.config.flow_control) {
        c.pacer.device_ready();
        c.poke();
      }
      return false;
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x27:
    case 0x29: VLOG_TRACE(kLog, "{}: stat cmd 0x{:02x} ({} bytes)", c.name, frame.command, d.size()); return false;
    case kCmdPhyParams:
      VLOG_DEBUG(kLog, "CSMA_PHY_RAW iface={} payload_len={} bytes=[{}]", c.name, d.size(), fmt::join(d, ", "));
      // Six 16-bit values are read, the last from bytes 10 and 11, so a shorter frame gets just
      // the raw dump above. The first value is divided by 1000: 8192 becomes 8.192.
      if (d.size() >= 12)
        VLOG_DEBUG(kLog,
                   "CSMA_PHY iface={} symbol_time_ms={:.3} symbol_rate={} preamble_symbols={} preamble_time_ms={} "
                   "csma_slot_time_ms={} csma_difs_ms={}",
                   c.name, static_cast<float>(be16(d, 0)) / 1000.0f, be16(d, 2), be16(d, 4), be16(d, 6), be16(d, 8),
                   be16(d, 10));
      return false;
    case kCmdCsmaStats:
      if (d.size() >= 3) {
        VLOG_DEBUG(kLog, "CSMA_STAT iface={} cw_band={} cw_min={} cw_max={}", c.name, d[0], d[1], d[2]);
        return false;
      }
      // A frame too short to decode leaves the switch and is logged as unhandled.
      break;
    case kCmdReset:
      // Only the marker byte counts as a reset. Ending the connection sends the task back through
      // configure, so the device gets its settings again.
      if (!d.empty() && d[0] == kResetMarker) {
        VLOG_WARN(kLog, "{}: device reset (0xF8)", c.name);
        return true;
      }
      return false;
    case kCmdError:
      if (d.empty()) {
        VLOG_WARN(kLog, "{}: CMD_ERROR with empty payload", c.name);
        return false;
      }
      // Codes 0x01, 0x02 and 0x06 end the connection and lead to a new configuration; the others,
      // unknown codes included, are logged and the connection goes on.
      switch (d[0]) {
        case 0x01: VLOG_ERROR(kLog, "{}: radio init failed", c.name); return true;
        case 0x02: VLOG_ERROR(kLog, "{}: TX failed", c.name); return true;
        case 0x03: VLOG_ERROR(kLog, "{}: EEPROM locked", c.name); return false;
        case 0x04: VLOG_WARN(kLog, "{}: device TX queue full", c.name); return false;
        case 0x05: VLOG_WARN(kLog, "{}: device memory low", c.name); return false;
        case 0x06: VLOG_ERROR(kLog, "{}: modem timeout", c.name); return true;
        default: VLOG_WARN(kLog, "{}: unknown device error 0x{:02x}", c.name, d[0]); return false;
      }
    default: break;
  }
  VLOG_TRACE(kLog, "{}: unhandled cmd 0x{:02x}", c.name, frame.command);
  return false;
}

common::Task<void> reader(Connection& c, detail::InterfacePort& port) {
  // Kept across reads, so a frame that arrives in two pieces is still put together. Each
  // connection begins with a fresh decoder and no leftover bytes.
  kiss::KissDecoder decoder(kLoRaNodeHwMtu);
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  while (!c.stopping) {
    auto [ec, n] = co_await c.line.async_read_some(asio::buffer(buffer), use_tuple);
    // The transmitter may have closed the line during the read, so an error seen here is part of
    // the normal end and is not logged.
    if (c.stopping) break;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      VLOG_WARN(kLog, "{}: serial port EOF", c.name);
      // No goodbye is asked for, since a line that has ended cannot carry it.
      c.stop(port, false);
      break;
    }
    if (ec) {
      VLOG_WARN(kLog, "{}: serial read error: {}", c.name, ec.message());
      c.stop(port, false);
      break;
    }
    for (auto& frame : decoder.feed(std::span<const std::uint8_t>(buffer.data(), n))) {
      if (frame.command == kiss::kCmdData) {
        VLOG_DEBUG(kLog, "{}: RX {} bytes from radio", c.name, frame.data.size());
        VLOG_DEBUG(kLog, "LORA_RX iface={} len={}", c.name, frame.data.size());
        c.shared.counters->rx_bytes.fetch_add(frame.data.size(), std::memory_order_relaxed);
        // A refused delivery means the node no longer takes packets. The line itself still works,
        // so the device is told goodbye. The break leaves only the inner loop; the outer one then
        // sees stopping.
        if (!co_await port.deliver(std::move(frame.data))) {
          c.stop(port, true);
          break;
        }
        continue;
      }
      if (handle_device_frame(c, frame)) {
        c.stop(port, false);
        break;
      }
    }
  }
}

common::Task<void> feeder(Connection& c, detail::InterfacePort& port) {
  const RadioConfig& radio = c.shared.config.radio;
  while (!c.stopping) {
    auto packet = co_await port.next_outgoing();
    // An empty result has two causes: stop woke the wait, or the outgoing queue closed. Only in
    // the second case is this side the one to stop the connection.
    if (!packet) {
      if (!c.stopping) c.stop(port, true);  // the node is going away
      break;
    }
    if (c.stopping) {
      // The pacer's queue dies with this connection, so a packet taken while it was stopping goes
      // back to the port.
      port.hand_back(std::move(*packet));
      break;
    }
    QueuedFrame frame;
    frame.frame = kiss::kiss_data_frame(packet->data);
    // Counts the bytes before KISS framing and escaping, because these go over the air. The
    // airtime and the transmit counter both use this length.
    frame.payload_length = packet->data.size();
    frame.high_priority = packet->high_priority;
    frame.airtime_ms =
        kiss::airtime_ms(static_cast<std::uint32_t>(std::min<std::size_t>(frame.payload_length, UINT32_MAX)),
                         radio.bandwidth, radio.spreading_factor, radio.coding_rate);
    // A jitter value is drawn for every packet, but the pacer decides whether it is used; the
    // result reports what became of the packet.
    const auto queued = c.pacer.push(std::move(frame), steady_ms(), c.shared.jitter.next());
    if (queued.dropped_oldest) VLOG_WARN(kLog, "{}: send queue full, dropping oldest", c.name);
    if (queued.priority_position)
      VLOG_DEBUG(kLog, "{}: send queue: {} packets (priority insert at {})", c.name, c.pacer.queued(),
                 *queued.priority_position);
    if (queued.bypassed_jitter)
      VLOG_DEBUG(kLog, "{}: send queue: {} packets (priority bypass jitter)", c.name, c.pacer.queued());
    if (queued.jitter_ms)
      VLOG_DEBUG(kLog, "{}: send queue: {} packets, jitter {}ms", c.name, c.pacer.queued(), *queued.jitter_ms);
    // The new frame may be due before the moment the transmitter is sleeping towards.
    c.poke();
  }
}

// Does one thing per turn: a due heartbeat first, then a frame the pacer releases, else sleep.
// After a write it starts over, so the heartbeat, the stop flag and the pacer are looked at again
// before the next one.
common::Task<void> transmitter(Connection& c, detail::InterfacePort& port) {
  const auto heartbeat_every = c.shared.config.timing.heartbeat;
  auto next_heartbeat = std::chrono::steady_clock::now() + heartbeat_every;
  while (!c.stopping) {
    if (std::chrono::steady_clock::now() >= next_heartbeat) {
      if (auto ec = co_await detail::write_all(c.line, kHeartbeat); ec) {
        VLOG_WARN(kLog, "{}: heartbeat write error: {}", c.name, ec.message());
        c.stop(port, false);
        break;
      }
      c.heartbeat_pending = true;
      VLOG_DEBUG(kLog, "{}: heartbeat sent", c.name);
      // Counted from now, not from the missed time, so a long write is not followed by a burst of
      // overdue heartbeats.
      next_heartbeat = std::chrono::steady_clock::now() + heartbeat_every;
      continue;
    }
    auto step = c.pacer.step(steady_ms());
    if (step.dropped_over_limit > 0)
      VLOG_WARN(kLog, "{}: {} packet(s) longer on the air than an airtime limit allows, dropped", c.name,
                step.dropped_over_limit);
    if (step.send) {
      if (auto ec = co_await detail::write_all(c.line, step.send->frame); ec) {
        VLOG_WARN(kLog, "{}: write error: {}", c.name, ec.message());
        c.stop(port, false);
        break;
      }
      // Waits for the frame to leave the output buffer before the pacer is asked for the next one.
      // The bytes are counted only after this has succeeded.
      if (auto ec = co_await detail::drain(c.line, c.shared.runtime); ec) {
        VLOG_WARN(kLog, "{}: flush error: {}", c.name, ec.message());
        c.stop(port, false);
        break;
      }
      c.shared.counters->tx_bytes.fetch_add(step.send->payload_length, std::memory_order_relaxed);
      VLOG_DEBUG(kLog, "{}: TX {} bytes to serial", c.name, step.send->payload_length);
      VLOG_DEBUG(kLog, "LORA_TX iface={} len={}", c.name, step.send->payload_length);
      continue;
    }
    // Sleeps until the earlier of the next heartbeat and the pacer's deadline. If the pacer has no
    // deadline, the heartbeat alone limits the wait.
    auto until = next_heartbeat;
    if (const auto deadline = c.pacer.timer_deadline()) {
      const auto now_ms = steady_ms();
      // The values are unsigned, so a passed deadline must be caught: 5200 at time 5000 waits 200
      // ms, while 5000 at time 5200 waits 0 instead of wrapping.
      const auto wait = std::chrono::milliseconds(*deadline > now_ms ? *deadline - now_ms : 0);
      until = std::min(until, std::chrono::steady_clock::now() + wait);
    }
    c.wake.expires_at(until);
    // Nothing is awaited between the pacer's step and this wait, so on the shared strand no poke
    // can slip in between. The result is ignored because the loop looks at the state again either
    // way.
    co_await c.wake.async_wait(use_tuple);
  }
  if (c.goodbye) {
    // Radio off, then leave: the device stops transmitting for a host that is gone.
    std::vector<std::uint8_t> bye = kiss::cmd_radio_state(false);
    const auto leave = kiss::cmd_leave();
    bye.insert(bye.end(), leave.begin(), leave.end());
    if (auto ec = co_await detail::write_all(c.line, bye); ec)
      VLOG_DEBUG(kLog, "{}: goodbye write failed (expected on disconnect): {}", c.name, ec.message());
  }
  // Reached on every way out of the loop, and only after the goodbye, which still needs the open
  // line. It also ends a read the reader is waiting in.
  detail::close_line(c.line);
}

// Lives as long as the interface. The port stays with this task across reconnects, while the line
// and the Connection are made anew each round.
common::Task<void> loranode_task(std::shared_ptr<Shared> shared, detail::InterfacePort port) {
  const LoRaNodeConfig& config = shared->config;
  const RadioConfig& radio = config.radio;
  VLOG_DEBUG(kLog, "{}: bitrate={} bps, min_spacing={}ms, jitter_max={}ms (airtime-based)", config.name,
             lora_bitrate(radio.bandwidth, radio.spreading_factor, radio.coding_rate), kMinSpacingMs,
             shared->jitter_max);
  bool configured_before = false;
  for (;;) {
    auto configured = co_await configure(config.port, radio, config.timing, shared->runtime);
    if (configured) {
      const auto [major, minor] =
          configured->device.firmware.value_or(std::make_pair(std::uint8_t{0}, std::uint8_t{0}));
      VLOG_INFO(kLog, "{}: configured (FW {}.{}, freq={} Hz, bw={} Hz, sf={}, cr={}, txp={} dBm)", config.name, major,
                minor, radio.frequency, radio.bandwidth, radio.spreading_factor, radio.coding_rate, radio.tx_power);
      // Notifies only from the second successful configuration on, so the first start does not
      // count as a reconnect. try_push does not wait: a full queue costs a warning, not the
      // connection.
      if (configured_before && config.reconnect_tx && !config.reconnect_tx->try_push(config.id))
        VLOG_WARN(kLog, "{}: reconnect notify failed: {}", config.name, "queue full or closed");
      configured_before = true;
      Connection connection(std::move(configured->line), *shared);
      // Waits until all three sides have returned. They refer to connection and port, so neither
      // may go away earlier.
      co_await (reader(connection, port) && feeder(connection, port) && transmitter(connection, port));
      VLOG_WARN(kLog, "{}: disconnected", config.name);
    } else {
      VLOG_WARN(kLog, "{}: configuration failed: {}", config.name, configured.error().message());
    }
    // A dropped handle closes both queues, one after the other: either says the driver is gone.
    if (port.driver_gone() || port.outgoing_closed()) {
      VLOG_DEBUG(kLog, "{}: event loop shut down, stopping reconnect", config.name);
      break;
    }
    co_await pause(config.timing.reconnect_delay);
    // Asked again because the handle may have been dropped during the pause; otherwise the port
    // would be opened and configured once more for nobody.
    if (port.driver_gone() || port.outgoing_closed()) {
      VLOG_DEBUG(kLog, "{}: event loop shut down, stopping reconnect", config.name);
      break;
    }
  }
  co_await port.finish();
}

}  // namespace

// Validates before anything is created, so a bad setting is reported to the caller at once instead
// of failing in every configuration attempt of the task.
tl::expected<InterfaceHandle, SetupError> spawn(common::Runtime& runtime, LoRaNodeConfig config) {
  if (config.buffer == 0)
    return tl::unexpected(SetupError(InvalidSetting{config.name + ": buffer_size must be at least 1"}));
  const RadioConfig& radio = config.radio;
  if (auto valid = kiss::validate_radio_config(radio.frequency, radio.bandwidth, radio.tx_power, radio.spreading_factor,
                                               radio.coding_rate);
      !valid)
    return tl::unexpected(SetupError(InvalidSetting{config.name + ": " + valid.error().message()}));
  auto shared = std::make_shared<Shared>();
  shared->runtime = runtime.weak_from_this();
  // Derived from the bandwidth and spreading factor; it replaces the default in Shared before the
  // task starts.
  shared->jitter_max = jitter_max_ms(radio.bandwidth, radio.spreading_factor);
  InterfaceHandle::Settings settings;
  settings.name = config.name;
  settings.id = config.id;
  settings.hw_mtu = kLoRaNodeHwMtu;
  settings.bitrate = lora_bitrate(radio.bandwidth, radio.spreading_factor, radio.coding_rate);
  auto made = detail::make_interface(runtime.executor(), std::move(settings), config.buffer, true);
  shared->counters = made.counters;
  // radio refers into config, so everything that reads it or config.buffer has to come before this
  // move. Afterwards the settings are read through shared.
  shared->config = std::move(config);
  common::SpawnOptions options;
  // Copied before shared is moved into the task on the spawn line.
  options.name = shared->config.name;
  options.at_shutdown = common::AtShutdown::cancel;
  runtime.spawn(loranode_task(std::move(shared), std::move(made.port)), std::move(options));
  return std::move(made.handle);
}

}  // namespace telvane_std::interfaces::loranode

VISTREL_FRAME_DELETE_WARNING_ON
