#pragma once

// Member codecs for the record mapping (record.hpp) that several record
// families share:
//
//   field("asserted_at", &T::asserted_at)                        // UtcTime
//   field("expires_at", &T::expires_at)                          // std::optional<UtcTime>
//   field<Base64BytesCodec>("identity_hash", &T::identity_hash)  // std::vector<std::uint8_t>
//
// Rfc3339Codec is the codec of every UtcTime member that names none (and,
// inside std::optional, of the optional ones); a member whose text differs
// names its own. Rfc3339Codec reads the relaxed RFC 3339 form (parse_rfc3339_relaxed_utc),
// holds the UTC instant and writes it with a "Z" and the shortest exact
// fraction. A value that is not a string is refused as the date library's
// serde form refuses it: "invalid type: ..., expected an RFC 3339 formatted
// date and time string"; a text that does not parse with the parser's message.
//
//
// Stateless codecs; safe from any thread, one writer per value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/record.hpp"
#include "common/time.hpp"

namespace common::json {

inline constexpr std::string_view kRfc3339Expecting = "an RFC 3339 formatted date and time string";

namespace detail {
inline Rfc3339Text format_rfc3339_z(const UtcTime& t) { return rfc3339_text(t); }
inline std::string base64_encode_bytes(const std::vector<std::uint8_t>& bytes) { return base64_encode(bytes); }
}  // namespace detail

using Rfc3339Codec = StringCodec<UtcTime, &parse_rfc3339_relaxed_utc, &detail::format_rfc3339_z, kRfc3339Expecting>;

using OptionalRfc3339Codec = OptionalOf<Rfc3339Codec, UtcTime>;

template <>
struct Codec<UtcTime> : Rfc3339Codec {};

// Raw bytes carried as base64 text (RFC 4648 section 4, "=" padding). Reading
// accepts only the canonical padded form; the decoder's message is the error.
using Base64BytesCodec = StringCodec<std::vector<std::uint8_t>, &base64_decode, &detail::base64_encode_bytes>;

}  // namespace common::json
