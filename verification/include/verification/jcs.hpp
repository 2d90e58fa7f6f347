// RFC 8785 JSON Canonicalization Scheme: the bytes federation records are
// signed and hashed over.
//
//   auto v = common::json::parse(R"({"b":1.0,"a":"\u00e9"})");
//   auto bytes = canonicalize_jcs(*v);   // {"a":"é","b":1}
//
// Members are ordered by the UTF-16 code units of their names, strings keep
// non-ASCII characters as UTF-8, and numbers are rewritten as ECMAScript
// prints the double their text denotes.
//
// Pure: reads the value for the call and returns new bytes the caller owns.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/json.hpp"
#include "verification/integrity_error.hpp"

namespace verification {

// The canonical bytes, or "JCS canonicalization failed: {reason}" where the
// reason is "invalid float value" (NaN, infinity, a text beyond the binary64
// range such as 1e400) or "invalid float literal" (a number text that is not
// a decimal number). No partial output on failure.
CheckResult<std::string> canonicalize_jcs(const common::json::Value& value);

// Why a number text has no RFC 8785 form; the text is the reason alone.
struct JcsNumberErrorCases {
  // NaN, an infinity, or a decimal beyond the binary64 range (1e400).
  struct InvalidValue {
    static constexpr std::string_view kind = "jcs_invalid_float_value";
    std::string message() const;  // "invalid float value"
  };
  // A text that is no decimal number.
  struct InvalidLiteral {
    static constexpr std::string_view kind = "jcs_invalid_float_literal";
    std::string message() const;  // "invalid float literal"
  };
};

class JcsNumberError : public JcsNumberErrorCases,
                       public common::ErrorCases<JcsNumberErrorCases::InvalidValue, JcsNumberErrorCases::InvalidLiteral> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Appends the RFC 8785 form of one JSON number text; nothing is appended on
// failure.
tl::expected<void, JcsNumberError> append_jcs_number(std::string& out, std::string_view number_text);

// ECMAScript Number::toString of a finite double; both zeros give "0".
void append_es6_number(std::string& out, double value);

// Member-name order of RFC 8785: by UTF-16 code units of the (valid UTF-8)
// names, a prefix first.
bool utf16_name_less(std::string_view a, std::string_view b) noexcept;

}  // namespace verification
