#pragma once

// Exact decimal values of JSON number texts, for the numeric keywords: the
// JSON model keeps numbers as text, so comparisons and multipleOf work on the
// written value instead of a rounded double.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::json_schema::detail {

// value = (negative ? -1 : 1) * digits * 10^exponent. `digits` has no leading
// or trailing zeros; zero is the empty digit string and is never negative.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  // nullopt unless `text` is a JSON number. Exponents beyond +-10^15 are
  // clamped (such values compare correctly against any written number).
  static std::optional<Decimal> parse(std::string_view text);

  bool is_zero() const noexcept { return digits.empty(); }
  bool is_integer() const noexcept { return digits.empty() || exponent >= 0; }

  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// -1, 0 or 1.
int compare(const Decimal& a, const Decimal& b) noexcept;

// True when value / divisor is an integer; divisor must be positive.
bool is_multiple_of(const Decimal& value, const Decimal& divisor);

std::size_t hash_of(const Decimal& d) noexcept;

}  // namespace common::json_schema::detail
