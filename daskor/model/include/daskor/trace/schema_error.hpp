// The error of the ingest's trace-schema checks.
#pragma once

#include <cstdint>
#include <string>

namespace daskor::trace {

inline constexpr int kMaxComponentDataDepth = 32;

class SchemaError {
 public:
  enum class Kind : std::uint8_t {
    MalformedJson,             // detail: the reader's message with its position
    UnsupportedSchemaVersion,  // detail: the version as read
    MissingRequiredField,      // detail: the field name
    ComponentDataTooDeep,      // number: the depth limit
    UnknownTraceLevel,         // detail: the level text
    WrongTypeInComponentData,  // detail, expected, got
    NegativeAttemptIndex,      // number
    AttemptIndexOutOfRange,    // number, max
  };

  static SchemaError malformed_json(std::string reader_message);
  static SchemaError unsupported_schema_version(std::string version);
  static SchemaError missing_required_field(std::string field);
  static SchemaError component_data_too_deep(int limit = kMaxComponentDataDepth);
  static SchemaError unknown_trace_level(std::string level);
  static SchemaError wrong_type_in_component_data(std::string field, std::string expected,
                                                  std::string got);
  static SchemaError negative_attempt_index(std::int64_t value);
  static SchemaError attempt_index_out_of_range(std::int64_t value, std::uint32_t max);

  Kind kind() const noexcept { return kind_; }
  // The field name, version, level or reader message the error carries.
  const std::string& detail() const noexcept { return detail_; }
  const std::string& expected() const noexcept { return expected_; }
  const std::string& got() const noexcept { return got_; }
  std::int64_t number() const noexcept { return number_; }
  std::uint32_t max() const noexcept { return max_; }

  std::string message() const;

  friend bool operator==(const SchemaError&, const SchemaError&) = default;

 private:
  explicit SchemaError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  std::string detail_;
  std::string expected_;
  std::string got_;
  std::int64_t number_ = 0;
  std::uint32_t max_ = 0;
};

}  // namespace daskor::trace
