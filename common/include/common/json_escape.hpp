#pragma once

// The JSON string escaper, shared by the compact writer and the canonical
// writers, and the raw-pointer sink those writers append through.
//
//
// A StringSink borrows the string it appends to, which must outlive the sink;
// one sink serves one document on one thread. The escaper itself is pure.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"

namespace common::json {

// Appends to a string through a raw pointer; the string is grown ahead and cut
// to the written length by finish() (or the destructor). Meant to live for a
// whole document: each growth zero-fills the new room.
class StringSink {
 public:
  explicit StringSink(std::string& s) : s_(s), len_(s.size()) {}
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;
  ~StringSink() { finish(); }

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

// Appends straight to a string, for one short write where a StringSink's
// look-ahead growth would cost more than it saves.
class StringAppender {
 public:
  explicit StringAppender(std::string& s) : s_(s) {}

  [[gnu::always_inline]] char* room(std::size_t n) {
    (void)n;  // an escape needs at most sizeof(buf_)
    return buf_;
  }
  [[gnu::always_inline]] void commit(const char* end) { s_.append(buf_, static_cast<std::size_t>(end - buf_)); }
  [[gnu::always_inline]] void put(char c) { s_.push_back(c); }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) { s_.append(p, n); }

 private:
  std::string& s_;
  char buf_[12];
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

// Index of the first byte in [i, n) of p that needs an escape, or n. Sixteen
// bytes a step where SSE2 is there (a signature's base64, most of a text's
// JSON, needs none), then eight (plain8), then one at a time.
template <bool AsciiOnly>
[[gnu::always_inline]] inline std::size_t plain_until(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (AsciiOnly)  // a signed compare below 0x20 also takes every byte from 0x80
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
    else  // unsigned v <= 0x1F: bytes from 0x80 are plain
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    if (const int bits = _mm_movemask_epi8(hit); bits != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  while (i + 8 <= n && plain8<AsciiOnly>(p + i)) i += 8;
  while (i < n && kTable<AsciiOnly>[static_cast<unsigned char>(p[i])] == 0) ++i;
  return i;
}

[[gnu::always_inline]] inline char* put_u(char* p, std::uint32_t unit) {
  p[0] = '\\', p[1] = 'u';
  p[2] = kHex[(unit >> 12) & 0xF], p[3] = kHex[(unit >> 8) & 0xF];
  p[4] = kHex[(unit >> 4) & 0xF], p[5] = kHex[unit & 0xF];
  return p + 6;
}

}  // namespace escape

// Appends s escaped, without quotes, to a StringSink or StringAppender.
// Escapes: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case
// hex); with AsciiOnly every character from U+007F up as \uxxxx (above U+FFFF
// a surrogate pair), else non-ASCII stays UTF-8.
template <bool AsciiOnly, class Out>
void append_escaped_to(Out& out, std::string_view s) {
  const auto& table = escape::kTable<AsciiOnly>;
  const char* data = s.data();
  std::size_t i = 0, run = 0;
  for (;;) {
    i = escape::plain_until<AsciiOnly>(data, i, s.size());
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(data[i]);
    const char e = table[c];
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
      // A malformed sequence is written as U+FFFD for its first byte.
      const std::uint32_t cp = utf8::decode_lossy(s, i);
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
}

// The same with the surrounding quotes.
template <bool AsciiOnly, class Out>
void write_json_string(Out& out, std::string_view s) {
  out.put('"');
  append_escaped_to<AsciiOnly>(out, s);
  out.put('"');
}

}  // namespace common::json
