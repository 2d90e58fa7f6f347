// Time and size arithmetic of the mesh core saturates at the largest u64
// instead of wrapping: a deadline far in the future stays far in the future.
//
// Constexpr functions of values; nothing owned or shared, safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace telvane_core::saturating {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }
// Hop counts and retry counters stop at 255.
constexpr std::uint8_t add(std::uint8_t a, std::uint8_t b) noexcept {
  const unsigned sum = unsigned{a} + unsigned{b};
  return sum > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(sum);
}
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  return (a != 0 && b > kMax / a) ? kMax : a * b;
}
// a - b, or 0 when b is later: a clock that went backwards counts as no time.
constexpr std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) noexcept {
  return now > since ? now - since : 0;
}

}  // namespace telvane_core::saturating
