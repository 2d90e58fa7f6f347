/*
 * Builds the errors of JSON reading and words them. A factory such as invalid_type or
 * unknown_field fills one of the json_error cases, which becomes an Error; its text is put
 * together only when message() or to_string() is called. Unexpected supplies the half of a
 * sentence that says what was found, and one_of the half that lists what would have been accepted.
 * Names and tags are shortened and escaped when the case is built, so the message() functions here
 * insert their fields as they stand.
 */
#include <charconv>

#include "common/display_text.hpp"
#include "common/json_error.hpp"
#include "json/number.hpp"

namespace common::json {

// The views point at string literals, so they stay valid for the whole run and need no copy.
std::string_view message_of(Syntax code) noexcept {
  switch (code) {
    case Syntax::eof_while_parsing_list: return "EOF while parsing a list";
    case Syntax::eof_while_parsing_object: return "EOF while parsing an object";
    case Syntax::eof_while_parsing_string: return "EOF while parsing a string";
    case Syntax::eof_while_parsing_value: return "EOF while parsing a value";
    case Syntax::expected_colon: return "expected `:`";
    case Syntax::expected_list_comma_or_end: return "expected `,` or `]`";
    case Syntax::expected_object_comma_or_end: return "expected `,` or `}`";
    case Syntax::expected_some_ident: return "expected ident";
    case Syntax::expected_some_value: return "expected value";
    case Syntax::invalid_escape: return "invalid escape";
    case Syntax::invalid_number: return "invalid number";
    case Syntax::number_out_of_range: return "number out of range";
    case Syntax::invalid_unicode_code_point: return "invalid unicode code point";
    case Syntax::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::key_must_be_a_string: return "key must be a string";
    case Syntax::lone_leading_surrogate_in_hex_escape: return "lone leading surrogate in hex escape";
    case Syntax::trailing_comma: return "trailing comma";
    case Syntax::trailing_characters: return "trailing characters";
    case Syntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Syntax::recursion_limit_exceeded: return "recursion limit exceeded";
  }
  // Reached by a value that no case lists. With no default in the switch, a compiler can still
  // warn when a newly added code has no text.
  return "invalid JSON";
}

// Sets no position: line_ and column_ keep the defaults their class gives them.
Error::Error(std::string message) : ErrorCases(json_error::Custom{std::move(message)}) {}
Error::Error(std::string message, std::size_t line, std::size_t column)
    : ErrorCases(json_error::Custom{std::move(message)}), line_(line), column_(column) {}
// Defaulted here and not in the class, so these members are generated in this translation unit
// alone.
Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

std::string Error::message() const { return case_message(*this); }

std::string Error::to_string() const {
  if (!has_position()) return message();
  return fmt::format("{} at line {} column {}", message(), line_, column_);
}

namespace json_error {

std::string InvalidType::message() const { return fmt::format("invalid type: {}, expected {}", found, expected); }

std::string InvalidValue::message() const { return fmt::format("invalid value: {}, expected {}", found, expected); }

std::string InvalidLength::message() const { return fmt::format("invalid length {}, expected {}", length, expected); }

std::string MissingField::message() const { return fmt::format("missing field `{}`", name); }

std::string DuplicateField::message() const { return fmt::format("duplicate field `{}`", name); }

// `expected` is the finished phrase from one_of, which is empty just when the list of names was
// empty; one name already gives "`a`".
std::string UnknownVariant::message() const {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", tag);
  return fmt::format("unknown variant `{}`, expected {}", tag, expected);
}

std::string UnknownField::message() const {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, expected);
}

}  // namespace json_error

Unexpected Unexpected::boolean(bool b) { return Unexpected(b ? "boolean `true`" : "boolean `false`"); }

Unexpected Unexpected::unsigned_integer(std::uint64_t v) { return Unexpected(fmt::format("integer `{}`", v)); }

// Same wording as the unsigned form, but both are needed to cover the two ranges:
// 18446744073709551615 fits only std::uint64_t, -1 only std::int64_t.
Unexpected Unexpected::signed_integer(std::int64_t v) { return Unexpected(fmt::format("integer `{}`", v)); }

Unexpected Unexpected::floating(double v) {
  std::string text = "floating point `";
  detail::append_double(text, v);
  text += '`';
  return Unexpected(std::move(text));
}

// Classifies the number's text first, then words it through the factory for that kind, so a number
// given as text reads the same as one given as a value.
Unexpected Unexpected::number_text(std::string_view json_number) {
  const detail::NumberClass n = detail::classify_number(json_number);
  switch (n.kind) {
    case detail::NumberClass::unsigned_integer: return unsigned_integer(n.u);
    case detail::NumberClass::signed_integer: return signed_integer(n.i);
    case detail::NumberClass::floating: return floating(n.d);
    // No value can be shown here, so the text falls back to the bare word, as in "invalid type:
    // number, expected ...".
    case detail::NumberClass::out_of_range: break;
  }
  return Unexpected("number");
}

// Quoted the way Rust's Debug shows a str.
Unexpected Unexpected::string(std::string_view s) { return Unexpected("string " + debug_quoted(s)); }

// The expected phrase is copied into the case, so the caller's view need not outlive the call.
Error invalid_type(const Unexpected& found, std::string_view expected) {
  return json_error::InvalidType{found.text(), std::string(expected)};
}

Error invalid_value(const Unexpected& found, std::string_view expected) {
  return json_error::InvalidValue{found.text(), std::string(expected)};
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return json_error::InvalidLength{n, std::string(expected)};
}

// Names and words come from the text being read: each is shown as every
// error of the reader shows what it found, a bounded prefix with its
// control characters escaped.
Error missing_field(std::string_view name) { return json_error::MissingField{shown_echo(name)}; }

Error duplicate_field(std::string_view name) { return json_error::DuplicateField{shown_echo(name)}; }

// No names give "", two give "`a` or `b`", three give "one of `a`, `b`, `c`". The names go in
// unescaped and at full length, unlike the tag or field name they are listed against.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Error unknown_variant(std::string_view tag, std::span<const std::string_view> expected) {
  return json_error::UnknownVariant{shown_echo(tag), one_of(expected)};
}

// A braced list does not convert to the span the other overload takes, so one is built over it.
// The list's array lives until the call ends, and one_of has copied the names into a string by
// then.
Error unknown_variant(std::string_view tag, std::initializer_list<std::string_view> expected) {
  return unknown_variant(tag, std::span<const std::string_view>(expected.begin(), expected.size()));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return json_error::UnknownField{shown_echo(name), one_of(expected)};
}

// The message is kept exactly as given: shown_echo is not applied, so any shortening or escaping
// is up to the caller.
Error custom(std::string message) { return Error(std::move(message)); }

// Stores the code and not its text, so the kind of fault stays available as a value.
Error syntax_error(Syntax code) { return json_error::SyntaxError{code}; }

// Only 1 takes the singular: "0 elements in sequence", "1 element in sequence", "2 elements in
// sequence".
std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

}  // namespace common::json
