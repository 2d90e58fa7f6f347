/*
 * Looks up trace member names and writes single trace fields into a JSON object. The serialize
 * functions share one pattern: they convert the value, then set it under the name the caller
 * gives, replacing a member already there.
 */
#include "daskor/trace/complete_trace.hpp"

namespace daskor::trace {

namespace json = common::json;

std::optional<std::size_t> CompleteTrace::match_member_name(std::string_view name) noexcept {
  const auto& rec = CompleteTrace::json_record();
  const std::size_t i = rec.find(name);
  // The record's find() signals no match by returning its size, which is turned into nullopt so
  // that callers never use it as an index.
  if (i == rec.size) return std::nullopt;
  return i;
}

void serialize_trace_level(json::Object& object, std::string_view name, TraceLevel level) {
  object.insert_or_assign(std::string(name), json::Value(as_str(level)));
}

void serialize_component_type(json::Object& object, std::string_view name, const ComponentKind& kind) {
  object.insert_or_assign(std::string(name), json::Value(kind.wire_name()));
}

void serialize_reasoning_event_type(json::Object& object, std::string_view name, const EventKind& kind) {
  object.insert_or_assign(std::string(name), json::Value(kind.wire_name()));
}

void serialize_complete_trace(json::Object& object, std::string_view name, const CompleteTrace& trace) {
  object.insert_or_assign(std::string(name), trace.to_json_value());
}

}  // namespace daskor::trace
