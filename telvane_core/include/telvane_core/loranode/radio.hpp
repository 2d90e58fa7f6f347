#pragma once

// LoRa radio settings for radios driven over a serial line: the check of a
// configuration against what LoRa hardware accepts, the time a packet spends
// on the air, and the 17-byte configuration record that the plain serial
// interface sends to its radio. Pure functions of their arguments; safe from
// any thread.
//
// The settings and the encoded record are plain values the caller owns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::loranode {

inline constexpr std::uint32_t kMinFrequencyHz = 137'000'000;
inline constexpr std::uint32_t kMaxFrequencyHz = 3'000'000'000;
inline constexpr std::uint8_t kMaxTxPowerDbm = 37;
// The LoRa channel bandwidths, in Hz.
inline constexpr std::array<std::uint32_t, 10> kLoraBandwidthsHz = {7800,  10400, 15600,  20800,  31250,
                                                                    41700, 62500, 125000, 250000, 500000};

enum class RadioConfigErrorKind : std::uint8_t { Frequency, Bandwidth, TxPower, SpreadingFactor, CodingRate };

namespace radio_config_error {
using Frequency = FixedCase<RadioConfigErrorKind::Frequency, "frequency out of range (137 MHz - 3 GHz)">;
using Bandwidth = FixedCase<RadioConfigErrorKind::Bandwidth, "invalid bandwidth">;
// The limit is kMaxTxPowerDbm.
using TxPower = FixedCase<RadioConfigErrorKind::TxPower, "TX power out of range (0-37 dBm)">;
using SpreadingFactor = FixedCase<RadioConfigErrorKind::SpreadingFactor, "spreading factor out of range (5-12)">;
using CodingRate = FixedCase<RadioConfigErrorKind::CodingRate, "coding rate out of range (5-8)">;
}  // namespace radio_config_error

class RadioConfigError : public common::ErrorCases<radio_config_error::Frequency, radio_config_error::Bandwidth,
                                                   radio_config_error::TxPower, radio_config_error::SpreadingFactor,
                                                   radio_config_error::CodingRate> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Checks frequency, bandwidth, transmit power, spreading factor and coding
// rate (the denominator of 4/5 .. 4/8), in that order; the first that fails
// is the error.
tl::expected<void, RadioConfigError> validate_radio_config(std::uint32_t frequency_hz, std::uint32_t bandwidth_hz,
                                                           std::uint8_t tx_power_dbm, std::uint8_t spreading_factor,
                                                           std::uint8_t coding_rate);

// The time on air of a LoRa packet of `payload_length` bytes (explicit
// header, CRC on, 8 preamble symbols), in whole milliseconds rounded up.
// Coding rates below 5 count as 5. Meant for validated settings: a zero
// bandwidth or a spreading factor above 12, which no radio accepts, gives the
// largest value, so that such a packet never fits an airtime budget.
std::uint64_t airtime_ms(std::uint32_t payload_length, std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                         std::uint8_t coding_rate);

// What the serial interface tells its radio at start-up.
struct SerialRadioConfig {
  std::uint32_t frequency_hz = 0;
  std::uint32_t bandwidth_hz = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint8_t tx_power_dbm = 0;
  // Two settings of the serial interface's own, carried as they are.
  std::uint16_t setting16 = 0;
  std::uint8_t setting8 = 0;
};

inline constexpr std::size_t kSerialRadioConfigSize = 17;

// A4 A4, frequency and bandwidth (u32 big-endian), spreading factor, coding
// rate, transmit power, setting16 (big-endian), setting8, 0.
std::array<std::uint8_t, kSerialRadioConfigSize> encode_serial_radio_config(const SerialRadioConfig& config);

}  // namespace telvane_core::loranode
