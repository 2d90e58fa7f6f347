#pragma once
// The configuration's fields by key, once for both syntaxes: each syntax
// reads a value of the field's type its own way and stores it through the
// member pointer. Private to the configuration readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "telvane_std/config/config.hpp"

namespace telvane_std::config::detail {

template <class R>
using Member =
    std::variant<std::string R::*, bool R::*, std::uint64_t R::*, std::optional<std::string> R::*,
                 std::optional<bool> R::*, std::optional<std::uint8_t> R::*, std::optional<std::uint16_t> R::*,
                 std::optional<std::uint32_t> R::*, std::optional<std::uint64_t> R::*, std::optional<std::int8_t> R::*,
                 std::optional<double> R::*, std::optional<std::filesystem::path> R::*>;

template <class R>
struct Field {
  std::string_view key;
  Member<R> member;
};

// In declaration order.
std::span<const Field<TelvaneConfig>> telvane_fields();
std::span<const Field<InterfaceConfig>> interface_fields();

template <class R>
const Field<R>* find_field(std::span<const Field<R>> fields, std::string_view key) {
  for (const auto& field : fields)
    if (field.key == key) return &field;
  return nullptr;
}

// The value type a member holds (optional stripped).
template <class T>
struct Stored {
  using type = T;
};
template <class T>
struct Stored<std::optional<T>> {
  using type = T;
};

// How an error names a field's type: "a boolean", "u16", ...
template <class V>
constexpr std::string_view expected_text() {
  if constexpr (std::is_same_v<V, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<V, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<V, std::filesystem::path>)
    return "a path string";
  else if constexpr (std::is_same_v<V, double>)
    return "a float";
  else if constexpr (std::is_same_v<V, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<V, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<V, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<V, std::uint64_t>)
    return "u64";
  else
    return "i8";
}

}  // namespace telvane_std::config::detail
