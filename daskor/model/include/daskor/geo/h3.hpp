#pragma once
// The three operations on H3 cell indexes that location proofs and geographic
// communities need, from the public H3 index layout (64-bit, mode 1 = cell):
//   bit 63 reserved (0) | bits 59-62 mode | bits 56-58 reserved (0) |
//   bits 52-55 resolution | bits 45-51 base cell (0..121) |
//   15 digits of 3 bits, digit 1 at bits 42-44 ... digit 15 at bits 0-2.
// Digits up to the resolution are 0..6, the rest are 7. Cells under a pentagon
// base cell never have 1 as their first non-zero digit (the deleted sub-sequence).
//
// Pure functions of a 64-bit index; nothing owned or shared, safe from any
// thread.

#include <cstdint>
#include <optional>

namespace daskor::geo::h3 {

inline constexpr int kMaxResolution = 15;

// H3's validity test for cell indexes.
bool is_valid_cell(std::uint64_t index);

// The 4-bit resolution field; meaningful for valid cells.
int resolution(std::uint64_t index);

// The ancestor of a valid cell at a coarser or equal resolution; none when the
// index is no valid cell or `parent_resolution` is finer than the cell's own.
std::optional<std::uint64_t> parent(std::uint64_t cell, int parent_resolution);

}  // namespace daskor::geo::h3
