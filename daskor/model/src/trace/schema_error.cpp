#include "daskor/trace/schema_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "daskor/trace/schema_version.hpp"

namespace daskor::trace {

SchemaError SchemaError::malformed_json(std::string reader_message) {
  SchemaError e(Kind::MalformedJson);
  e.detail_ = std::move(reader_message);
  return e;
}

SchemaError SchemaError::unsupported_schema_version(std::string version) {
  SchemaError e(Kind::UnsupportedSchemaVersion);
  e.detail_ = std::move(version);
  return e;
}

SchemaError SchemaError::missing_required_field(std::string field) {
  SchemaError e(Kind::MissingRequiredField);
  e.detail_ = std::move(field);
  return e;
}

SchemaError SchemaError::component_data_too_deep(int limit) {
  SchemaError e(Kind::ComponentDataTooDeep);
  e.number_ = limit;
  return e;
}

SchemaError SchemaError::unknown_trace_level(std::string level) {
  SchemaError e(Kind::UnknownTraceLevel);
  e.detail_ = std::move(level);
  return e;
}

SchemaError SchemaError::wrong_type_in_component_data(std::string field, std::string expected,
                                                      std::string got) {
  SchemaError e(Kind::WrongTypeInComponentData);
  e.detail_ = std::move(field);
  e.expected_ = std::move(expected);
  e.got_ = std::move(got);
  return e;
}

SchemaError SchemaError::negative_attempt_index(std::int64_t value) {
  SchemaError e(Kind::NegativeAttemptIndex);
  e.number_ = value;
  return e;
}

SchemaError SchemaError::attempt_index_out_of_range(std::int64_t value, std::uint32_t max) {
  SchemaError e(Kind::AttemptIndexOutOfRange);
  e.number_ = value;
  e.max_ = max;
  return e;
}

namespace {

// ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
std::string supported_versions_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < trace::kKnownSchemaVersions.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += trace::kKnownSchemaVersions[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::string SchemaError::message() const {
  switch (kind_) {
    case Kind::MalformedJson:
      return fmt::format("malformed JSON: {}", detail_);
    case Kind::UnsupportedSchemaVersion:
      return fmt::format("unsupported trace_schema_version: {}; supported = {}", detail_,
                         supported_versions_list());
    case Kind::MissingRequiredField:
      return fmt::format("missing required field: {}", detail_);
    case Kind::ComponentDataTooDeep:
      return fmt::format("component data blob exceeds max depth ({})", number_);
    case Kind::UnknownTraceLevel:
      return fmt::format("unknown trace_level: {}", detail_);
    case Kind::WrongTypeInComponentData:
      return fmt::format("field {} has wrong type in component data: expected {}, got {}",
                         detail_, expected_, got_);
    case Kind::NegativeAttemptIndex:
      return fmt::format("attempt_index must be non-negative, got {}", number_);
    case Kind::AttemptIndexOutOfRange:
      return fmt::format("attempt_index out of range: got {}, max {}", number_, max_);
  }
  return {};
}

}  // namespace daskor::trace
