/*
 * Turns one parsed InterfaceConfig into the settings the rest of the program uses: the interface
 * access code, a serial interface or a LoRa node interface. Each function reads the entry without
 * changing it, fills in defaults for absent optional fields and returns an error for an entry it
 * cannot use. The two interface functions also take the id, which becomes part of the interface's
 * name.
 */
#include "telvane_std/config/interface_settings.hpp"

#include <fmt/format.h>
#include <span>
#include <string>

#include "telvane_core/loranode/radio.hpp"

namespace telvane_std::config {

namespace {

tl::unexpected<ConfigError> refuse(std::string text) {
  return tl::unexpected(ConfigError(config_error::Entry{std::move(text)}));
}

// The span views the string's own bytes, so the string must outlive it. An empty string gives an
// empty span, which stays distinct from an absent one.
std::optional<std::span<const std::uint8_t>> bytes_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
}

}  // namespace

// Three outcomes: an error, an empty optional when the entry asks for no access code, or the
// finished configuration. A network name or a passphrase alone is enough to ask for one.
tl::expected<std::optional<telvane_core::ifac::IfacConfig>, ConfigError> ifac_settings(const InterfaceConfig& entry) {
  if (!entry.networkname && !entry.passphrase) return std::optional<telvane_core::ifac::IfacConfig>();
  // A size in the entry wins over both defaults; the type only decides between those. The unit is
  // bytes.
  const std::size_t size = entry.ifac_size                     ? static_cast<std::size_t>(*entry.ifac_size)
                           : entry.type == "LoRaNodeInterface" ? kLoRaNodeIfacSize
                                                               : kDefaultIfacSize;
  auto made = telvane_core::ifac::IfacConfig::create(bytes_of(entry.networkname), bytes_of(entry.passphrase), size);
  if (!made)
    return refuse(fmt::format("{}: interface access code of {} bytes: {}", entry.type, size, made.error().message()));
  return std::optional<telvane_core::ifac::IfacConfig>(std::move(*made));
}

tl::expected<interfaces::serial::SerialConfig, ConfigError> serial_settings(const InterfaceConfig& entry,
                                                                            telvane_core::InterfaceId id) {
  namespace serial = interfaces::serial;
  if (!entry.port) return refuse("SerialInterface requires port");
  serial::SerialConfig config;
  config.name = fmt::format("serial_{}", id);
  config.port = *entry.port;
  config.id = id;
  config.buffer = entry.buffer_size ? static_cast<std::size_t>(*entry.buffer_size) : serial::kDefaultBufferSize;
  config.speed = entry.speed.value_or(serial::kDefaultSpeed);
  // With none of the three keys given, the line runs at 8 data bits, no parity and 1 stop bit.
  config.data_bits = serial::data_bits_from(entry.databits.value_or(8));
  config.parity = serial::parity_from(entry.parity.value_or("N"));
  config.stop_bits = serial::stop_bits_from(entry.stopbits.value_or(1));
  // `frequency` alone switches the radio part on; without it the other radio keys have no effect
  // here. Fields that are absent keep the initial values of SerialRadioConfig, except that CSMA is
  // on unless the entry turns it off.
  if (entry.frequency) {
    serial::SerialRadioConfig radio;
    radio.frequency = *entry.frequency;
    radio.bandwidth = entry.bandwidth.value_or(radio.bandwidth);
    radio.spreading_factor = entry.spreading_factor.value_or(radio.spreading_factor);
    radio.coding_rate = entry.coding_rate.value_or(radio.coding_rate);
    radio.tx_power = entry.tx_power.value_or(radio.tx_power);
    radio.csma_enabled = entry.csma_enabled.value_or(true);
    config.radio = radio;
  }
  return config;
}

tl::expected<interfaces::loranode::LoRaNodeConfig, ConfigError> loranode_settings(const InterfaceConfig& entry,
                                                                                  telvane_core::InterfaceId id) {
  namespace loranode = interfaces::loranode;
  // Has to come first: port, frequency, bandwidth, spreading_factor and coding_rate are
  // dereferenced below with no test of their own.
  if (auto checked = check_interface(entry); !checked) return tl::unexpected(checked.error());
  // Tested before the narrowing cast below, which would turn 4294967296 into 0.
  if (*entry.frequency > UINT32_MAX) return refuse(fmt::format("frequency {} exceeds u32 range", *entry.frequency));
  const std::int8_t power = entry.tx_power.value_or(0);
  // Only the negative side is tested here, because the cast to u8 would turn -1 into 255. The
  // upper side is left to the validation at the end.
  if (power < 0) return refuse(fmt::format("tx_power {} out of range (0-37)", power));
  loranode::LoRaNodeConfig config;
  config.name = fmt::format("loranode_{}", id);
  config.port = *entry.port;
  config.id = id;
  config.buffer = entry.buffer_size ? static_cast<std::size_t>(*entry.buffer_size) : loranode::kDefaultBufferSize;
  config.flow_control = entry.flow_control.value_or(false);
  loranode::RadioConfig& radio = config.radio;
  radio.frequency = static_cast<std::uint32_t>(*entry.frequency);
  radio.bandwidth = *entry.bandwidth;
  radio.tx_power = static_cast<std::uint8_t>(power);
  radio.spreading_factor = *entry.spreading_factor;
  radio.coding_rate = *entry.coding_rate;
  // An absent limit leaves the member as RadioConfig initialises it.
  if (entry.airtime_limit_short) radio.airtime_limit_short = loranode::airtime_limit_basis(*entry.airtime_limit_short);
  if (entry.airtime_limit_long) radio.airtime_limit_long = loranode::airtime_limit_basis(*entry.airtime_limit_long);
  // Checks the converted values, exactly as they will be handed on, so it must stay after the
  // assignments above.
  if (auto valid = telvane_core::loranode::validate_radio_config(radio.frequency, radio.bandwidth, radio.tx_power,
                                                                 radio.spreading_factor, radio.coding_rate);
      !valid)
    return refuse("LoRaNodeInterface: " + valid.error().message());
  return config;
}

}  // namespace telvane_std::config
