// The layout of the transport's field-by-field signed byte strings: an ASCII
// domain tag without a length, then each variable-length field as its
// length (unsigned 64-bit big-endian) and its bytes, an optional field as
// 0x00, or 0x01 and the field, an instant as signed 64-bit big-endian
// milliseconds since 1970.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/time.hpp"

namespace wendril::model::detail {

using SignedBytes = std::vector<std::uint8_t>;

inline void append_raw(SignedBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void append_raw(SignedBytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append_u64(SignedBytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void append_field(SignedBytes& out, std::string_view text) {
  append_u64(out, text.size());
  append_raw(out, text);
}
inline void append_field(SignedBytes& out, std::span<const std::uint8_t> bytes) {
  append_u64(out, bytes.size());
  append_raw(out, bytes);
}

// Whole milliseconds, sub-millisecond digits dropped; two's complement before 1970.
inline void append_millis(SignedBytes& out, const common::UtcTime& t) {
  append_u64(out, static_cast<std::uint64_t>(t.unix_millis()));
}

}  // namespace wendril::model::detail
