#pragma once

// MessagePack (the published format, every type) as a dynamic value, for the
// mesh node's storage files and its shared-instance messages: read one value
// from bytes with a nesting limit, write a value in the smallest encoding of
// each of its parts.
//
// The reader refuses what it cannot hold before allocating it: a declared
// length longer than the bytes left is truncated input, so a few hostile
// bytes cannot make it reserve gigabytes. Strings are kept as the bytes they
// carry; checking their UTF-8 is the reader of a format's business.
//
// Values are plain data; the functions keep no state and are safe from any
// thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace telvane_std::msgpack {

struct Value;
struct MapEntry;

struct Nil {
  bool operator==(const Nil&) const = default;
};
// Bytes of a `bin` value, as opposed to a `str`.
struct Binary {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Binary&) const = default;
};
struct Extension {
  std::int8_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Extension&) const = default;
};
using Array = std::vector<Value>;
// Entries in their order on the wire, duplicate keys included.
using Map = std::vector<MapEntry>;

struct Value {
  // Integers read as std::uint64_t when not negative, as std::int64_t when
  // negative, whatever encoding carried them; a std::int64_t that holds a
  // value of zero or more is written as the unsigned number it is.
  std::variant<Nil, bool, std::uint64_t, std::int64_t, float, double, std::string, Binary, Array, Map, Extension> data;

  Value() = default;
  template <class T>
  requires std::is_constructible_v<decltype(data), T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Value>)Value(T&& value)
      : data(std::forward<T>(value)) {}  // NOLINT: implicit, to build values tersely

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  bool operator==(const Value&) const = default;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry&) const = default;
};

// Deep enough for any document the node writes, shallow enough for the
// reader's recursion to stay well inside a thread's stack.
inline constexpr std::size_t kDefaultMaxDepth = 1024;

enum class MsgpackErrorKind : std::uint8_t { Truncated, TooDeep, InvalidMarker, TooMany };

namespace msgpack_error {
// "MessagePack value ends early"
struct Truncated {
  static constexpr MsgpackErrorKind kind = MsgpackErrorKind::Truncated;
  std::string message() const;
};
// "MessagePack value nested deeper than {max_depth} levels"
struct TooDeep {
  static constexpr MsgpackErrorKind kind = MsgpackErrorKind::TooDeep;
  std::size_t max_depth = 0;
  std::string message() const;
};
// "MessagePack marker 0xc1 is never used"
struct InvalidMarker {
  static constexpr MsgpackErrorKind kind = MsgpackErrorKind::InvalidMarker;
  std::uint8_t marker = 0;
  std::string message() const;
};
// "MessagePack value holds more than {max_values} values"
struct TooMany {
  static constexpr MsgpackErrorKind kind = MsgpackErrorKind::TooMany;
  std::size_t max_values = 0;
  std::string message() const;
};
}  // namespace msgpack_error

class MsgpackError : public common::ErrorCases<msgpack_error::Truncated, msgpack_error::TooDeep,
                                               msgpack_error::InvalidMarker, msgpack_error::TooMany> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

struct Decoded {
  Value value;
  // Bytes the value took; what follows it is the caller's.
  std::size_t consumed = 0;
};

// Reads the value at the start of `bytes`. A container counts as one level,
// so max_depth 1 reads scalars and containers of scalars. At most
// `max_values` values in all (a container and each of its elements, a map's
// keys and values): a container whose elements would go beyond is refused
// before anything is reserved for them.
tl::expected<Decoded, MsgpackError> decode(std::span<const std::uint8_t> bytes,
                                           std::size_t max_depth = kDefaultMaxDepth,
                                           std::size_t max_values = std::numeric_limits<std::size_t>::max());

// Appends the value's encoding to `out`. Lengths beyond 2^32 - 1 cannot be
// written in MessagePack; such a value is a programming error (checked).
void encode(const Value& value, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const Value& value);

}  // namespace telvane_std::msgpack
