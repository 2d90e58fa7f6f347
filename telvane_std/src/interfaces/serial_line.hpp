#pragma once
// Opening a serial device for a mesh interface, and the few operations on it
// that Boost.Asio's serial_port does not offer. Private to the serial and
// LoRaNode interfaces.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "common/runtime.hpp"
#include "common/task.hpp"
#include "telvane_std/interfaces/serial.hpp"

namespace telvane_std::interfaces::detail {

struct LineSettings {
  std::uint32_t speed = 9600;
  serial::DataBits data_bits = serial::DataBits::Eight;
  serial::Parity parity = serial::Parity::None;
  serial::StopBits stop_bits = serial::StopBits::One;
};

// Opens `path` read-write, non-blocking, close-on-exec, without becoming its
// controlling terminal; takes it for exclusive use (no second opener, also no
// second holder of its lock); sets raw 8-bit-clean mode with the given line
// settings, the receiver on, modem-control lines ignored and no flow control.
// The error is the system's text.
tl::expected<boost::asio::serial_port, std::string> open_serial_line(const boost::asio::any_io_executor& executor,
                                                                     const std::string& path,
                                                                     const LineSettings& settings);

// Gives up exclusive use and closes the line (a device that stays open
// elsewhere would otherwise refuse the next open).
void close_line(boost::asio::serial_port& line) noexcept;

// Runs "stty -F <path> low_latency" and waits for it; every outcome is ignored
// (the setting only helps, and pseudo-terminals refuse it).
void request_low_latency(const std::string& path);

// Writes all of `bytes`; a write that accepts nothing is an error.
common::Task<boost::system::error_code> write_all(boost::asio::serial_port& line, std::span<const std::uint8_t> bytes);

// Waits until the written bytes have left, on a blocking lane of `runtime`
// (a slow line would otherwise hold a runtime worker). Nothing to wait for
// once the runtime is gone.
common::Task<boost::system::error_code> drain(boost::asio::serial_port& line, std::weak_ptr<common::Runtime> runtime);

// One read of at most `buffer.size()` bytes that gives up after `limit`.
struct ReadTimedOut {};
using ReadOutcome = std::variant<std::size_t, ReadTimedOut, boost::system::error_code>;
common::Task<ReadOutcome> read_within(boost::asio::serial_port& line, std::span<std::uint8_t> buffer,
                                      std::chrono::steady_clock::duration limit);

// Whole milliseconds from now to `deadline`, 0 once it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline);

}  // namespace telvane_std::interfaces::detail
