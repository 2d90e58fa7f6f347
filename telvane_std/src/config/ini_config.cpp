/*
 * Parses the INI form of the configuration into a Config, one line at a time. A `[[name]]` header
 * opens an interface, a `[section]` header starts a section, and other lines are key = value
 * settings that go through the shared field tables into the open interface or the telvane record.
 * An open interface is checked and added to the result only when the next header or the end of the
 * text closes it. The first mistake ends the parse with an error that carries a line number.
 */
#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "ascii_lower.hpp"
#include "common/utf8.hpp"
#include "config/fields.hpp"
#include "telvane_std/config/config.hpp"

namespace telvane_std::ini_config {

namespace {

using config::Config;
using config::ConfigError;
using config::InterfaceConfig;
using config::InterfaceEntry;
using config::TelvaneConfig;
using config::detail::expected_text;
using config::detail::Field;
using config::detail::Stored;

// Keys of the INI form that are not field names.
struct Alias {
  std::string_view key;
  std::string_view field;
};
// Both spellings work, since a key that is no alias goes to the field table unchanged:
// `flush_interval` and `flush_interval_secs` fill the same member.
constexpr Alias kTelvaneAliases[] = {{"share_instance", "shared_instance"}, {"flush_interval", "flush_interval_secs"}};
constexpr Alias kInterfaceAliases[] = {
    {"baudrate", "speed"},           {"reconnect_interval", "reconnect_interval_secs"},
    {"network_name", "networkname"}, {"spreadingfactor", "spreading_factor"},
    {"codingrate", "coding_rate"},   {"txpower", "tx_power"}};

// The result views either the alias table or `key` itself, so it lives no longer than the text
// behind `key`.
std::string_view field_name(std::span<const Alias> aliases, std::string_view key) {
  for (const auto& alias : aliases)
    if (alias.key == key) return alias.field;
  return key;
}


// Case does not matter, so "Yes" and "ON" are true. Other words, and the empty text, give nullopt,
// which store() reports as an invalid value.
std::optional<bool> truth_word(std::string_view text) {
  const std::string word = telvane_std::detail::ascii_lower(text);
  if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "no" || word == "false" || word == "off") return false;
  return std::nullopt;
}

template <class V>
std::optional<V> integer(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed here; "+5" reads as 5, while "++5" is
  // refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (std::is_unsigned_v<V> && text.front() == '-')) return std::nullopt;
  V value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number and must fit V: "12x" stops early, and "300" for a u8 is out
  // of range, so both give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> real(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod needs a terminating NUL, which a view into the middle of the file does not have.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// V alone picks the reader. Strings and paths take the text as it stands, quotes included, and may
// be empty; for the other types an empty value is refused.
template <class V>
std::optional<V> read_value(std::string_view text) {
  if constexpr (std::is_same_v<V, bool>)
    return truth_word(text);
  else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::filesystem::path>)
    return V(std::string(text));
  else if constexpr (std::is_same_v<V, double>)
    return real(text);
  else
    return integer<V>(text);
}

tl::unexpected<ConfigError> fail(std::size_t line, std::string text) {
  return tl::unexpected(ConfigError(config::config_error::Ini{fmt::format("line {}: {}", line, text)}));
}

// Stores one setting in `record`, which stays untouched when the key is unknown or the value does
// not parse. A key given twice keeps its last value. Errors show the key as the file spells it,
// not the field name it maps to.
template <class R>
tl::expected<void, ConfigError> store(std::span<const Field<R>> fields, std::span<const Alias> aliases, R& record,
                                      std::string_view key, std::string_view value, std::size_t line) {
  const std::string_view name = field_name(aliases, key);
  const Field<R>* field = config::detail::find_field(fields, name);
  if (field == nullptr) return fail(line, fmt::format("unknown key '{}'", key));
  bool ok = false;
  std::string_view expected;
  // The field's type is known only inside the visitor, so the wording for a possible error is
  // taken there, before the parse is tried.
  std::visit(
      [&]<class T>(T R::*member) {
        using V = typename Stored<T>::type;
        expected = expected_text<V>();
        auto parsed = read_value<V>(value);
        if (!parsed) return;
        record.*member = std::move(*parsed);
        ok = true;
      },
      field->member);
  if (!ok) return fail(line, fmt::format("invalid value '{}' for {}, expected {}", value, key, expected));
  return {};
}

struct Open {
  InterfaceEntry entry;
  // Kept because the checks in finish() run lines later, yet their errors should point at the
  // header.
  std::size_t line = 0;  // of its header
  // Tells a type that was never given from one that was, whatever the field's initial value is.
  bool has_type = false;
};

// Closes the interface being read, if there is one, and leaves `open` empty even when a check
// fails. Has to run before each new header and once after the last line.
tl::expected<void, ConfigError> finish(std::optional<Open>& open, Config& config) {
  if (!open) return {};
  Open done = std::move(*open);
  open.reset();
  if (!done.has_type) return fail(done.line, fmt::format("interface '{}': missing field `type`", done.entry.name));
  if (!config::is_supported_type(done.entry.config.type))
    return fail(done.line,
                fmt::format("interface '{}' has unsupported type '{}'", done.entry.name, done.entry.config.type));
  // The lookup comes before the push, or the entry would find itself.
  if (config.find(done.entry.name) != nullptr)
    return fail(done.line, fmt::format("interface '{}' is defined twice", done.entry.name));
  config.interfaces.push_back(std::move(done.entry));
  return {};
}

}  // namespace

