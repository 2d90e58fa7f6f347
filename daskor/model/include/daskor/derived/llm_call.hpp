// The data of an "LLM_CALL" trace component as a typed record, the outcome
// names of a call, and the attempt-index check every component's data passes.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use). The name
// readers and the attempt-index check are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_float.hpp"
#include "common/record_sql.hpp"
#include "common/time.hpp"
#include "daskor/trace/kinds.hpp"
#include "daskor/trace/schema_error.hpp"

namespace daskor::derived {

// The outcome of one stored LLM call; stored and compared by its wire name.
enum class LlmCallStatus : std::uint8_t {
  ok,
  timeout,
  rate_limited,
  model_not_available,
  instructor_retry,
  other_error,
};

}  // namespace daskor::derived

template <>
struct common::json::EnumNames<daskor::derived::LlmCallStatus> {
  using E = daskor::derived::LlmCallStatus;
  static constexpr std::array<std::pair<E, std::string_view>, 6> names{{
      {E::ok, "ok"},
      {E::timeout, "timeout"},
      {E::rate_limited, "rate_limited"},
      {E::model_not_available, "model_not_available"},
      {E::instructor_retry, "instructor_retry"},
      {E::other_error, "other_error"},
  }};
};

namespace daskor::derived {

// The wire name of an outcome.
constexpr std::string_view as_str(LlmCallStatus status) noexcept { return common::json::enum_name(status); }
// Exact, case-sensitive; any other text is "unknown variant `x`, expected one
// of `ok`, `timeout`, ..." (the six names in order).
common::json::Result<LlmCallStatus> llm_call_status_from_wire_name(std::string_view name);
// A string naming an outcome, or {"name": null}.
common::json::Result<LlmCallStatus> llm_call_status_from_json_text(std::string_view text);
common::json::Result<LlmCallStatus> llm_call_status_from_json_value(const common::json::Value& value);

// A reasoning event type read as a unit variant: a name, or {"name": null}
// from memory; an unknown name reads as UNKNOWN.
struct EventTypeCodec {
  static common::json::Result<void> read(common::json::Reader& r, trace::ReasoningEventType& out);
  static common::json::Result<void> read(const common::json::Value& v, trace::ReasoningEventType& out);
  template <class W>
  static void write(W& w, trace::ReasoningEventType v) {
    w.string(trace::as_str(v));
  }
};

// A reasoning event type in a row: its wire name; a name no type has reads
// as UNKNOWN, as in the JSON form.
struct EventTypeColumn {
  static common::sql::RowResult<void> bind(common::sql::RowBinder& b, std::string_view column,
                                           trace::ReasoningEventType v);
  static common::sql::RowResult<void> read(common::sql::RowReader& r, std::string_view column,
                                           trace::ReasoningEventType& out);
};

// One call to a language model as an agent reports it. Read from a parsed
// JSON value only (the component's data); never written. Required:
// handler_name, service_name, duration_ms, status, attempt_index; the array
// form gives all 22 members, null for a none.
//
// As a row of the LLM-call table the members keep their names, except the
// time (column ts); the attempt indexes are 32-bit columns.
struct LlmCallSummary {
  std::string handler_name;
  std::string service_name;
  std::optional<common::UtcTime> timestamp;
  double duration_ms = 0;
  LlmCallStatus status = LlmCallStatus::ok;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::uint32_t attempt_index = 0;
  std::optional<trace::ReasoningEventType> parent_event_type;
  std::optional<std::uint32_t> parent_attempt_index;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;

  static const auto& json_record() {
    using namespace common::json;
    using common::sql::NullableColumn;
    using AttemptIndexColumn = common::sql::IntegerColumn<std::uint32_t, common::sql::IntegerWidth::i32>;
    using L = LlmCallSummary;
    static const auto r = record<L>(
        "LlmCallSummary", field("handler_name", &L::handler_name), field("service_name", &L::service_name),
        field("timestamp", &L::timestamp).required_in_array().column("ts"),
        field<FloatCodec<double>>("duration_ms", &L::duration_ms), field("status", &L::status),
        field("model", &L::model).required_in_array(), field("base_url", &L::base_url).required_in_array(),
        field("response_model", &L::response_model).required_in_array(),
        field("prompt_tokens", &L::prompt_tokens).required_in_array(),
        field("completion_tokens", &L::completion_tokens).required_in_array(),
        field("prompt_bytes", &L::prompt_bytes).required_in_array(),
        field("completion_bytes", &L::completion_bytes).required_in_array(),
        field<OptionalOf<FloatCodec<double>, double>>("cost_usd", &L::cost_usd).required_in_array(),
        field("error_class", &L::error_class).required_in_array(),
        field("attempt_count", &L::attempt_count).required_in_array(),
        field("retry_count", &L::retry_count).required_in_array(),
        field("attempt_index", &L::attempt_index).column_codec<AttemptIndexColumn>(),
        field<OptionalOf<EventTypeCodec, trace::ReasoningEventType>>("parent_event_type", &L::parent_event_type)
            .required_in_array()
            .column_codec<NullableColumn<EventTypeColumn>>(),
        field("parent_attempt_index", &L::parent_attempt_index)
            .required_in_array()
            .column_codec<NullableColumn<AttemptIndexColumn>>(),
        field("prompt_hash", &L::prompt_hash).required_in_array(), field("prompt", &L::prompt).required_in_array(),
        field("response_text", &L::response_text).required_in_array());
    return r;
  }

  static common::json::Result<LlmCallSummary> from_json_value(const common::json::Value& value);

  friend bool operator==(const LlmCallSummary&, const LlmCallSummary&) = default;
};

// The largest attempt index a component may carry.
inline constexpr std::uint32_t kMaxAttemptIndex = 1024;

// The "attempt_index" member of a component's data: an integer from 0 to
// 1024. Fails with the missing-field, wrong-type ("integer" expected; got
// "null", "bool", "number", "string", "array" or "object"), negative or
// out-of-range schema error.
tl::expected<std::uint32_t, trace::SchemaError> component_attempt_index(const common::json::Object& data);

}  // namespace daskor::derived

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::derived::LlmCallSummary>;
// Their rows, likewise.
extern template struct common::sql::RowMapping<daskor::derived::LlmCallSummary>;
