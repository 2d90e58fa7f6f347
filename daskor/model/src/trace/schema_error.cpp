/*
 * Words the errors raised for traces that break the schema. An error offers three views of the
 * case it holds: a full sentence from message(), a token, and a compact detail() string. All three
 * dispatch on the held case, and the cases format their own fields.
 */
#include "daskor/trace/schema_error.hpp"

#include <fmt/format.h>

#include "daskor/trace/schema_version.hpp"

namespace daskor::trace {

namespace {

// ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
std::string supported_versions_list() {
  std::string out = "[";
  // The list is built from the known versions on each call, so a version added to that array
  // appears in the error text without a change here.
  for (std::size_t i = 0; i < kKnownSchemaVersions.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += kKnownSchemaVersions[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::string SchemaError::message() const { return common::case_message(*this); }

std::string_view SchemaError::token() const noexcept {
  // The lambda is compiled for every case, so a new one needs a token member. The result is a
  // view, so the token must refer to text that outlives this call.
  return visit([](const auto& c) { return c.token; });
}

std::string SchemaError::detail() const {
  // Likewise, each case must offer a detail() callable on a const object.
  return visit([](const auto& c) { return c.detail(); });
}

std::string SchemaErrorCases::MalformedJson::message() const {
  return fmt::format("malformed JSON: {}", reader_message);
}

std::string SchemaErrorCases::UnsupportedSchemaVersion::message() const {
  return fmt::format("unsupported trace_schema_version: {}; supported = {}", version, supported_versions_list());
}

std::string SchemaErrorCases::MissingRequiredField::message() const {
  return fmt::format("missing required field: {}", field);
}

std::string SchemaErrorCases::ComponentDataTooDeep::message() const {
  return fmt::format("component data blob exceeds max depth ({})", limit);
}

// Just the limit as a number: the message's "exceeds max depth (32)" becomes "32".
std::string SchemaErrorCases::ComponentDataTooDeep::detail() const { return fmt::format("{}", limit); }

std::string SchemaErrorCases::UnknownTraceLevel::message() const {
  return fmt::format("unknown trace_level: {}", level);
}

std::string SchemaErrorCases::WrongTypeInComponentData::message() const {
  return fmt::format("field {} has wrong type in component data: expected {}, got {}", field, expected, got);
}

std::string SchemaErrorCases::WrongTypeInComponentData::detail() const {
  // Field x with a string where an integer belongs gives "x:expected=integer,got=string".
  return fmt::format("{}:expected={},got={}", field, expected, got);
}

std::string SchemaErrorCases::NegativeAttemptIndex::message() const {
  return fmt::format("attempt_index must be non-negative, got {}", value);
}

std::string SchemaErrorCases::NegativeAttemptIndex::detail() const { return fmt::format("{}", value); }

std::string SchemaErrorCases::AttemptIndexOutOfRange::message() const {
  return fmt::format("attempt_index out of range: got {}, max {}", value, max);
}

std::string SchemaErrorCases::AttemptIndexOutOfRange::detail() const {
  // A value of 12 against a maximum of 10 gives "got=12,max=10".
  return fmt::format("got={},max={}", value, max);
}

}  // namespace daskor::trace
