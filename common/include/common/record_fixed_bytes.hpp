#pragma once

// A fixed-size byte string as a JSON array of exactly N integers 0..255, the
// way a Rust [u8; N] reads and writes:
//
//   field<FixedBytesCodec<32>>("root_hash", &T::root_hash)   // std::array<std::uint8_t, 32>
//
// Errors: not an array "invalid type: ..., expected an array of length N";
// fewer elements "invalid length i, expected an array of length N"; more
// elements "trailing characters" from text, "invalid length n, expected fewer
// elements in array" from a value; an element outside 0..255 the u8 error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/record.hpp"

namespace common::json {

template <std::size_t N>
struct FixedBytesCodec {
  using Bytes = std::array<std::uint8_t, N>;

  static const std::string& expecting() {
    static const std::string text = fmt::format("an array of length {}", N);
    return text;
  }

  static Result<void> read(Reader& r, Bytes& out) {
    auto token = r.peek();
    if (!token) return tl::unexpected(std::move(token.error()));
    if (*token != Token::array) return tl::unexpected(r.invalid_type_here(expecting()));
    if (auto begun = r.begin_array(); !begun) return begun;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) return tl::unexpected(r.fix(invalid_length(i, expecting())));
      if (auto e = Codec<std::uint8_t>::read(r, out[i]); !e) return tl::unexpected(r.fail_in_array(std::move(e.error())));
    }
    auto more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (*more) return tl::unexpected(r.error_next(Syntax::trailing_characters));
    return {};
  }

  static Result<void> read(const Value& v, Bytes& out) {
    const Array* elements = v.if_array();
    if (!elements) return tl::unexpected(invalid_type(v.unexpected(), expecting()));
    if (elements->size() < N) return tl::unexpected(invalid_length(elements->size(), expecting()));
    if (elements->size() > N) return tl::unexpected(invalid_length(elements->size(), "fewer elements in array"));
    for (std::size_t i = 0; i < N; ++i)
      if (auto e = Codec<std::uint8_t>::read((*elements)[i], out[i]); !e) return e;
    return {};
  }

  template <class W>
  static void write(W& w, const Bytes& bytes) {
    w.begin_array();
    for (const std::uint8_t b : bytes) w.unsigned_integer(b);
    w.end_array();
  }
};

// A list of fixed-size byte strings (a JSON array of such arrays).
template <std::size_t N>
using FixedBytesListCodec = VectorOf<std::array<std::uint8_t, N>, FixedBytesCodec<N>>;

}  // namespace common::json
