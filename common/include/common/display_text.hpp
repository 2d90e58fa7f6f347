#pragma once

// Human-readable renderings used inside error texts:
//
//   debug_quoted("a\"b")       -> "\"a\\\"b\""  (double quotes, backslash escapes)
//   debug_quoted_list({"a"})   -> "[\"a\"]"
//   display_decimal(1.0)       -> "1",  0.85 -> "0.85",  1e21 -> "1000000000000000000000"
//   display_utc(t)             -> "2025-01-01 12:00:00.5 UTC" style, see below
//
// These are for people reading messages; JSON has its own writer.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/time.hpp"

namespace common {

// The text between double quotes; '"', '\\', '\n', '\r', '\t' and '\0' get a
// backslash, other control characters (C0, DEL, C1) are written \u{hex}.
VISTREL_EXPORT std::string debug_quoted(std::string_view text);

// ["a", "b"]: every element quoted as above, ", " between them.
std::string debug_quoted_list(std::span<const std::string> items);

// The shortest decimal that reads back to the same double, never with an
// exponent; whole values without a decimal point. NaN and infinities read
// "NaN", "inf", "-inf".
std::string display_decimal(double value);

// "YYYY-MM-DD HH:MM:SS", the fraction only when non-zero (3, 6 or 9 digits,
// the fewest that are exact), then " UTC".
std::string display_utc(const UtcTime& t);

}  // namespace common
