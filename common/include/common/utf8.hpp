#pragma once

// UTF-8 code points: strict checking, lossy decoding and encoding.
//
//   std::size_t i = 0;
//   while (i < text.size()) char32_t c = utf8::decode_lossy(text, i);
//
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point starting at text[i], advancing i past it. A malformed
// sequence reads as U+FFFD and advances by one byte.
char32_t decode_lossy(std::string_view text, std::size_t& i) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t cp);

bool is_valid(std::string_view text) noexcept;

// The text with every malformed byte replaced by U+FFFD.
std::string to_valid(std::string_view text);

}  // namespace common::utf8
