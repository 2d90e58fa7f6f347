// Text and byte encodings the tree shares: base64 (standard, URL-safe), percent
// decoding and hexadecimal, each with its exact error texts.
//
// Pure functions: each reads its input for the call and returns a new text or
// byte buffer the caller owns, or writes into the caller's (append_hex,
// hex_decode_to); bytes_of's view lives as long as the text it looks at. Safe
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"

namespace common {

// The bytes of a text, for the byte-taking signers, verifiers and hashes: a
// view that lives as long as the text it looks at.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- base64 (RFC 4648) ------------------------------------------------------
//
// Decoders are strict: no whitespace, no characters outside the alphabet, and
// non-zero unused bits in the last symbol are refused.

struct Base64ErrorCases {
  // "Invalid symbol {byte}, offset {offset}." (a byte outside the alphabet, or
  // padding where none may be)
  struct InvalidSymbol {
    static constexpr std::string_view kind = "base64_invalid_symbol";
    unsigned char byte = 0;
    std::size_t offset = 0;
    std::string message() const;
  };
  // "Invalid input length: {length}" (symbols, padding not counted)
  struct InvalidLength {
    static constexpr std::string_view kind = "base64_invalid_length";
    std::size_t length = 0;
    std::string message() const;
  };
  // "Invalid last symbol {byte}, offset {offset}." (unused bits not zero)
  struct InvalidLastSymbol {
    static constexpr std::string_view kind = "base64_invalid_last_symbol";
    unsigned char byte = 0;
    std::size_t offset = 0;
    std::string message() const;
  };
  struct InvalidPadding {
    static constexpr std::string_view kind = "base64_invalid_padding";
    std::string message() const;  // "Invalid padding"
  };
};

class VISTREL_EXPORT Base64Error
    : public Base64ErrorCases,
      public ErrorCases<Base64ErrorCases::InvalidSymbol, Base64ErrorCases::InvalidLength,
                        Base64ErrorCases::InvalidLastSymbol, Base64ErrorCases::InvalidPadding> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Section 4 alphabet ("+/") with "=" padding.
VISTREL_EXPORT std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Padding is required and must be exactly what the encoder writes.
VISTREL_EXPORT tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// Section 5 alphabet ("-_").
std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes);
std::string base64url_encode_nopad(std::string_view bytes);
// Any "=" is refused.
tl::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode_nopad(std::string_view text);
// Padding required, as with base64_decode.
tl::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode_padded(std::string_view text);

// ---- percent escapes ----------------------------------------------------------

// %XX escapes (either letter case) decoded; a malformed escape stays as
// written, and "+" stays a plus.
std::string percent_decode(std::string_view text);

// ---- hexadecimal ------------------------------------------------------------
//
// Decoders accept either letter case.

struct HexErrorCases {
  struct OddLength {
    static constexpr std::string_view kind = "hex_odd_length";
    std::string message() const;  // "Odd number of digits"
  };
  // "Invalid character {c:?} at position {position}", e.g. 'g', '\n', '\u{80}'
  // (positions from 0)
  struct InvalidCharacter {
    static constexpr std::string_view kind = "hex_invalid_character";
    unsigned char character = 0;
    std::size_t position = 0;
    std::string message() const;
  };
  // The text does not fill the fixed size exactly.
  struct InvalidLength {
    static constexpr std::string_view kind = "hex_invalid_length";
    std::string message() const;  // "Invalid string length"
  };
};

class HexError : public HexErrorCases,
                 public ErrorCases<HexErrorCases::OddLength, HexErrorCases::InvalidCharacter,
                                   HexErrorCases::InvalidLength> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Lower-case digits.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

tl::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// Decodes into exactly out.size() bytes. Checks, in this order: odd length,
// then the length against out.size(), then the characters.
tl::expected<void, HexError> hex_decode_to(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
tl::expected<std::array<std::uint8_t, N>, HexError> hex_decode_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto r = hex_decode_to(text, out);
  if (!r) return tl::make_unexpected(std::move(r.error()));
  return out;
}

// The byte as a quoted character literal, as hex decoders name a bad digit:
// 'g', '\n', '\'', '\u{80}'; a byte stands for the character of the same code
// point ('\xE9' gives 'é').
std::string quoted_char(unsigned char c);

// True when text is exactly expected_len characters of 0-9 / a-f.
bool is_lower_hex(std::string_view text, std::size_t expected_len);
// True when every character is 0-9 / a-f (any length, the empty text included).
bool is_lower_hex(std::string_view text);

}  // namespace common
