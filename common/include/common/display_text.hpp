#pragma once

// Human-readable renderings used inside error texts:
//
//   debug_quoted("a\"b")       -> "\"a\\\"b\""  (double quotes, backslash escapes)
//   shown_echo("a\nb")         -> "a\\nb"
//   debug_quoted_list({"a"})   -> "[\"a\"]"
//   debug_quoted_optional("a") -> "Some(\"a\")",  std::nullopt -> "None"
//   display_decimal(1.0)       -> "1",  0.85 -> "0.85",  1e21 -> "1000000000000000000000"
//   display_utc(t)             -> "2025-01-01 12:00:00.5 UTC" style, see below
//
// These are for people reading messages; JSON has its own writer.
//
// Pure functions: each reads its argument for the call and returns a new text
// the caller owns (echo_prefix: a view into its argument). Safe from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/time.hpp"

namespace common {

// How much of an outside value an error text repeats: enough to recognise
// it, never a flood (a megabyte id echoed into every log line and exception).
inline constexpr std::size_t kEchoLimit = 256;

// The first `limit` bytes of `text`, cut back to a character boundary: a
// well-formed character the limit would split is left out whole, and a stray
// byte at the limit splits none.
std::string_view echo_prefix(std::string_view text, std::size_t limit = kEchoLimit);

// `text` itself when it fits in `limit` bytes, else its echo_prefix followed
// by "… (N bytes)" with the whole length.
VISTREL_EXPORT std::string clipped_echo(std::string_view text, std::size_t limit = kEchoLimit);

// clipped_echo with control characters (C0, DEL, C1) escaped as
// debug_quoted escapes them ('"' and '\\' as they are), and every byte that
// starts no well-formed UTF-8 sequence written \x{hex} ("\xff" as "\x{ff}",
// "\xC3\x1b" as "\x{c3}\u{1b}"): how an error shows a name or word it
// refuses ("unknown variant `x`", "unknown trust_type: x") and a peer's
// text. Its result is UTF-8 whatever `text` holds.
VISTREL_EXPORT std::string shown_echo(std::string_view text);

// The whole text escaped as shown_echo escapes it, never cut: what a stored
// row keeps of a text it must hold whole. For a text shown_text (or
// shown_echo) gave, it gives that text again.
std::string shown_text(std::string_view text);

// The text (cut as clipped_echo cuts it) between double quotes; '"', '\\', '\n', '\r', '\t' and '\0' get a
// backslash, other control characters (C0, DEL, C1) are written \u{hex}, bytes that are not UTF-8 \x{hex}.
VISTREL_EXPORT std::string debug_quoted(std::string_view text);

// ["a", "b"]: every element quoted as above, ", " between them.
std::string debug_quoted_list(std::span<const std::string> items);

// Some("a") with the text quoted as above, or None.
VISTREL_EXPORT std::string debug_quoted_optional(const std::optional<std::string>& text);

// The shortest decimal that reads back to the same double, never with an
// exponent; whole values without a decimal point. NaN and infinities read
// "NaN", "inf", "-inf".
std::string display_decimal(double value);

// "YYYY-MM-DD HH:MM:SS", the fraction only when non-zero (3, 6 or 9 digits,
// the fewest that are exact), then " UTC".
std::string display_utc(const UtcTime& t);

}  // namespace common
