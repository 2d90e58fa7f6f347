/*
 * Checks LoRa settings, computes how long a packet occupies the air and packs a configuration into
 * bytes for a serial radio. The three functions are independent: neither airtime_ms nor
 * encode_serial_radio_config calls validate_radio_config.
 */
#include "telvane_core/loranode/radio.hpp"

#include <algorithm>
#include <limits>

namespace telvane_core::loranode {

std::string RadioConfigError::message() const { return common::case_message(*this); }

tl::expected<void, RadioConfigError> validate_radio_config(std::uint32_t frequency_hz, std::uint32_t bandwidth_hz,
                                                           std::uint8_t tx_power_dbm, std::uint8_t spreading_factor,
                                                           std::uint8_t coding_rate) {
  using tl::unexpected;
  // The checks run in a fixed order and the first failure is returned, so one call reports one bad
  // setting.
  if (frequency_hz < kMinFrequencyHz || frequency_hz > kMaxFrequencyHz)
    return unexpected(RadioConfigError(radio_config_error::Frequency{}));
  if (std::find(kLoraBandwidthsHz.begin(), kLoraBandwidthsHz.end(), bandwidth_hz) == kLoraBandwidthsHz.end())
    return unexpected(RadioConfigError(radio_config_error::Bandwidth{}));
  if (tx_power_dbm > kMaxTxPowerDbm) return unexpected(RadioConfigError(radio_config_error::TxPower{}));
  if (spreading_factor < 5 || spreading_factor > 12)
    return unexpected(RadioConfigError(radio_config_error::SpreadingFactor{}));
  if (coding_rate < 5 || coding_rate > 8) return unexpected(RadioConfigError(radio_config_error::CodingRate{}));
  return {};
}

std::uint64_t airtime_ms(std::uint32_t payload_length, std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                         std::uint8_t coding_rate) {
  // Avoids a division by zero; the maximum makes an unusable setting look endlessly slow, not
  // free.
  if (bandwidth_hz == 0 || spreading_factor > 12) return std::numeric_limits<std::uint64_t>::max();
  const std::int64_t sf = spreading_factor;
  // At SF 7 and 125,000 Hz a symbol takes 128,000,000 / 125,000 = 1,024 us.
  const std::uint64_t symbol_us = (std::uint64_t{1'000'000} << spreading_factor) / bandwidth_hz;
  // Low-data-rate optimisation from SF 11 on.
  const std::int64_t de = spreading_factor >= 11 ? 1 : 0;
  const std::int64_t numerator = 8 * std::int64_t{payload_length} - 4 * sf + 44;
  const std::int64_t per_block = sf - 2 * de;
  std::uint64_t payload_symbols = 8;
  // Very short payloads at high spreading factors make the numerator negative and need just the 8
  // base symbols.
  if (numerator >= 1 && per_block > 0) {
    const std::int64_t denominator = 4 * per_block;
    // Division rounded up. Ten bytes at SF 7 give 96 / 28, so 4 blocks; with coding rate 5 that
    // makes 8 + 20 = 28 symbols.
    const std::int64_t blocks = (numerator + denominator - 1) / denominator;
    payload_symbols += static_cast<std::uint64_t>(blocks) * std::max<std::uint64_t>(coding_rate, 5);
  }
  // The preamble: 8 symbols plus 4.25 of sync word and start frame delimiter.
  const std::uint64_t total_us = symbol_us * 49 / 4 + payload_symbols * symbol_us;
  // Rounded up to whole milliseconds: the example gives 12,544 + 28,672 = 41,216 us, so 42 ms.
  return (total_us + 999) / 1000;
}

std::array<std::uint8_t, kSerialRadioConfigSize> encode_serial_radio_config(const SerialRadioConfig& config) {
  // Keeps the low eight bits after the shift, so 868,000,000 Hz goes out as 33 BC A1 00.
  const auto byte = [](std::uint32_t value, int shift) { return static_cast<std::uint8_t>(value >> shift); };
  return {0xA4,
          0xA4,
          byte(config.frequency_hz, 24),
          byte(config.frequency_hz, 16),
          byte(config.frequency_hz, 8),
          byte(config.frequency_hz, 0),
          byte(config.bandwidth_hz, 24),
          byte(config.bandwidth_hz, 16),
          byte(config.bandwidth_hz, 8),
          byte(config.bandwidth_hz, 0),
          config.spreading_factor,
          config.coding_rate,
          config.tx_power_dbm,
          byte(config.setting16, 8),
          byte(config.setting16, 0),
          config.setting8,
          0};
}

}  // namespace telvane_core::loranode
