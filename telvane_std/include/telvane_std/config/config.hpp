#pragma once
// The mesh node's configuration: node-wide settings (TelvaneConfig) and one
// named entry per network interface (InterfaceConfig), read from a file in
// TOML or INI syntax.
//
// Which syntax a file is read in follows its name: ".toml" is TOML, ".ini" is
// INI; a name that says neither (the usual "config") is INI when the text
// holds "[[" (the INI form's interface headers) and TOML otherwise. A file
// that does not parse in its syntax is refused with the parser's message and
// position; it is never read again in the other syntax, and a misspelt key or
// truth word is an error, not a setting at its default.
//
// Interfaces keep the file's order: the node numbers its interfaces by their
// position in the file.
//
// Values; load() and find_config_dir() keep no state and may be called from
// any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace telvane_std::config {

struct TelvaneConfig {
  bool enable_transport = true;
  bool use_implicit_proof = true;
  bool shared_instance = false;
  std::string instance_name = "default";
  bool respond_to_probes = false;
  bool remote_management_enabled = false;
  std::optional<std::filesystem::path> storage_path;
  std::uint64_t flush_interval_secs = 3600;

  bool operator==(const TelvaneConfig&) const = default;
};

inline constexpr std::uint64_t kDefaultBitrate = 62500;

// Field names are the configuration keys. Nothing but the type is checked
// here (ranges and required keys: check_interface, and the interfaces).
struct InterfaceConfig {
  std::string type;
  bool enabled = true;
  bool outgoing = true;
  std::uint64_t bitrate = kDefaultBitrate;
  std::optional<std::string> listen_ip;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  std::optional<std::string> forward_ip;
  std::optional<std::uint16_t> forward_port;
  std::optional<std::string> port;  // serial device path
  std::optional<std::uint32_t> speed;
  std::optional<std::uint8_t> databits;
  std::optional<std::string> parity;
  std::optional<std::uint8_t> stopbits;
  std::optional<std::uint64_t> buffer_size;
  std::optional<std::uint64_t> reconnect_interval_secs;
  std::optional<std::uint64_t> max_reconnect_tries;
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::optional<bool> multicast_loopback;
  std::optional<std::string> networkname;
  std::optional<std::string> passphrase;
  std::optional<std::uint64_t> ifac_size;  // bytes
  std::optional<std::uint64_t> frequency;  // Hz
  std::optional<std::uint32_t> bandwidth;  // Hz
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::int8_t> tx_power;  // dBm
  std::optional<bool> flow_control;
  std::optional<double> airtime_limit_short;  // percent
  std::optional<double> airtime_limit_long;
  std::optional<bool> csma_enabled;

  bool operator==(const InterfaceConfig&) const = default;
};

struct InterfaceEntry {
  std::string name;
  InterfaceConfig config;

  bool operator==(const InterfaceEntry&) const = default;
};

struct Config {
  TelvaneConfig telvane;
  std::vector<InterfaceEntry> interfaces;  // in the file's order; names are distinct

  const InterfaceConfig* find(std::string_view name) const;
};

// The interface types the node can start.
inline constexpr std::string_view kInterfaceTypes[] = {"TCPServerInterface", "TCPClientInterface", "UDPInterface",
                                                       "AutoInterface",      "LoRaNodeInterface",  "SerialInterface"};
bool is_supported_type(std::string_view type);

namespace config_error {
struct Read {
  static constexpr std::string_view kind = "read";
  std::string text;
  std::string message() const;  // "Failed to read config: {}"
};
struct Toml {
  static constexpr std::string_view kind = "toml";
  std::string text;             // the parser's message, with its position
  std::string message() const;  // "Failed to parse TOML config: {}"
};
struct Ini {
  static constexpr std::string_view kind = "ini";
  std::string text;             // "line {}: ..."
  std::string message() const;  // "Failed to parse INI config: {}"
};
// An entry the node could not start: "SerialInterface requires port", ...
struct Entry {
  static constexpr std::string_view kind = "entry";
  std::string text;
  std::string message() const;
};
}  // namespace config_error
class ConfigError
    : public common::ErrorCases<config_error::Read, config_error::Toml, config_error::Ini, config_error::Entry> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Reads `path` in the syntax its name says (see above) and checks every
// enabled entry with check_interface.
tl::expected<Config, ConfigError> load(const std::filesystem::path& path);
tl::expected<Config, ConfigError> parse_toml(std::string_view text);

// The keys an enabled entry of its type cannot do without; the first one
// missing is the error, "{type} requires {key}".
tl::expected<void, ConfigError> check_interface(const InterfaceConfig& entry);

// "/etc/telvane" when it holds a regular file "config"; else $HOME (or "."
// when unset) joined with ".config/telvane" when that holds one; else $HOME
// joined with ".telvane", which may not exist. Symbolic links are followed.
std::filesystem::path find_config_dir();

}  // namespace telvane_std::config

namespace telvane_std::ini_config {

// The INI form: a [telvane] section of node settings (keys share_instance,
// flush_interval, instance_name, enable_transport, respond_to_probes,
// remote_management_enabled) and one [[name]] sub-section per interface;
// truth words yes/no, true/false, on/off, 1/0 in any case; ifac_size in bits
// (a multiple of 8). Whole-line comments start with "#". Sections of other
// names are skipped; keys outside a section, unknown keys, bad values,
// duplicate interface names and unsupported interface types are errors.
tl::expected<telvane_std::config::Config, telvane_std::config::ConfigError> parse(std::string_view text);

}  // namespace telvane_std::ini_config
