#pragma once
// The mesh over a serial line (a UART or USB serial device): one packet per
// HDLC frame (hdlc.hpp). The interface's task opens the device, optionally
// tells a LoRa modem at the other end its radio settings and waits for its
// acknowledgement, then moves frames between the line and the driver until
// the line fails; it reopens the line after a fixed delay for as long as the
// driver holds the handle. Packets the node sends while the line is down wait
// in the handle's queue, up to its capacity.
//
// With radio settings the handle carries an airtime budget (AirtimeCredit),
// so the node cannot send faster than the radio can put packets on the air.
//
// spawn() starts the task on the given runtime and returns at once; the task
// opens and owns the serial device and shares the queues and counters with
// the handle, which the driver owns (interface_handle.hpp).
// spawn() may be called from any thread, as the runtime's spawn may. Logs go
// to target "telvane_std::interfaces::serial".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/runtime.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"

namespace telvane_std::interfaces::tcp {
class ReconnectQueue;
}

namespace telvane_std::interfaces {

// A setting that no interface can be built from (a zero queue capacity, a
// radio setting no LoRa radio takes); the text says which.
struct InvalidSetting {
  static constexpr std::string_view kind = "invalid_setting";
  std::string text;
  std::string message() const { return text; }
};
class SetupError : public common::ErrorCases<InvalidSetting> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

}  // namespace telvane_std::interfaces

namespace telvane_std::interfaces::serial {

inline constexpr std::uint32_t kSerialHwMtu = 564;
inline constexpr std::size_t kDefaultBufferSize = 64;
inline constexpr std::uint32_t kDefaultSpeed = 9600;

enum class DataBits : std::uint8_t { Five, Six, Seven, Eight };
enum class Parity : std::uint8_t { None, Odd, Even };
enum class StopBits : std::uint8_t { One, Two };

// The configuration file's words for the line settings: 5, 6 and 7 data bits
// as given, anything else 8; "even"/"e" and "odd"/"o" in any case, anything
// else no parity; 2 stop bits, anything else 1.
DataBits data_bits_from(std::uint8_t value);
Parity parity_from(std::string_view text);
StopBits stop_bits_from(std::uint8_t value);

// What the modem at the other end is told.
struct SerialRadioConfig {
  std::uint64_t frequency = 0;  // Hz
  std::uint32_t bandwidth = 125000;
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;
  std::int8_t tx_power = 17;  // dBm
  bool csma_enabled = true;
};

// The interface's fixed delays; tests shorten them.
struct SerialTiming {
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
  // A partial frame with no byte for this long is dropped.
  std::chrono::milliseconds frame_timeout{100};
  // How long each of the three radio configuration attempts waits for its ACK.
  std::chrono::milliseconds ack_window{std::chrono::seconds(2)};
};

struct SerialConfig {
  std::string name;  // "serial_{id}"
  std::string port;  // device path
  std::optional<SerialRadioConfig> radio;
  telvane_core::InterfaceId id = 0;
  std::size_t buffer = kDefaultBufferSize;  // capacity of each queue, at least 1
  std::shared_ptr<tcp::ReconnectQueue> reconnect_tx;
  std::uint32_t speed = kDefaultSpeed;
  StopBits stop_bits = StopBits::One;
  Parity parity = Parity::None;
  DataBits data_bits = DataBits::Eight;
  SerialTiming timing;
};

// The reference packet of the airtime budget.
inline constexpr std::uint32_t kAirtimeReferenceLength = 564;

// Checks the settings (a capacity of at least 1; radio settings a LoRa radio
// takes: frequency 137 MHz to 3 GHz, a LoRa bandwidth, spreading factor 5 to
// 12, coding rate 5 to 8, power at most 37 dBm) and starts the task. The
// handle is online from the start, with hardware MTU 564 and, with radio
// settings, an airtime budget.
tl::expected<InterfaceHandle, SetupError> spawn(common::Runtime& runtime, SerialConfig config);

}  // namespace telvane_std::interfaces::serial
