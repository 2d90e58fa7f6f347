/*
 * Decodes a batch envelope from JSON text or bytes and holds it to the trace schema's rules,
 * handing back the batch or the first violation met. Both parse overloads end in
 * check_trace_schema, which can also be called on a batch already in memory. No state is kept
 * between calls.
 */
#include "daskor/ingest/batch_check.hpp"

#include <string>

namespace daskor::ingest {

namespace {

// Depth of `value` is `depth`; its elements and member values lie one deeper.
// The recursion stops at limit + 1, so it never runs deeper than that.
bool exceeds(const common::json::Value& value, int depth, int limit) {
  if (depth > limit) return true;
  if (const auto* a = value.if_array()) {
    for (const auto& e : *a)
      if (exceeds(e, depth + 1, limit)) return true;
  } else if (const auto* o = value.if_object()) {
    for (const auto& m : *o)
      if (exceeds(m.value, depth + 1, limit)) return true;
  }
  return false;
}

}  // namespace

// The object itself counts as depth 0 and scalars count as a level: with limit 2, {"a":{"b":1}}
// passes, but {"a":{"b":{"c":1}}} puts 1 at depth 3 and exceeds it.
bool component_data_exceeds_depth(const common::json::Object& data, int limit) {
  for (const auto& m : data)
    if (exceeds(m.value, 1, limit)) return true;
  return false;
}

tl::expected<void, trace::SchemaError> check_trace_schema(const trace::BatchEnvelope& batch) {
  // Tested first, so an unknown version is reported even when the batch is also empty.
  if (!batch.trace_schema_version.is_known()) {
    return tl::make_unexpected(
        trace::SchemaError::UnsupportedSchemaVersion{std::string(batch.trace_schema_version.text())});
  }
  if (batch.events.empty()) return tl::make_unexpected(trace::SchemaError::MissingRequiredField{"events"});
  for (const auto& event : batch.events) {
    for (const auto& component : event.trace.components) {
      if (component_data_exceeds_depth(component.data, trace::kMaxComponentDataDepth))
        return tl::make_unexpected(trace::SchemaError::ComponentDataTooDeep{});
    }
    // Goes by the trace's own version, not the batch's, so traces of one batch can differ in
    // whether they need a profile.
    if (event.trace.trace_schema_version == trace::kDeploymentProfileSchemaVersion && !event.trace.deployment_profile) {
      return tl::make_unexpected(trace::SchemaError::MissingRequiredField{"deployment_profile"});
    }
  }
  return {};
}

tl::expected<trace::BatchEnvelope, trace::SchemaError> parse_trace_schema_version(std::string_view text) {
  // The batch carries signed traces: read so that no name is given twice.
  auto batch = common::json::from_text<trace::BatchEnvelope>(text, common::json::kSignedDocument);
  if (!batch) return tl::make_unexpected(trace::SchemaError::MalformedJson{batch.error().to_string()});
  if (auto checked = check_trace_schema(*batch); !checked) return tl::make_unexpected(checked.error());
  // Moved because returning *batch itself would copy the whole envelope.
  return std::move(*batch);
}

tl::expected<trace::BatchEnvelope, trace::SchemaError> parse_trace_schema_version(std::span<const std::uint8_t> bytes) {
  return parse_trace_schema_version(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace daskor::ingest
