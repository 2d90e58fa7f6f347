#pragma once
// From a configuration entry to what its interface is started with: the
// interface access code, and the settings of the serial and LoRaNode
// interfaces with their defaults. Every refusal is a ConfigError (Entry)
// naming the entry's type and the key.
//
// Pure functions of the entry, which they read for the call only and whose
// values they copy into the settings returned; safe from any thread.

#include <optional>

#include <tl/expected.hpp>

#include "telvane_core/ifac/ifac_config.hpp"
#include "telvane_core/types.hpp"
#include "telvane_std/config/config.hpp"
#include "telvane_std/interfaces/loranode.hpp"
#include "telvane_std/interfaces/serial.hpp"

namespace telvane_std::config {

inline constexpr std::size_t kDefaultIfacSize = 16;
inline constexpr std::size_t kLoRaNodeIfacSize = 8;

// Nothing when the entry has neither a network name nor a passphrase (an
// empty text counts as given). The code is `ifac_size` bytes, else 16 (8 on a
// LoRaNode radio). Settings that give no code (a size of 0 or above 64) are
// an error: the interface must not run open when it was meant to be closed.
tl::expected<std::optional<telvane_core::ifac::IfacConfig>, ConfigError> ifac_settings(const InterfaceConfig& entry);

// Name "serial_{id}"; speed 9600, 8N1, queues of 64; with `frequency`, the
// radio with bandwidth 125000, SF 7, CR 5, 17 dBm and CSMA on unless given.
tl::expected<interfaces::serial::SerialConfig, ConfigError> serial_settings(const InterfaceConfig& entry,
                                                                            telvane_core::InterfaceId id);

// Name "loranode_{id}"; requires port, frequency (below 2^32), bandwidth,
// spreading factor and coding rate; power 0 dBm unless given (a negative one
// is refused); airtime limits in hundredths of a percent; the radio values
// checked as a radio takes them.
tl::expected<interfaces::loranode::LoRaNodeConfig, ConfigError> loranode_settings(const InterfaceConfig& entry,
                                                                                  telvane_core::InterfaceId id);

}  // namespace telvane_std::config