tl::expected<Config, ConfigError> parse(std::string_view text) {
  Config config;
  std::optional<Open> open;
  std::optional<std::string> section;  // none before the first header
  std::size_t number = 0;
  // The second condition lets an empty text through once, which yields a default Config.
  while (!text.empty() || number == 0) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view line = common::utf8::trim_white_space(raw);
    if (line.empty() || line.front() == '#') {
      if (text.empty()) break;
      continue;
    }
    if (line.starts_with("[[") && line.ends_with("]]") && line.size() >= 4) {
      if (auto done = finish(open, config); !done) return tl::unexpected(done.error());
      open = Open{InterfaceEntry{std::string(common::utf8::trim_white_space(line.substr(2, line.size() - 4))), {}},
                  number, false};
    } else if (line.front() == '[' && line.back() == ']') {
      // Closing the interface first matters: while one is open, settings go to it and `section` is
      // not consulted.
      if (auto done = finish(open, config); !done) return tl::unexpected(done.error());
      section = std::string(common::utf8::trim_white_space(line.substr(1, line.size() - 2)));
    } else {
      // Settings in other sections are skipped whole, without even a check for '='.
      const bool counted = open.has_value() || section == "telvane";
      if (!section && !open) return fail(number, "a setting outside any section");
      if (counted) {
        // The first '=' splits the line, so a value may hold more of them: "a = b = c" gives the
        // value "b = c". A '#' after a value is part of it, since only whole lines can be
        // comments.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return fail(number, fmt::format("'{}' is not a key = value line", line));
        const std::string_view key = common::utf8::trim_white_space(line.substr(0, equals));
        const std::string_view value = common::utf8::trim_white_space(line.substr(equals + 1));
        tl::expected<void, ConfigError> stored;
        if (open) {
          stored = store(config::detail::interface_fields(), std::span<const Alias>(kInterfaceAliases),
                         open->entry.config, key, value, number);
          // No alias leads to `type`, so comparing the written key is enough.
          if (stored && key == "type") open->has_type = true;
          // Runs after the store has replaced the old value, so a repeated key is not divided
          // twice: 128 becomes 16, while 100 is refused.
          if (stored && key == "ifac_size") {
            // Written in bits, kept in bytes.
            if (*open->entry.config.ifac_size % 8 != 0)
              return fail(number, fmt::format("ifac_size {} is not a whole number of bytes (bits, a multiple of 8)",
                                              *open->entry.config.ifac_size));
            *open->entry.config.ifac_size /= 8;
          }
        } else {
          stored = store(config::detail::telvane_fields(), std::span<const Alias>(kTelvaneAliases), config.telvane, key,
                         value, number);
        }
        if (!stored) return tl::unexpected(stored.error());
      }
    }
    if (text.empty()) break;
  }
  // No header follows the last interface, so it is closed here; without this it would be lost.
  if (auto done = finish(open, config); !done) return tl::unexpected(done.error());
  return config;
}

}  // namespace telvane_std::ini_config
