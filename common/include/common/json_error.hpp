#pragma once

// The one vocabulary of JSON reading errors. Texts follow the wording of the
// system's reference implementation (serde / serde_json), so messages read the
// same whichever component produced them: "invalid type: null, expected a
// string", "missing field `a`", "trailing characters at line 1 column 4".
//
// What a text repeats of the input (a string found where another value was
// expected, a repeated or unknown member's name, an unknown variant's tag)
// follows one rule, whatever the text: at most kEchoLimit (256) bytes of it,
// cut at a character, its control characters escaped, then "… (N bytes)"
// with its whole length when cut (common/display_text.hpp). A ten-megabyte
// value or a NUL in it gives an error of a few hundred bytes of printable
// text: "unknown variant `a\0b`, expected `x` or `y`".
//
// Values: an error owns its texts. Safe from any thread like any value.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"

namespace common::json {

// Syntax faults of the text reader.
enum class Syntax : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

std::string_view message_of(Syntax code) noexcept;

// The cases of a reading error, with serde's texts.
namespace json_error {

struct SyntaxError {
  static constexpr std::string_view kind = "syntax";
  Syntax code;
  std::string message() const { return std::string(message_of(code)); }
};
// "invalid type: {found}, expected {expected}"
struct InvalidType {
  static constexpr std::string_view kind = "invalid_type";
  std::string found;  // an Unexpected's text
  std::string expected;
  std::string message() const;
};
// "invalid value: {found}, expected {expected}"
struct InvalidValue {
  static constexpr std::string_view kind = "invalid_value";
  std::string found;
  std::string expected;
  std::string message() const;
};
// "invalid length {length}, expected {expected}"
struct InvalidLength {
  static constexpr std::string_view kind = "invalid_length";
  std::size_t length = 0;
  std::string expected;
  std::string message() const;
};
// "missing field `{name}`"; here and below a name or tag is kept as the
// error shows it (the rule above): a short one as it is.
struct MissingField {
  static constexpr std::string_view kind = "missing_field";
  std::string name;
  std::string message() const;
};
// "duplicate field `{name}`"
struct DuplicateField {
  static constexpr std::string_view kind = "duplicate_field";
  std::string name;
  std::string message() const;
};
// "unknown variant `{tag}`, expected {expected}" ("there are no variants" when
// `expected`, a one_of() text, is empty).
struct UnknownVariant {
  static constexpr std::string_view kind = "unknown_variant";
  std::string tag;
  std::string expected;
  std::string message() const;
};
// "unknown field `{name}`, expected {expected}" ("there are no fields" when empty).
struct UnknownField {
  static constexpr std::string_view kind = "unknown_field";
  std::string name;
  std::string expected;
  std::string message() const;
};
// A text of the caller's own.
struct Custom {
  static constexpr std::string_view kind = "custom";
  std::string text;
  std::string message() const { return text; }
};

}  // namespace json_error

// A reading error: one of the cases above and, when read from text, where the
// fault is (line 1-based, column as a byte count from the line start, 0 before
// the first byte of a line). The position is a field of the holder, common to
// every case: message() is the case's text, to_string() (and so fmt and <<)
// adds the position.
class VISTREL_EXPORT Error
    : public ErrorCases<json_error::SyntaxError, json_error::InvalidType, json_error::InvalidValue,
                        json_error::InvalidLength, json_error::MissingField, json_error::DuplicateField,
                        json_error::UnknownVariant, json_error::UnknownField, json_error::Custom> {
 public:
  using ErrorCases::ErrorCases;
  explicit Error(std::string message);
  Error(std::string message, std::size_t line, std::size_t column);
  // Out of line, so that the many includers do not instantiate the case
  // variant's copies, moves and destructor.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  std::string message() const;
  bool has_position() const noexcept { return line_ != 0; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

  void set_position(std::size_t line, std::size_t column) noexcept {
    line_ = line;
    column_ = column;
  }

  // "msg at line L column C", or the bare message when there is no position.
  std::string to_string() const;

 private:
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;

// How an error describes the value it found instead of the expected one.
class Unexpected {
 public:
  static Unexpected null() { return Unexpected("null"); }  // JSON null
  static Unexpected unit() { return Unexpected("unit value"); }
  static Unexpected boolean(bool b);                            // boolean `true`
  static Unexpected unsigned_integer(std::uint64_t v);          // integer `5`
  static Unexpected signed_integer(std::int64_t v);             // integer `-5`
  static Unexpected floating(double v);                         // floating point `1.5`
  static Unexpected number_text(std::string_view json_number);  // one of the three above
  static Unexpected string(std::string_view s);                 // string "abc"
  static Unexpected sequence() { return Unexpected("sequence"); }
  static Unexpected map() { return Unexpected("map"); }
  static Unexpected unit_variant() { return Unexpected("unit variant"); }
  static Unexpected other(std::string_view what) { return Unexpected(std::string(what)); }

  const std::string& text() const noexcept { return text_; }

 private:
  explicit Unexpected(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "invalid type: {unexpected}, expected {expected}"
Error invalid_type(const Unexpected& found, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
Error invalid_value(const Unexpected& found, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
Error missing_field(std::string_view name);    // missing field `a`
Error duplicate_field(std::string_view name);  // duplicate field `a`
// "unknown variant `X`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
// ("there are no variants" for an empty list).
Error unknown_variant(std::string_view tag, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view tag, std::initializer_list<std::string_view> expected);
Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
VISTREL_EXPORT Error custom(std::string message);
Error syntax_error(Syntax code);  // without position

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "1 element in sequence", "3 elements in sequence": the expectation of a
// sequence that holds more elements than its reader takes.
std::string elements_in_sequence(std::size_t n);

}  // namespace common::json
