/*
 * Reads an LLM call's status, event type and summary from JSON, keeps the event type as text in
 * SQL, and checks the attempt index of component data. An unknown status name is an error. An
 * event type name goes through one conversion for JSON and SQL alike, which yields a value for
 * whatever name it is given.
 */
#include "daskor/derived/llm_call.hpp"

#include <limits>
#include <span>

namespace daskor::derived {

namespace json = common::json;

json::Result<LlmCallStatus> llm_call_status_from_wire_name(std::string_view name) {
  // A name outside the enum is refused together with the list of names that would have been
  // accepted.
  if (auto status = json::enum_from_name<LlmCallStatus>(name)) return *status;
  constexpr auto& names = json::Codec<LlmCallStatus>::wire_names;
  return tl::unexpected(json::unknown_variant(name, std::span<const std::string_view>(names)));
}

json::Result<LlmCallStatus> llm_call_status_from_json_text(std::string_view text) {
  return json::from_text<LlmCallStatus>(text);
}

json::Result<LlmCallStatus> llm_call_status_from_json_value(const json::Value& value) {
  return json::from_value<LlmCallStatus>(value);
}

namespace {
// Callback for read_variant_name, which carries the target as an untyped pointer: out must point
// to a trace::ReasoningEventType, as both read overloads below ensure. It reports no error of its
// own.
json::Result<void> resolve_event_type(void* out, std::string_view name) {
  *static_cast<trace::ReasoningEventType*>(out) = trace::reasoning_event_type_from_wire_name(name);
  return {};
}
}  // namespace

json::Result<void> EventTypeCodec::read(json::Reader& r, trace::ReasoningEventType& out) {
  return json::detail::read_variant_name(r, &resolve_event_type, &out);
}

json::Result<void> EventTypeCodec::read(const json::Value& v, trace::ReasoningEventType& out) {
  return json::detail::read_variant_name(v, &resolve_event_type, &out);
}

common::sql::RowResult<void> EventTypeColumn::bind(common::sql::RowBinder& b, std::string_view column,
                                                   trace::ReasoningEventType v) {
  return b.bind_text(column, trace::as_str(v));
}

common::sql::RowResult<void> EventTypeColumn::read(common::sql::RowReader& r, std::string_view column,
                                                   trace::ReasoningEventType& out) {
  auto name = r.read_text(column);
  // On a failed column read the error is passed on and out keeps its old value.
  if (!name) return tl::unexpected(std::move(name.error()));
  out = trace::reasoning_event_type_from_wire_name(*name);
  return {};
}

json::Result<LlmCallSummary> LlmCallSummary::from_json_value(const json::Value& value) {
  return json::from_value<LlmCallSummary>(value);
}

namespace {
// The JSON type names the schema errors report.
std::string_view schema_type_name(const json::Value& v) noexcept {
  switch (v.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "bool";
    case json::Kind::number: return "number";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    case json::Kind::object: return "object";
  }
  return "null";
}
}  // namespace

// Each way to fail has its own error, tested in order: member absent, not an integer, negative,
// above the limit. kMaxAttemptIndex itself is accepted.
tl::expected<std::uint32_t, trace::SchemaError> component_attempt_index(const json::Object& data) {
  constexpr std::string_view kField = "attempt_index";
  const json::Value* value = data.find(kField);
  if (value == nullptr) return tl::unexpected(trace::SchemaError::MissingRequiredField{std::string(kField)});
  const std::optional<std::int64_t> index = value->to_int64();
  if (!index) {
    return tl::unexpected(trace::SchemaError::WrongTypeInComponentData{std::string(kField), "integer",
                                                                       std::string(schema_type_name(*value))});
  }
  // The sign is tested before the cast to unsigned, where -1 would turn into 4294967295.
  if (*index < 0) return tl::unexpected(trace::SchemaError::NegativeAttemptIndex{*index});
  if (*index > static_cast<std::int64_t>(kMaxAttemptIndex))
    return tl::unexpected(trace::SchemaError::AttemptIndexOutOfRange{*index, kMaxAttemptIndex});
  return static_cast<std::uint32_t>(*index);
}

}  // namespace daskor::derived
