#pragma once

// Member codecs for the record mapping (record.hpp) that several record
// families share:
//
//   field<Rfc3339Codec>("asserted_at", &T::asserted_at)          // UtcTime
//   field<OptionalRfc3339Codec>("expires_at", &T::expires_at)    // std::optional<UtcTime>
//   field<Base64BytesCodec>("identity_hash", &T::identity_hash)  // std::vector<std::uint8_t>
//
// Rfc3339Codec reads the relaxed RFC 3339 form (parse_rfc3339_relaxed_utc),
// holds the UTC instant and writes it with a "Z" and the shortest exact
// fraction. A value that is not a string is refused as the date library's
// serde form refuses it: "invalid type: ..., expected an RFC 3339 formatted
// date and time string"; a text that does not parse with the parser's message.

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

struct Rfc3339Codec {
  static Result<void> read(Reader& r, UtcTime& out) {
    auto s = r.read_string(kRfc3339Expecting);
    if (!s) return tl::unexpected(std::move(s.error()));
    auto t = parse_rfc3339_relaxed_utc(*s);
    if (!t) return tl::unexpected(r.fix(custom(std::string(common::to_string(t.error())))));
    out = *t;
    return {};
  }
  static Result<void> read(const Value& v, UtcTime& out) {
    const std::string* s = v.if_string();
    if (!s) return tl::unexpected(invalid_type(v.unexpected(), kRfc3339Expecting));
    auto t = parse_rfc3339_relaxed_utc(*s);
    if (!t) return tl::unexpected(custom(std::string(common::to_string(t.error()))));
    out = *t;
    return {};
  }
  template <class W>
  static void write(W& w, const UtcTime& t) {
    w.string(format_rfc3339(t));
  }
};

using OptionalRfc3339Codec = OptionalOf<Rfc3339Codec, UtcTime>;

// Raw bytes carried as base64 text (RFC 4648 section 4, "=" padding). Reading
// accepts only the canonical padded form; the decoder's message is the error.
struct Base64BytesCodec {
  static Result<void> read(Reader& r, std::vector<std::uint8_t>& out) {
    auto s = r.read_string();
    if (!s) return tl::unexpected(std::move(s.error()));
    auto bytes = base64_decode(*s);
    if (!bytes) return tl::unexpected(r.fix(custom(std::move(bytes.error()))));
    out = std::move(*bytes);
    return {};
  }
  static Result<void> read(const Value& v, std::vector<std::uint8_t>& out) {
    const std::string* s = v.if_string();
    if (!s) return tl::unexpected(invalid_type(v.unexpected(), "a string"));
    auto bytes = base64_decode(*s);
    if (!bytes) return tl::unexpected(custom(std::move(bytes.error())));
    out = std::move(*bytes);
    return {};
  }
  template <class W>
  static void write(W& w, const std::vector<std::uint8_t>& bytes) {
    w.string(base64_encode(bytes));
  }
};

}  // namespace common::json
