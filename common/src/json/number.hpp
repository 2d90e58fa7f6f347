#pragma once

// Number texts: how serde_json classifies a JSON number, and how it prints
// floating point values (Rust's ryu layout: "1.0", "1e16", "1.5e-7").

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_error.hpp"

namespace common::json::detail {

struct NumberClass {
  enum Kind : std::uint8_t { unsigned_integer, signed_integer, floating, out_of_range } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// `text` must be a valid JSON number. Integers without fraction or exponent
// are u64 (non-negative) or i64 (negative; "-0" is the float -0.0); others
// and integers beyond 64 bits are doubles; a double that overflows is
// out_of_range (underflow reads as zero).
NumberClass classify_number(std::string_view text) noexcept;

// serde's rules for an integer or float target given a number text; errors
// carry no position.
Result<std::uint64_t> number_to_unsigned(std::string_view text, std::uint64_t max, std::string_view name);
Result<std::int64_t> number_to_signed(std::string_view text, std::int64_t min, std::int64_t max, std::string_view name);
Result<double> number_to_double(std::string_view text);

void append_double(std::string& out, double v);  // finite v
void append_int64(std::string& out, std::int64_t v);
void append_uint64(std::string& out, std::uint64_t v);

}  // namespace common::json::detail
