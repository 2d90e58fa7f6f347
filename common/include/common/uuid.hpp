// 128-bit UUIDs (RFC 4122) and their text forms.
//
// Read from the 36-character hyphenated form (8-4-4-4-12 digits), 32 digits
// without hyphens, the hyphenated form in braces, or the hyphenated form after
// "urn:uuid:"; digits in either case. Written hyphenated in lower case.
//
//
// Uuid is a plain 16-byte value; parsing borrows the text for the call. Safe
// from any thread like any value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The version nibble (bits 4-7 of byte 6), e.g. 4 or 7.
  constexpr unsigned version() const noexcept { return bytes[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
};

// The UUID of `text`, or why the text is none of the accepted forms
// ("invalid length: ...", "invalid character ...", "invalid group ...").
tl::expected<Uuid, std::string> parse_uuid(std::string_view text);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string to_string(const Uuid& id);
void append_uuid(std::string& out, const Uuid& id);

}  // namespace common
