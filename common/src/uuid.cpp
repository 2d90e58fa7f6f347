/*
 * Parses UUID text in four forms and writes the hyphenated one. The text's length alone selects
 * the form, any wrapper is checked and cut off, and the remaining digits are packed into bytes. An
 * offset travels with the cut text so that error positions refer to what the caller passed.
 */
#include "common/uuid.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace common {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// The lengths add up to 32 digits; with four hyphens that makes the 36 characters the hyphenated
// reader relies on.
constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

tl::unexpected<UuidError> bad_character(std::string_view text, std::size_t at, std::size_t offset) {
  // Positions count from 1 in the caller's text: a bad first digit inside braces has `at` 0 and
  // offset 1, and is reported at 2.
  return tl::unexpected<UuidError>(
      UuidError::InvalidCharacter{static_cast<unsigned char>(text[at]), at + offset + 1});
}

tl::unexpected<UuidError> bad_group(std::size_t group, std::optional<std::size_t> found) {
  return tl::unexpected<UuidError>(UuidError::InvalidGroupLength{group, kGroupLengths[group], found});
}

// 32 digits; `offset` is where `digits` starts in the caller's text.
tl::expected<Uuid, UuidError> read_simple(std::string_view digits, std::size_t offset) {
  Uuid id;
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) return bad_character(digits, i, offset);
    // The first digit of a pair ends up in the high half: for "a7" the byte goes from 0x0a to
    // 0xa7.
    id.bytes[i / 2] = static_cast<std::uint8_t>(id.bytes[i / 2] << 4 | v);
  }
  return id;
}

// 8-4-4-4-12 digits separated by hyphens (36 characters).
tl::expected<Uuid, UuidError> read_hyphenated(std::string_view text, std::size_t offset) {
  std::string digits;
  digits.reserve(32);
  // `pos` needs no bounds check, because each step uses up one of exactly 36 characters and any
  // mismatch returns at once.
  std::size_t pos = 0;
  for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
    if (g > 0) {
      if (text[pos] != '-') {
        if (hex_value(text[pos]) < 0) return bad_character(text, pos, offset);
        // A hex digit where a hyphen belongs means the previous group runs on; its full length is
        // not counted, hence no `found`.
        return bad_group(g - 1, std::nullopt);
      }
      ++pos;
    }
    for (std::size_t i = 0; i < kGroupLengths[g]; ++i, ++pos) {
      // An early hyphen means a short group: "1234567-" reports group 0, expected 8, found 7.
      if (text[pos] == '-') return bad_group(g, i);
      if (hex_value(text[pos]) < 0) return bad_character(text, pos, offset);
      digits.push_back(text[pos]);
    }
  }
  // Every digit was checked above, so this call only packs them and its error path is not taken.
  return read_simple(digits, offset);
}

}  // namespace

std::string UuidErrorCases::InvalidLength::message() const {
  return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", found);
}

std::string UuidErrorCases::InvalidCharacter::message() const {
  return fmt::format("invalid character: expected a hexadecimal digit or `-`, found {} at {}", quoted_char(found),
                     position);
}

std::string UuidErrorCases::InvalidGroupLength::message() const {
  if (!found) return fmt::format("invalid group length in group {}: expected {}, found more", group, expected);
  return fmt::format("invalid group length in group {}: expected {}, found {}", group, expected, *found);
}

std::string UuidErrorCases::InvalidBraces::message() const {
  return "invalid braces: expected `{` and `}` around a hyphenated UUID";
}

std::string UuidErrorCases::InvalidPrefix::message() const {
  return "invalid prefix: expected `urn:uuid:` before a hyphenated UUID";
}

std::string UuidError::message() const { return case_message(*this); }

tl::expected<Uuid, UuidError> parse_uuid(std::string_view text) {
  // A wrong length is reported before any character is looked at. 38 is 36 plus two braces, and 45
  // is 36 plus the nine characters of the prefix.
  switch (text.size()) {
    case 32: return read_simple(text, 0);
    case 36: return read_hyphenated(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') return tl::unexpected<UuidError>(UuidError::InvalidBraces{});
      return read_hyphenated(text.substr(1, 36), 1);
    case 45:
      // The comparison is case-sensitive, so an upper-case prefix is refused, although hex digits
      // are accepted in either case.
      if (!text.starts_with(kUrnPrefix)) return tl::unexpected<UuidError>(UuidError::InvalidPrefix{});
      return read_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
    default: return tl::unexpected<UuidError>(UuidError::InvalidLength{text.size()});
  }
}

void append_uuid(std::string& out, const Uuid& id) {
  // Slices of 4, 2, 2, 2 and 6 bytes correspond to the 8-4-4-4-12 digit groups.
  const std::span<const std::uint8_t> b(id.bytes);
  append_hex(out, b.subspan(0, 4));
  out += '-';
  append_hex(out, b.subspan(4, 2));
  out += '-';
  append_hex(out, b.subspan(6, 2));
  out += '-';
  append_hex(out, b.subspan(8, 2));
  out += '-';
  append_hex(out, b.subspan(10, 6));
}

std::string to_string(const Uuid& id) {
  std::string out;
  out.reserve(36);
  append_uuid(out, id);
  return out;
}

}  // namespace common
