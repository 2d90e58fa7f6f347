// What both canonical writers share: an output sink that appends without a
// capacity check per byte, the JSON string escaper, and the value walk, which
// is iterative (a value tree of any depth cannot exhaust the stack) and writes
// objects in the form's member order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace verification::detail {

// Appends to a string through a raw pointer; the string is grown ahead and cut
// to the written length by finish() (or the destructor).
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), len_(s.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { finish(); }

  void finish() { s_.resize(len_); }

  // Room for n more bytes at the returned position; commit() what was written.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (s_.size() - len_ < n) grow(n);
    return s_.data() + len_;
  }
  [[gnu::always_inline]] void commit(const char* end) { len_ = static_cast<std::size_t>(end - s_.data()); }

  [[gnu::always_inline]] void put(char c) { *room(1) = c, ++len_; }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(std::max({s_.size() * 2, len_ + n, std::size_t{128}})); }

  std::string& s_;
  std::size_t len_;
};

namespace escape {

inline constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; otherwise the letter after the backslash ('u' for a \u escape).
template <bool AsciiOnly>
constexpr std::array<char, 256> make_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  if (AsciiOnly)
    for (int c = 0x7F; c < 0x100; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
template <bool AsciiOnly>
inline constexpr auto kTable = make_table<AsciiOnly>();

// True when none of the 8 bytes needs an escape (SWAR: no byte below 0x20,
// no quote, no backslash, and for ASCII-only output no byte from 0x7F up).
template <bool AsciiOnly>
[[gnu::always_inline]] inline bool plain8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t hit = has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'));
  if (AsciiOnly)
    hit |= ((x + ones * (0x80 - 0x7F)) | (x - ones * 0x20)) & highs;  // >= 0x7F, or < 0x20 (borrow)
  else
    hit |= (x - ones * 0x20) & ~x & highs;  // < 0x20 (bytes from 0x80 are plain)
  return hit == 0;
}

[[gnu::always_inline]] inline char* put_u(char* p, std::uint32_t unit) {
  p[0] = '\\', p[1] = 'u';
  p[2] = kHex[(unit >> 12) & 0xF], p[3] = kHex[(unit >> 8) & 0xF];
  p[4] = kHex[(unit >> 4) & 0xF], p[5] = kHex[unit & 0xF];
  return p + 6;
}

// The code point of the UTF-8 sequence at s[i] (not plain ASCII); advances i.
// A malformed sequence gives U+FFFD for its first byte.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i);

}  // namespace escape

// Writes s as a JSON string. Escapes: \" \\ \b \t \n \f \r, other bytes below
// 0x20 as \u00xx; with AsciiOnly every character from U+007F up as \uxxxx
// (above U+FFFF a surrogate pair), else non-ASCII stays UTF-8.
template <bool AsciiOnly>
void write_json_string(Sink& out, std::string_view s) {
  const auto& table = escape::kTable<AsciiOnly>;
  out.put('"');
  const char* data = s.data();
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && escape::plain8<AsciiOnly>(data + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    const char e = table[c];
    if (e == 0) {
      ++i;
      continue;
    }
    out.append(data + run, i - run);
    char* p = out.room(12);
    if (e != 'u') {
      p[0] = '\\', p[1] = e;
      p += 2;
      ++i;
    } else if (c < 0x80) {
      p = escape::put_u(p, c);
      ++i;
    } else {
      const std::uint32_t cp = escape::decode_utf8(s, i);
      if (cp >= 0x10000) {
        p = escape::put_u(p, 0xD800 + ((cp - 0x10000) >> 10));
        p = escape::put_u(p, 0xDC00 + (cp & 0x3FF));
      } else {
        p = escape::put_u(p, cp);
      }
    }
    out.commit(p);
    run = i;
  }
  out.append(data + run, s.size() - run);
  out.put('"');
}

// A Form supplies:
//   static bool name_less(std::string_view, std::string_view);  // member order
//   void string(Sink&, std::string_view);
//   bool number(Sink&, std::string_view text);                  // false: stop
template <class Form>
class CanonicalWalk {
 public:
  explicit CanonicalWalk(Form& form) : form_(form) {}

  // Writes `root`, leaving out the top-level members named in `drop` when the
  // root is an object. False when the form refused a number.
  bool write(Sink& out, const common::json::Value& root, std::span<const std::string_view> drop = {}) {
    if (!open(out, root, drop)) return false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.size) {
        out.put(top.is_object ? '}' : ']');
        order_.resize(top.order_begin);
        stack_.pop_back();
        continue;
      }
      if (top.next != 0) out.put(',');
      const common::json::Value* child;
      if (top.is_object) {
        const common::json::Member& m =
            top.members != nullptr ? top.members[top.next] : *order_[top.order_begin + top.next];
        form_.string(out, m.name);
        out.put(':');
        child = &m.value;
      } else {
        child = &top.elements[top.next];
      }
      ++top.next;  // before open(), which may grow the stack
      if (!open(out, *child, {})) return false;
    }
    return true;
  }

 private:
  struct Frame {
    const common::json::Value* elements;  // an array's elements
    const common::json::Member* members;  // an object already in order, else null
    std::size_t order_begin;              // otherwise: its first entry in order_
    std::size_t next;
    std::size_t size;
    bool is_object;
  };

  bool open(Sink& out, const common::json::Value& v, std::span<const std::string_view> drop) {
    using common::json::Kind;
    switch (v.kind()) {
      case Kind::null: out.append("null", 4); return true;
      case Kind::boolean:
        if (*v.if_bool())
          out.append("true", 4);
        else
          out.append("false", 5);
        return true;
      case Kind::number: return form_.number(out, v.number_text());
      case Kind::string: form_.string(out, *v.if_string()); return true;
      case Kind::array: {
        const auto& a = *v.if_array();
        out.put('[');
        if (a.empty()) {
          out.put(']');
          return true;
        }
        stack_.push_back(Frame{a.data(), nullptr, order_.size(), 0, a.size(), false});
        return true;
      }
      case Kind::object: {
        const auto& members = v.if_object()->members();
        out.put('{');
        const auto by_name = [](const common::json::Member& a, const common::json::Member& b) {
          return Form::name_less(a.name, b.name);
        };
        // The map is normally in the form's order already: walk it in place.
        if (drop.empty() && std::is_sorted(members.begin(), members.end(), by_name)) {
          if (members.empty()) {
            out.put('}');
            return true;
          }
          stack_.push_back(Frame{nullptr, members.data(), order_.size(), 0, members.size(), true});
          return true;
        }
        const std::size_t begin = order_.size();
        for (const auto& m : members)
          if (std::find(drop.begin(), drop.end(), m.name) == drop.end()) order_.push_back(&m);
        const std::size_t size = order_.size() - begin;
        if (size == 0) {
          out.put('}');
          return true;
        }
        std::sort(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.end(),
                  [&](const common::json::Member* a, const common::json::Member* b) { return by_name(*a, *b); });
        stack_.push_back(Frame{nullptr, nullptr, begin, 0, size, true});
        return true;
      }
    }
    return true;
  }

  Form& form_;
  std::vector<Frame> stack_;
  std::vector<const common::json::Member*> order_;
};

}  // namespace verification::detail
