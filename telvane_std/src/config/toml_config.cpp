// The TOML form of the configuration, through toml++ (compiled here only:
// the header is heavy), behind the guard that keeps from it the texts it
// cannot read safely.
#include <toml++/toml.h>

#include <fmt/format.h>
#include <algorithm>
#include <limits>
#include <type_traits>

#include "config/fields.hpp"
#include "config/toml_guard.hpp"
#include "telvane_std/config/config.hpp"

namespace telvane_std::config {

namespace {

using detail::expected_text;
using detail::Field;
using detail::Stored;

// Gives only where the node or error begins, in the same wording as the guard's own errors.
std::string at(const toml::source_region& source) {
  return fmt::format("TOML parse error at line {}, column {}", source.begin.line, source.begin.column);
}

tl::unexpected<ConfigError> fail(const toml::node& node, std::string_view cause) {
  return tl::unexpected(ConfigError(config_error::Toml{fmt::format("{}: {}", at(node.source()), cause)}));
}

// How an error shows the value it found.
std::string found(const toml::node& node) {
  if (auto v = node.as_string()) return fmt::format("string \"{}\"", v->get());
  if (auto v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (auto v = node.as_floating_point()) return fmt::format("floating point `{}`", v->get());
  if (auto v = node.as_boolean()) return fmt::format("boolean `{}`", v->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // The tests above leave only TOML's date, time and date-time nodes, which share one name.
  return "date-time";
}

// Reads a node as V without converting between kinds: a quoted "5" is no integer and 1 is no
// boolean. The one exception is an integer given for a float. A wrong kind is reported as an
// invalid type, a number outside V's range as an invalid value.
template <class V>
tl::expected<V, ConfigError> read_value(const toml::node& node) {
  const auto wrong_type = [&] {
    return fail(node, fmt::format("invalid type: {}, expected {}", found(node), expected_text<V>()));
  };
  if constexpr (std::is_same_v<V, bool>) {
    if (auto v = node.as_boolean()) return v->get();
    return wrong_type();
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::filesystem::path>) {
    if (auto v = node.as_string()) return V(v->get());
    return wrong_type();
  } else if constexpr (std::is_same_v<V, double>) {
    if (auto v = node.as_floating_point()) return v->get();
    // Lets a file write 5 where 5.0 is meant.
    if (auto v = node.as_integer()) return static_cast<double>(v->get());
    return wrong_type();
  } else {
    auto v = node.as_integer();
    if (!v) return wrong_type();
    const std::int64_t value = v->get();
    using Limits = std::numeric_limits<V>;
    // TOML integers arrive as int64. For an unsigned V the sign is tested before the cast to
    // uint64, which would otherwise turn -1 into a huge number. A u8 thus takes 0 to 255 and
    // refuses 256, and an i8 takes -128 to 127.
    const bool fits = std::is_signed_v<V> ? (value >= static_cast<std::int64_t>(Limits::min()) &&
                                             value <= static_cast<std::int64_t>(Limits::max()))
                                          : (value >= 0 && static_cast<std::uint64_t>(value) <= Limits::max());
    if (!fits) return fail(node, fmt::format("invalid value: {}, expected {}", found(node), expected_text<V>()));
    return static_cast<V>(value);
  }
}

// Reads the keys of `table` into `record`; a key that names no field is a
// mistake in the file.
template <class R>
tl::expected<void, ConfigError> read_record(const toml::table& table, std::span<const Field<R>> fields, R& record,
                                            std::string_view what) {
  // Stops at the first bad key, with the fields read so far already stored in `record`;
  // parse_toml() then drops the whole configuration. Keys come in toml++'s sorted order, so of
  // several mistakes the one reported need not be the first in the file.
  for (const auto& entry : table) {
    // Named, not a structured binding: the lambda below captures `node`,
    // which clang before 16 refuses for a binding.
    const auto& key = entry.first;
    const auto& node = entry.second;
    const Field<R>* field = detail::find_field(fields, key.str());
    if (field == nullptr) return fail(node, fmt::format("unknown field `{}` in {}", key.str(), what));
    // Starts out as success, so the visitor writes to it only when a read fails.
    tl::expected<void, ConfigError> stored;
    const toml::node& value_node = node;  // clang 14 cannot capture a structured binding
    std::visit(
        [&]<class T>(T R::*member) {
          using V = typename Stored<T>::type;
          auto value = read_value<V>(value_node);
          if (!value) {
            stored = tl::unexpected(value.error());
            return;
          }
          record.*member = std::move(*value);
        },
        field->member);
    if (!stored) return stored;
  }
  return {};
}

// The column decides between entries on one line, as in an inline table: with `{ b = {}, a = {}
// }`, b comes before a.
bool before(const toml::source_region& a, const toml::source_region& b) {
  return a.begin.line != b.begin.line ? a.begin.line < b.begin.line : a.begin.column < b.begin.column;
}

}  // namespace

// Guards the text, parses it, then reads the `telvane` table and the `interfaces` table. Either
// may be absent, which leaves its part of the Config at the defaults; other top-level keys are not
// looked at. The first error ends the whole parse.
tl::expected<Config, ConfigError> parse_toml(std::string_view text) {
  // toml++ sees only what cannot lead it astray (toml_guard.hpp).
  auto guarded = detail::guard_toml(text);
  if (!guarded) return tl::unexpected(std::move(guarded.error()));
  // Declared outside the try block because the nodes and the pointers to them used below live
  // inside it.
  toml::table root;
  try {
    // Parses the guard's output, not the original text. The guard keeps the line breaks, so line
    // numbers still match the file.
    root = toml::parse(*guarded);
  } catch (const toml::parse_error& error) {
    return tl::unexpected(
        ConfigError(config_error::Toml{fmt::format("{}: {}", at(error.source()), error.description())}));
  }
  Config config;
  if (const toml::node* telvane = root.get("telvane")) {
    const toml::table* table = telvane->as_table();
    if (table == nullptr)
      return fail(*telvane, fmt::format("invalid type: {}, expected struct TelvaneConfig", found(*telvane)));
    if (auto read = read_record(*table, detail::telvane_fields(), config.telvane, "telvane"); !read)
      return tl::unexpected(read.error());
  }
  if (const toml::node* interfaces = root.get("interfaces")) {
    const toml::table* table = interfaces->as_table();
    if (table == nullptr) return fail(*interfaces, fmt::format("invalid type: {}, expected a map", found(*interfaces)));
    // toml++ keeps keys sorted; the node numbers interfaces in the file's order.
    std::vector<std::pair<std::string, const toml::node*>> entries;
    // Names are copied, but the nodes stay in `root` and are only pointed to.
    for (const auto& [key, node] : *table) entries.emplace_back(std::string(key.str()), &node);
    // With [interfaces.zeta] written above [interfaces.alpha], the table yields alpha first and
    // this sort puts zeta back in front.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return before(a.second->source(), b.second->source()); });
    for (const auto& [name, node] : entries) {
      const toml::table* entry_table = node->as_table();
      if (entry_table == nullptr)
        return fail(*node, fmt::format("invalid type: {}, expected struct InterfaceConfig", found(*node)));
      InterfaceEntry entry{name, {}};
      // Runs before the check for `type`, so an unknown key or a bad value is reported ahead of a
      // missing type.
      if (auto read = read_record(*entry_table, detail::interface_fields(), entry.config, "interface " + name); !read)
        return tl::unexpected(read.error());
      // Asks the table, not the record, because the record cannot show whether the key was given.
      // Repeated names need no check here, unlike in the INI form, as TOML itself forbids defining
      // a table twice.
      if (!entry_table->contains("type")) return fail(*node, "missing field `type`");
      if (!is_supported_type(entry.config.type))
        return fail(*node, fmt::format("interface {} has unsupported type \"{}\"", name, entry.config.type));
      config.interfaces.push_back(std::move(entry));
    }
  }
  return config;
}

}  // namespace telvane_std::config
