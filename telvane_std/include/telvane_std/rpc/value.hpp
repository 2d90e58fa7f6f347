#pragma once

// RpcValue: the dynamically typed value of the shared-instance RPC's
// requests and replies, the data part of Python's object model: None, bool,
// int (I64 within 64 bits, Int beyond), float, bytes, str, list, tuple, set,
// frozenset and dict. Nothing here can stand for code: a value is data only,
// which is what lets the pickle reader refuse everything else.
//
// A Dict and a Set keep their members unique and in one total order (kind
// first, then value; texts in byte order), so a reply's keys come out in
// ascending order whatever order they were inserted in. Dict keys and set
// members must be hashable kinds (None, Bool, I64, Int, F64, Bytes, String,
// Tuple of hashables, FrozenSet); the codecs refuse any other.
//
// Plain values; safe to copy and to read from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telvane_std::rpc {

struct RpcValue;
struct DictEntry;

struct None {
  bool operator==(const None&) const = default;
};
// An integer beyond 64 bits: its two's-complement bytes, least significant
// first, as short as the value allows.
struct BigInt {
  std::vector<std::uint8_t> le_bytes;
  bool operator==(const BigInt&) const = default;
};
struct Bytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Bytes&) const = default;
};
struct List {
  std::vector<RpcValue> items;
  bool operator==(const List&) const;
};
struct Tuple {
  std::vector<RpcValue> items;
  bool operator==(const Tuple&) const;
};
// Members unique and ordered; insert() keeps them so.
struct Set {
  std::vector<RpcValue> members;
  void insert(RpcValue member);
  // From members in any order, duplicates dropped; n log n, where n
  // inserts would take n^2.
  static Set from(std::vector<RpcValue> members);
  bool operator==(const Set&) const;
};
struct FrozenSet {
  std::vector<RpcValue> members;
  void insert(RpcValue member);
  bool operator==(const FrozenSet&) const;
};
// Keys unique and ordered; inserting an existing key replaces its value.
struct Dict {
  std::vector<DictEntry> entries;
  void insert(RpcValue key, RpcValue value);
  // From entries in any order; of equal keys the last one stays, as with
  // inserts one by one, in n log n.
  static Dict from(std::vector<DictEntry> entries);
  // The value under the text key `key`; a bytes key of the same letters is
  // another key.
  const RpcValue* find(std::string_view key) const;
  bool operator==(const Dict&) const;
};

struct RpcValue {
  // The order of the alternatives is the order of kinds in Dict and Set.
  std::variant<None, bool, std::int64_t, BigInt, double, Bytes, std::string, List, Tuple, Set, FrozenSet, Dict> data;

  RpcValue() = default;
  template <class T>
  requires std::is_constructible_v<decltype(data), T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, RpcValue>)RpcValue(T&& value)  // NOLINT: implicit, for terse replies
      : data(std::forward<T>(value)) {}
  // A literal text is a String, not a Bool. Defined below DictEntry: the
  // variant it builds needs every alternative complete.
  RpcValue(const char* text);  // NOLINT

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  bool operator==(const RpcValue& other) const;
};

struct DictEntry {
  RpcValue key;
  RpcValue value;
  bool operator==(const DictEntry&) const = default;
};

inline RpcValue::RpcValue(const char* text) : data(std::string(text)) {}

// The total order of Dict keys and Set members: negative, zero or positive.
int compare(const RpcValue& a, const RpcValue& b);
// Whether `value` may be a Dict key or a Set member.
bool is_hashable(const RpcValue& value);
// A short rendering for errors and logs, in Python's notation: {'get': 'path_table'}.
std::string debug_text(const RpcValue& value);

}  // namespace telvane_std::rpc
