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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The version nibble (bits 4-7 of byte 6), e.g. 4 or 7.
  constexpr unsigned version() const noexcept { return bytes[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
};

// Why a text is none of the accepted forms. Positions count characters from
// 1 in the whole text, braces and prefix included.
struct UuidErrorCases {
  // "invalid length: expected 32, 36, 38 or 45 characters, found {found}"
  struct InvalidLength {
    static constexpr std::string_view kind = "uuid_invalid_length";
    std::size_t found = 0;
    std::string message() const;
  };
  // "invalid character: expected a hexadecimal digit or `-`, found 'g' at 36"
  struct InvalidCharacter {
    static constexpr std::string_view kind = "uuid_invalid_character";
    unsigned char found = 0;
    std::size_t position = 0;
    std::string message() const;
  };
  // "invalid group length in group {group}: expected {expected}, found {found}"
  // ("found more" when the group runs past its length).
  struct InvalidGroupLength {
    static constexpr std::string_view kind = "uuid_invalid_group_length";
    std::size_t group = 0;
    std::size_t expected = 0;
    std::optional<std::size_t> found;  // nullopt: more than expected
    std::string message() const;
  };
  struct InvalidBraces {
    static constexpr std::string_view kind = "uuid_invalid_braces";
    std::string message() const;  // "invalid braces: expected `{` and `}` around a hyphenated UUID"
  };
  struct InvalidPrefix {
    static constexpr std::string_view kind = "uuid_invalid_prefix";
    std::string message() const;  // "invalid prefix: expected `urn:uuid:` before a hyphenated UUID"
  };
};

class UuidError : public UuidErrorCases,
                  public ErrorCases<UuidErrorCases::InvalidLength, UuidErrorCases::InvalidCharacter,
                                    UuidErrorCases::InvalidGroupLength, UuidErrorCases::InvalidBraces,
                                    UuidErrorCases::InvalidPrefix> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The UUID of `text`, or why the text is none of the accepted forms.
tl::expected<Uuid, UuidError> parse_uuid(std::string_view text);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string to_string(const Uuid& id);
void append_uuid(std::string& out, const Uuid& id);

}  // namespace common
