// The error of the ingest's trace-schema checks. Each case has its kind, the
// token hosts see ("schema_missing_field"), its text and its detail: the one
// variable fact a caller can act on.
//
// Values: each case owns its detail text. Safe from any thread like any value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"

namespace daskor::trace {

inline constexpr int kMaxComponentDataDepth = 32;

// SchemaError's kinds: each case's position in its list.
enum class SchemaErrorKind : std::uint8_t {
  MalformedJson,
  UnsupportedSchemaVersion,
  MissingRequiredField,
  ComponentDataTooDeep,
  UnknownTraceLevel,
  WrongTypeInComponentData,
  NegativeAttemptIndex,
  AttemptIndexOutOfRange,
};

struct SchemaErrorCases {
  // "malformed JSON: {reader_message}"; the reader's message has its position.
  struct MalformedJson {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::MalformedJson;
    static constexpr std::string_view token = "schema_malformed_json";
    std::string reader_message;
    std::string message() const;
    std::string detail() const { return reader_message; }
  };
  // "unsupported trace_schema_version: {version}; supported = [...]"
  struct UnsupportedSchemaVersion {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::UnsupportedSchemaVersion;
    static constexpr std::string_view token = "schema_unsupported_version";
    std::string version;  // as read
    std::string message() const;
    std::string detail() const { return version; }
  };
  // "missing required field: {field}"
  struct MissingRequiredField {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::MissingRequiredField;
    static constexpr std::string_view token = "schema_missing_field";
    std::string field;
    std::string message() const;
    std::string detail() const { return field; }
  };
  // "component data blob exceeds max depth ({limit})"
  struct ComponentDataTooDeep {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::ComponentDataTooDeep;
    static constexpr std::string_view token = "schema_data_too_deep";
    int limit = kMaxComponentDataDepth;
    std::string message() const;
    std::string detail() const;  // "32"
  };
  // "unknown trace_level: {level}"
  struct UnknownTraceLevel {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::UnknownTraceLevel;
    static constexpr std::string_view token = "schema_unknown_trace_level";
    std::string level;
    std::string message() const;
    std::string detail() const { return level; }
  };
  // "field {field} has wrong type in component data: expected {expected}, got {got}"
  struct WrongTypeInComponentData {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::WrongTypeInComponentData;
    static constexpr std::string_view token = "schema_field_type_mismatch";
    std::string field;
    std::string expected;
    std::string got;
    std::string message() const;
    std::string detail() const;  // "{field}:expected={expected},got={got}"
  };
  // "attempt_index must be non-negative, got {value}"
  struct NegativeAttemptIndex {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::NegativeAttemptIndex;
    static constexpr std::string_view token = "schema_negative_attempt_index";
    std::int64_t value = 0;
    std::string message() const;
    std::string detail() const;  // "-3"
  };
  // "attempt_index out of range: got {value}, max {max}"
  struct AttemptIndexOutOfRange {
    static constexpr SchemaErrorKind kind = SchemaErrorKind::AttemptIndexOutOfRange;
    static constexpr std::string_view token = "schema_attempt_index_out_of_range";
    std::int64_t value = 0;
    std::uint32_t max = 0;
    std::string message() const;
    std::string detail() const;  // "got={value},max={max}"
  };
};

class VISTREL_EXPORT SchemaError
    : public SchemaErrorCases,
      public common::ErrorCases<SchemaErrorCases::MalformedJson, SchemaErrorCases::UnsupportedSchemaVersion,
                                SchemaErrorCases::MissingRequiredField, SchemaErrorCases::ComponentDataTooDeep,
                                SchemaErrorCases::UnknownTraceLevel, SchemaErrorCases::WrongTypeInComponentData,
                                SchemaErrorCases::NegativeAttemptIndex, SchemaErrorCases::AttemptIndexOutOfRange> {
 public:
  using ErrorCases::ErrorCases;

  std::string message() const;
  // The token hosts see, "schema_missing_field" and the like.
  std::string_view token() const noexcept;
  // The held case's detail.
  std::string detail() const;
};

}  // namespace daskor::trace
