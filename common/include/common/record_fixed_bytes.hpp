#pragma once

// A fixed-size byte string as a JSON array of exactly N integers 0..255, the
// way a Rust [u8; N] reads and writes:
//
//   field<FixedBytesCodec<32>>("root_hash", &T::root_hash)   // std::array<std::uint8_t, 32>
//
// The codec of std::array (record.hpp) under a name that says what it holds.
// Errors: not an array "invalid type: ..., expected an array of length N";
// fewer elements "invalid length i, expected an array of length N"; more
// elements "trailing characters" from text, "invalid length n, expected fewer
// elements in array" from a value; an element outside 0..255 the u8 error.
//
// A stateless codec; safe from any thread, one writer per value.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/record.hpp"

namespace common::json {

template <std::size_t N>
using FixedBytesCodec = Codec<std::array<std::uint8_t, N>>;

// A list of fixed-size byte strings (a JSON array of such arrays).
template <std::size_t N>
using FixedBytesListCodec = VectorOf<std::array<std::uint8_t, N>, FixedBytesCodec<N>>;

}  // namespace common::json
