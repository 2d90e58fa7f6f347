/*
 * Turns a configuration file into a Config and decides which folder to look for one in. load reads
 * the whole file, checks that it is UTF-8, picks the TOML or the INI parser, then runs
 * check_interface over the enabled interfaces. A failure at any of these steps comes back as a
 * ConfigError, whose case supplies the message. The two field tables tie key names to struct
 * members. No function here keeps state between calls.
 */
#include "telvane_std/config/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/utf8.hpp"
#include "config/fields.hpp"

namespace telvane_std::config {

namespace fs = std::filesystem;

namespace detail {

std::span<const Field<TelvaneConfig>> telvane_fields() {
  using T = TelvaneConfig;
  // Static because the returned span only views the array; a plain local would be gone once the
  // function returns.
  static const Field<T> fields[] = {
      {"enable_transport", &T::enable_transport},   {"use_implicit_proof", &T::use_implicit_proof},
      {"shared_instance", &T::shared_instance},     {"instance_name", &T::instance_name},
      {"respond_to_probes", &T::respond_to_probes}, {"remote_management_enabled", &T::remote_management_enabled},
      {"storage_path", &T::storage_path},           {"flush_interval_secs", &T::flush_interval_secs},
  };
  return fields;
}

// The entry's own name has no row here: it sits beside the InterfaceConfig in Config::interfaces,
// not inside it.
std::span<const Field<InterfaceConfig>> interface_fields() {
  using I = InterfaceConfig;
  static const Field<I> fields[] = {
      {"type", &I::type},
      {"enabled", &I::enabled},
      {"outgoing", &I::outgoing},
      {"bitrate", &I::bitrate},
      {"listen_ip", &I::listen_ip},
      {"listen_port", &I::listen_port},
      {"target_host", &I::target_host},
      {"target_port", &I::target_port},
      {"forward_ip", &I::forward_ip},
      {"forward_port", &I::forward_port},
      {"port", &I::port},
      {"speed", &I::speed},
      {"databits", &I::databits},
      {"parity", &I::parity},
      {"stopbits", &I::stopbits},
      {"buffer_size", &I::buffer_size},
      {"reconnect_interval_secs", &I::reconnect_interval_secs},
      {"max_reconnect_tries", &I::max_reconnect_tries},
      {"group_id", &I::group_id},
      {"discovery_scope", &I::discovery_scope},
      {"discovery_port", &I::discovery_port},
      {"data_port", &I::data_port},
      {"devices", &I::devices},
      {"ignored_devices", &I::ignored_devices},
      {"multicast_loopback", &I::multicast_loopback},
      {"networkname", &I::networkname},
      {"passphrase", &I::passphrase},
      {"ifac_size", &I::ifac_size},
      {"frequency", &I::frequency},
      {"bandwidth", &I::bandwidth},
      {"spreading_factor", &I::spreading_factor},
      {"coding_rate", &I::coding_rate},
      {"tx_power", &I::tx_power},
      {"flow_control", &I::flow_control},
      {"airtime_limit_short", &I::airtime_limit_short},
      {"airtime_limit_long", &I::airtime_limit_long},
      {"csma_enabled", &I::csma_enabled},
  };
  return fields;
}

}  // namespace detail

// Three cases put a fixed prefix before their text, as in "Failed to read config: Is a directory".
// Entry has none, since check_interface already builds a whole sentence.
std::string config_error::Read::message() const { return "Failed to read config: " + text; }
std::string config_error::Toml::message() const { return "Failed to parse TOML config: " + text; }
std::string config_error::Ini::message() const { return "Failed to parse INI config: " + text; }
std::string config_error::Entry::message() const { return text; }
std::string ConfigError::message() const { return common::case_message(*this); }

// The match is exact, and with duplicate names the first entry wins. The pointer leads into this
// Config, so it must not outlive it; null means no such name.
const InterfaceConfig* Config::find(std::string_view name) const {
  for (const auto& entry : interfaces)
    if (entry.name == name) return &entry.config;
  return nullptr;
}

bool is_supported_type(std::string_view type) {
  for (const auto known : kInterfaceTypes)
    if (known == type) return true;
  return false;
}

// Tests only that a key is present, not its value, and stops at the first one missing. A
// UDPInterface with just listen_port gives "UDPInterface requires forward_ip"; the absent
// forward_port is not mentioned.
tl::expected<void, ConfigError> check_interface(const InterfaceConfig& entry) {
  const auto requires_key = [&](bool present, std::string_view key) -> tl::expected<void, ConfigError> {
    if (present) return {};
    return tl::unexpected(ConfigError(config_error::Entry{entry.type + " requires " + std::string(key)}));
  };
  tl::expected<void, ConfigError> ok;
  if (entry.type == "TCPServerInterface") return requires_key(entry.listen_port.has_value(), "listen_port");
  if (entry.type == "TCPClientInterface") {
    if (ok = requires_key(entry.target_host.has_value(), "target_host"); !ok) return ok;
    return requires_key(entry.target_port.has_value(), "target_port");
  }
  if (entry.type == "UDPInterface") {
    if (ok = requires_key(entry.listen_port.has_value(), "listen_port"); !ok) return ok;
    if (ok = requires_key(entry.forward_ip.has_value(), "forward_ip"); !ok) return ok;
    return requires_key(entry.forward_port.has_value(), "forward_port");
  }
  if (entry.type == "SerialInterface") return requires_key(entry.port.has_value(), "port");
  if (entry.type == "LoRaNodeInterface") {
    if (ok = requires_key(entry.port.has_value(), "port"); !ok) return ok;
    if (ok = requires_key(entry.frequency.has_value(), "frequency"); !ok) return ok;
    if (ok = requires_key(entry.bandwidth.has_value(), "bandwidth"); !ok) return ok;
    if (ok = requires_key(entry.spreading_factor.has_value(), "spreading_factor"); !ok) return ok;
    return requires_key(entry.coding_rate.has_value(), "coding_rate");
  }
  // A type with no branch above, known or not, ends here and passes.
  return ok;
}

namespace {

enum class Syntax : std::uint8_t { Toml, Ini };

Syntax syntax_of(const fs::path& path, std::string_view text) {
  // A name whose only dot leads it (".toml") has no extension.
  const std::string extension = path.filename().extension().string();
  if (extension == ".toml") return Syntax::Toml;
  if (extension == ".ini") return Syntax::Ini;
  // Any other extension, or none, leaves the text to decide: "[[" anywhere in it means INI. The
  // comparisons above are case-sensitive, so "node.TOML" is judged this way too, and an empty file
  // named "config" counts as TOML.
  return text.find("[[") != std::string_view::npos ? Syntax::Ini : Syntax::Toml;
}

}  // namespace

tl::expected<Config, ConfigError> load(const fs::path& path) {
  std::error_code ec;
  // Tested first because opening a directory as a stream can succeed on some systems and fail only
  // on reading. The error_code overload keeps a failed lookup from throwing.
  if (fs::is_directory(path, ec)) return tl::unexpected(ConfigError(config_error::Read{"Is a directory"}));
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(ConfigError(config_error::Read{std::strerror(errno)}));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return tl::unexpected(ConfigError(config_error::Read{"read failed"}));
  const std::string text = buffer.str();
  if (!common::utf8::is_valid(text))
    return tl::unexpected(ConfigError(config_error::Read{"stream did not contain valid UTF-8"}));
  auto config = syntax_of(path, text) == Syntax::Toml ? parse_toml(text) : ini_config::parse(text);
  if (!config) return config;
  for (const auto& entry : config->interfaces) {
    // A disabled entry may be incomplete; an enabled one that lacks a key fails the whole load.
    if (!entry.config.enabled) continue;
    if (auto checked = check_interface(entry.config); !checked) return tl::unexpected(checked.error());
  }
  return config;
}

fs::path find_config_dir() {
  const char* home_env = std::getenv("HOME");
  // Without HOME the user folders become relative to the working directory, such as "./.telvane".
  const fs::path home = home_env != nullptr ? fs::path(home_env) : fs::path(".");
  const auto holds_config = [](const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "config", ec);  // follows links
  };
  const fs::path system_dir = "/etc/telvane";
  // The system folder wins over both user folders, but only if it holds a "config" file; a lookup
  // error counts as not holding one.
  if (holds_config(system_dir)) return system_dir;
  const fs::path user_dir = home / ".config" / "telvane";
  if (holds_config(user_dir)) return user_dir;
  // The last resort is returned unchecked, so the folder may not exist.
  return home / ".telvane";
}

}  // namespace telvane_std::config
