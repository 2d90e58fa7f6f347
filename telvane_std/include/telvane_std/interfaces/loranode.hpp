#pragma once
// The mesh over a LoRaNode LoRa radio modem on a serial port. The modem
// speaks KISS (telvane_core/loranode/kiss.hpp): data frames carry mesh
// packets to and from the air, command frames set and report the radio
// settings, status frames report device events.
//
// The interface's task opens the port, checks that a LoRaNode of recent
// enough firmware listens, programs the radio and reads the settings back
// (configure), then runs the connection: packets from the node wait in a
// bounded send queue paced by jitter, a fixed gap, the device's ready reports
// and the airtime limits (loranode_pacing.hpp); received data frames go to
// the node; a heartbeat is sent every few minutes; device errors are logged
// and the fatal ones end the connection. A failed configuration or lost
// connection is retried after a fixed delay for as long as the driver holds
// the handle; when the node goes away the device is told goodbye (radio off,
// leave).
//
// spawn() starts the task on the given runtime and returns at once; the task
// opens and owns the serial device and shares the queues and counters with
// the handle, which the driver owns (interface_handle.hpp).
// spawn() may be called from any thread, as the runtime's spawn may. Logs go
// to target "telvane_std::interfaces::loranode".

#include <boost/asio/serial_port.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/runtime.hpp"
#include "common/task.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/serial.hpp"

namespace telvane_std::interfaces::loranode {

inline constexpr std::uint32_t kLoRaNodeHwMtu = 508;
inline constexpr std::size_t kDefaultBufferSize = 64;

struct RadioConfig {
  std::optional<std::uint16_t> airtime_limit_short;  // hundredths of a percent
  std::optional<std::uint16_t> airtime_limit_long;
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t bandwidth = 0;  // Hz
  std::uint8_t tx_power = 0;    // dBm
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
};

// A percentage of the configuration file as the device's unit: hundredths of
// a percent, cut to 0..65535, fraction dropped (NaN gives 0).
std::uint16_t airtime_limit_basis(double percent);

struct DeviceInfo {
  bool detected = false;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware;  // major, minor
  std::optional<std::uint8_t> platform;
  std::optional<std::uint8_t> mcu;
};

namespace loranode_error {
struct SerialPort {
  static constexpr std::string_view kind = "serial_port";
  std::string text;
  std::string message() const;  // "serial port error: {}"
};
struct DeviceNotDetected {
  static constexpr std::string_view kind = "device_not_detected";
  std::string message() const;  // "device not detected"
};
struct FirmwareTooOld {
  static constexpr std::string_view kind = "firmware_too_old";
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t min_major = 0;
  std::uint8_t min_minor = 0;
  std::string message() const;  // "firmware {}.{} below minimum {}.{}"
};
struct RadioConfigMismatch {
  static constexpr std::string_view kind = "radio_config_mismatch";
  std::string text;
  std::string message() const;  // "radio config mismatch: {}"
};
}  // namespace loranode_error
class LoRaNodeError : public common::ErrorCases<loranode_error::SerialPort, loranode_error::DeviceNotDetected,
                                                loranode_error::FirmwareTooOld, loranode_error::RadioConfigMismatch> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The exchange's and the connection's fixed delays; tests shorten them.
struct LoRaNodeTiming {
  std::chrono::milliseconds settle{std::chrono::seconds(2)};  // after opening
  std::chrono::milliseconds detect_window{200};
  std::chrono::milliseconds after_config{250};
  std::chrono::milliseconds verify_window{std::chrono::seconds(2)};
  std::chrono::milliseconds after_check{300};
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds heartbeat{std::chrono::seconds(300)};
};

struct LoRaNodeConfig {
  std::string name;  // "loranode_{id}"
  std::string port;  // device path
  telvane_core::InterfaceId id = 0;
  std::size_t buffer = kDefaultBufferSize;  // capacity of each queue, at least 1
  std::shared_ptr<tcp::ReconnectQueue> reconnect_tx;
  RadioConfig radio;
  bool flow_control = false;
  LoRaNodeTiming timing;
};

// Opens `port` (115200 baud, 8N1, exclusive), detects the device, programs
// `radio` and checks what the device reports back. On success the line is
// left open for the connection; on every error it is closed.
struct Configured {
  boost::asio::serial_port line;
  DeviceInfo device;
};
common::Task<tl::expected<Configured, LoRaNodeError>> configure(std::string port, RadioConfig radio,
                                                                LoRaNodeTiming timing,
                                                                std::weak_ptr<common::Runtime> runtime);

// Checks the settings (a capacity of at least 1, radio settings the radio
// takes) and starts the task. The handle is online for the task's whole
// life, with hardware MTU 508 and the radio's bit rate; it has no airtime
// budget of its own: the send queue applies the airtime limits.
tl::expected<InterfaceHandle, SetupError> spawn(common::Runtime& runtime, LoRaNodeConfig config);

}  // namespace telvane_std::interfaces::loranode
