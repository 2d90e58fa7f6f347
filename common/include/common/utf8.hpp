#pragma once

// UTF-8 code points: strict checking, lossy decoding and encoding.
//
//   std::size_t i = 0;
//   while (i < text.size()) char32_t c = utf8::decode_lossy(text, i);
//
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF.
//
// Pure functions: the readers borrow the text for the call (trim_white_space's
// view points into it and lives as long as it does); the writers append to, or
// return, text the caller owns. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include "common/export.hpp"

namespace common::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point starting at text[i], advancing i past it. A malformed
// sequence reads as U+FFFD and advances by one byte.
char32_t decode_lossy(std::string_view text, std::size_t& i) noexcept;

// The well-formed sequence starting at text[i] (i < text.size()): its length
// in bytes, its code point in `cp`; 0 when the byte there starts none (a
// stray continuation byte, a lead byte without its continuation, an overlong
// form, a surrogate, past U+10FFFF).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t cp);

bool is_valid(std::string_view text) noexcept;

// The text with every malformed byte replaced by U+FFFD.
VISTREL_EXPORT std::string to_valid(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without the White_Space code points at either end (a view into it).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace common::utf8
