/*
 * Gives RPC values one total order and builds everything else on it. compare() ranks any two
 * RpcValues, recursing through containers, and returns -1, 0 or 1. Set, FrozenSet and Dict keep
 * their vectors sorted and free of duplicates under that order, which is what lets insert and find
 * use binary search and lets equality walk two vectors side by side. Code that edits those vectors
 * directly must keep them sorted, or lookups miss entries that are present. debug_text() is
 * separate: it renders a value recursively as readable text.
 */
#include "telvane_std/rpc/value.hpp"

#include <algorithm>
#include <compare>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace telvane_std::rpc {

namespace {

// Reduces a three-way result to exactly -1, 0 or 1, so compare() can pass results up through
// nested containers unchanged.
int order_of(std::strong_ordering ordering) {
  if (ordering < 0) return -1;
  if (ordering > 0) return 1;
  return 0;
}

// Lexicographic: the first differing item decides, and size counts only when one list is a prefix
// of the other. So [1, 9] ranks below [2], and [1, 2] below [1, 2, 0].
int compare_items(const std::vector<RpcValue>& a, const std::vector<RpcValue>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare(a[i], b[i]); c != 0) return c;
  }
  return order_of(a.size() <=> b.size());
}

template <class T>
int compare_bytes(const T& a, const T& b) {
  // The casts matter for std::string: where char is signed, byte 0x80 would otherwise rank below
  // 'a'. With them, strings and Bytes both order by unsigned byte value.
  return order_of(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), [](auto x, auto y) {
    return static_cast<std::uint8_t>(x) <=> static_cast<std::uint8_t>(y);
  }));
}

// Keeps `members` sorted and unique.
void insert_member(std::vector<RpcValue>& members, RpcValue member) {
  auto at = std::lower_bound(members.begin(), members.end(), member,
                             [](const RpcValue& a, const RpcValue& b) { return compare(a, b) < 0; });
  // An equal member is already there, so the new one is dropped and the old one stays.
  if (at != members.end() && compare(*at, member) == 0) return;
  members.insert(at, std::move(member));
}

void append_items(std::string& out, const std::vector<RpcValue>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(items[i]);
  }
}

// Quotes and backslashes get a backslash, other bytes outside printable ASCII become \x and two
// hex digits. In text mode bytes from 0x80 up pass through unchanged, so UTF-8 stays readable; in
// bytes mode they are escaped. The bytes 61 27 0a print as b'a\'\x0a'.
std::string quoted_bytes(const std::vector<std::uint8_t>& bytes, bool text) {
  std::string out = text ? "'" : "b'";
  for (const std::uint8_t b : bytes) {
    if (b == '\'' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if ((b >= 0x20 && b < 0x7f) || (text && b >= 0x80)) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out + "'";
}

}  // namespace

bool List::operator==(const List& other) const { return compare_items(items, other.items) == 0; }
bool Tuple::operator==(const Tuple& other) const { return compare_items(items, other.items) == 0; }
// Comparing position by position is enough because both sides are sorted: the order in which
// members were inserted does not show.
bool Set::operator==(const Set& other) const { return compare_items(members, other.members) == 0; }
bool FrozenSet::operator==(const FrozenSet& other) const { return compare_items(members, other.members) == 0; }
void Set::insert(RpcValue member) { insert_member(members, std::move(member)); }
void FrozenSet::insert(RpcValue member) { insert_member(members, std::move(member)); }

// Sorts once and then drops neighbours that compare equal, instead of searching and shifting for
// each member as repeated insert() calls would.
Set Set::from(std::vector<RpcValue> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const RpcValue& a, const RpcValue& b) { return compare(a, b) < 0; });
  members.erase(std::unique(members.begin(), members.end(),
                            [](const RpcValue& a, const RpcValue& b) { return compare(a, b) == 0; }),
                members.end());
  return Set{std::move(members)};
}

Dict Dict::from(std::vector<DictEntry> entries) {
  // The sort has to be stable: equal keys stay in input order, so the loop below sees the latest
  // one last and its value wins. Entries (a, 1), (b, 2), (a, 3) sort to (a, 1), (a, 3), (b, 2) and
  // end as a: 3, b: 2.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DictEntry& a, const DictEntry& b) { return compare(a.key, b.key) < 0; });
  Dict dict;
  dict.entries.reserve(entries.size());
  for (DictEntry& entry : entries) {
    if (!dict.entries.empty() && compare(dict.entries.back().key, entry.key) == 0) {
      dict.entries.back().value = std::move(entry.value);
    } else {
      dict.entries.push_back(std::move(entry));
    }
  }
  return dict;
}

// Replaces the value when the key exists, leaving the stored key alone; otherwise inserts at the
// position that keeps the entries sorted.
void Dict::insert(RpcValue key, RpcValue value) {
  auto at = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const DictEntry& e, const RpcValue& k) { return compare(e.key, k) < 0; });
  if (at != entries.end() && compare(at->key, key) == 0) {
    at->value = std::move(value);
    return;
  }
  entries.insert(at, DictEntry{std::move(key), std::move(value)});
}

// Looks up text keys only: the probe holds a std::string, and a Bytes key with the same content is
// a different alternative, so it does not match. The returned pointer points into entries, and a
// later insert may invalidate it.
const RpcValue* Dict::find(std::string_view key) const {
  const RpcValue probe{std::string(key)};
  auto at = std::lower_bound(entries.begin(), entries.end(), probe,
                             [](const DictEntry& e, const RpcValue& k) { return compare(e.key, k) < 0; });
  if (at == entries.end() || compare(at->key, probe) != 0) return nullptr;
  return &at->value;
}

