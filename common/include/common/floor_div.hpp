#pragma once
// Integer division rounded toward negative infinity, where C++'s `/` rounds
// toward zero: the bucket or batch a signed number falls in. Pure, usable
// from any thread.
#include <cstdint>

namespace common {

// a / b rounded down (b != 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

static_assert(floor_div(7, 2) == 3 && floor_div(-7, 2) == -4 && floor_div(7, -2) == -4 && floor_div(-8, 2) == -4);

}  // namespace common
