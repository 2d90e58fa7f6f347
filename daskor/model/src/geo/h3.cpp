/*
 * Unpacks 64-bit H3 cell indexes with shifts and masks, checks that a number is a well-formed
 * cell, and derives coarser ancestors. parent() runs is_valid_cell() first and relies on what it
 * proves, while resolution() reads its four bits from whatever number it is given. Nothing here
 * keeps state.
 */
#include "daskor/geo/h3.hpp"

#include <array>

namespace daskor::geo::h3 {
namespace {

constexpr int kModeOffset = 59;
constexpr int kReservedOffset = 56;
constexpr int kResolutionOffset = 52;
constexpr int kBaseCellOffset = 45;
constexpr int kDigitBits = 3;
constexpr std::uint64_t kDigitMask = 7;
constexpr int kCellMode = 1;
constexpr int kBaseCellCount = 122;
constexpr std::uint64_t kInvalidDigit = 7;
constexpr std::uint64_t kAxesDigit = 1;

constexpr std::array<int, 12> kPentagonBaseCells = {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117};

constexpr bool is_pentagon_base_cell(int base_cell) {
  for (int p : kPentagonBaseCells)
    if (p == base_cell) return true;
  return false;
}

// Digits are packed with the finest lowest: with H3's 15 resolutions, digit 15 starts at bit 0 and
// digit 1 at bit 42.
constexpr int digit_offset(int r) { return (kMaxResolution - r) * kDigitBits; }

constexpr std::uint64_t digit(std::uint64_t index, int r) { return (index >> digit_offset(r)) & kDigitMask; }

}  // namespace

int resolution(std::uint64_t index) { return static_cast<int>((index >> kResolutionOffset) & 0xF); }

bool is_valid_cell(std::uint64_t index) {
  if (index >> 63) return false;
  if (((index >> kModeOffset) & 0xF) != kCellMode) return false;
  if (((index >> kReservedOffset) & 0x7) != 0) return false;
  const int base_cell = static_cast<int>((index >> kBaseCellOffset) & 0x7F);
  if (base_cell >= kBaseCellCount) return false;
  const int res = resolution(index);
  bool seen_non_zero = false;
  const bool pentagon = is_pentagon_base_cell(base_cell);
  for (int r = 1; r <= res; ++r) {
    const std::uint64_t d = digit(index, r);
    if (d == kInvalidDigit) return false;
    if (!seen_non_zero && d != 0) {
      // A pentagon has no children along axis 1, so its first non-zero digit cannot be 1; later
      // digits may be.
      if (pentagon && d == kAxesDigit) return false;
      seen_non_zero = true;
    }
  }
  // Digits finer than the resolution must all be 7, so unused bits cannot give one cell two
  // spellings.
  for (int r = res + 1; r <= kMaxResolution; ++r)
    if (digit(index, r) != kInvalidDigit) return false;
  return true;
}

std::optional<std::uint64_t> parent(std::uint64_t cell, int parent_resolution) {
  if (!is_valid_cell(cell)) return std::nullopt;
  const int res = resolution(cell);
  if (parent_resolution < 0 || parent_resolution > res) return std::nullopt;
  std::uint64_t out = cell & ~(std::uint64_t{0xF} << kResolutionOffset);
  out |= static_cast<std::uint64_t>(parent_resolution) << kResolutionOffset;
  // Going from resolution 9 to 7 sets digits 8 and 9 to 7; digits 10 to 15 already are, by the
  // validity check.
  for (int r = parent_resolution + 1; r <= res; ++r) out |= kDigitMask << digit_offset(r);
  return out;
}

}  // namespace daskor::geo::h3