bool Dict::operator==(const Dict& other) const {
  // Unequal sizes settle the answer before any key is compared.
  if (entries.size() != other.entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (compare(entries[i].key, other.entries[i].key) != 0 || !(entries[i].value == other.entries[i].value))
      return false;
  }
  return true;
}

bool RpcValue::operator==(const RpcValue& other) const {
  if (data.index() != other.data.index()) return false;
  if (const auto* d = std::get_if<Dict>(&data)) return *d == std::get<Dict>(other.data);
  return compare(*this, other) == 0;
}

int compare(const RpcValue& a, const RpcValue& b) {
  // Values of different types rank by their position in the variant, so the integer 1 and the
  // double 1.0 are never equal and can both be keys of one Dict. This check also makes the
  // std::get<T>(b.data) below valid. Reordering the variant's alternatives changes the sort order.
  if (a.data.index() != b.data.index()) return a.data.index() < b.data.index() ? -1 : 1;
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.data);
        if constexpr (std::is_same_v<T, None>) {
          return 0;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
          return order_of(x <=> y);
        } else if constexpr (std::is_same_v<T, double>) {
          // A total order, so that NaN keys stay unique and findable.
          return order_of(std::strong_order(x, y));
        } else if constexpr (std::is_same_v<T, BigInt>) {
          // Compared as numbers: sign, then length, then bytes from the top.
          const bool x_negative = !x.le_bytes.empty() && (x.le_bytes.back() & 0x80) != 0;
          const bool y_negative = !y.le_bytes.empty() && (y.le_bytes.back() & 0x80) != 0;
          if (x_negative != y_negative) return x_negative ? -1 : 1;
          if (x.le_bytes.size() != y.le_bytes.size()) {
            const bool longer = x.le_bytes.size() > y.le_bytes.size();
            // With equal signs, more bytes mean a larger magnitude, which is greater for positives
            // and smaller for negatives: -129 takes two bytes and ranks below -128, which takes
            // one. This relies on numbers being stored without redundant sign bytes.
            return (longer != x_negative) ? 1 : -1;
          }
          // At equal length and sign, unsigned comparison from the top byte down also holds for
          // negatives: -1 is ff, -2 is fe, and ff ranks higher.
          for (std::size_t i = x.le_bytes.size(); i-- > 0;) {
            if (x.le_bytes[i] != y.le_bytes[i]) return x.le_bytes[i] < y.le_bytes[i] ? -1 : 1;
          }
          return 0;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return compare_bytes(x.bytes, y.bytes);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return compare_bytes(x, y);
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
          return compare_items(x.items, y.items);
        } else if constexpr (std::is_same_v<T, Set> || std::is_same_v<T, FrozenSet>) {
          return compare_items(x.members, y.members);
        } else {
          // Dict: entries are compared in key order, key before value, and the entry count decides
          // when one is a prefix of the other.
          const std::size_t n = std::min(x.entries.size(), y.entries.size());
          for (std::size_t i = 0; i < n; ++i) {
            if (const int c = compare(x.entries[i].key, y.entries[i].key); c != 0) return c;
            if (const int c = compare(x.entries[i].value, y.entries[i].value); c != 0) return c;
          }
          return order_of(x.entries.size() <=> y.entries.size());
        }
      },
      a.data);
}

// A tuple is hashable when all its items are, checked recursively; List, Set and Dict never are.
// The insert and from functions here do not call this, so a caller that needs the rule checks
// before inserting.
bool is_hashable(const RpcValue& value) {
  if (const auto* tuple = value.get_if<Tuple>())
    return std::all_of(tuple->items.begin(), tuple->items.end(), [](const RpcValue& v) { return is_hashable(v); });
  return !(value.get_if<List>() || value.get_if<Set>() || value.get_if<Dict>());
}

std::string debug_text(const RpcValue& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, None>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, BigInt>) {
          // Shows the stored two's complement bytes, highest first, and not a signed number: 128
          // is stored as 80 00 and prints as int(0x0080), while -128 prints as int(0x80).
          const std::vector<std::uint8_t> big_endian(x.le_bytes.rbegin(), x.le_bytes.rend());
          return "int(0x" + common::hex_encode(big_endian) + ")";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return quoted_bytes(x.bytes, false);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quoted_bytes(std::vector<std::uint8_t>(x.begin(), x.end()), true);
        } else if constexpr (std::is_same_v<T, List>) {
          std::string out = "[";
          append_items(out, x.items);
          return out + "]";
        } else if constexpr (std::is_same_v<T, Tuple>) {
          std::string out = "(";
          append_items(out, x.items);
          // The trailing comma tells a one-item tuple from a parenthesised value: (1,) against
          // (1).
          return out + (x.items.size() == 1 ? ",)" : ")");
        } else if constexpr (std::is_same_v<T, Set> || std::is_same_v<T, FrozenSet>) {
          std::string out = std::is_same_v<T, Set> ? "{" : "frozenset({";
          append_items(out, x.members);
          return out + (std::is_same_v<T, Set> ? "}" : "})");
        } else {
          std::string out = "{";
          for (std::size_t i = 0; i < x.entries.size(); ++i) {
            if (i > 0) out += ", ";
            out += debug_text(x.entries[i].key) + ": " + debug_text(x.entries[i].value);
          }
          return out + "}";
        }
      },
      value.data);
}

}  // namespace telvane_std::rpc
