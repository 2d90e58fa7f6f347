#include "vistrel_core/capture/seal.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/ingest/trace_signature.hpp"

namespace vistrel_core::capture {

namespace json = common::json;

namespace {

bool is_empty(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return true;
    case json::Kind::string: return v.as_string().empty();
    case json::Kind::array: return v.as_array().empty();
    case json::Kind::object: return v.as_object().empty();
    default: return false;
  }
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value component_object(const CaptureComponent& c, const CaptureTrace& trace) {
  json::Object data;
  // Only an object's members are carried over: a data array or number is
  // no field set the engine can index.
  if (const auto* given = c.data.if_object()) data = *given;
  data.insert_or_assign("attempt_index", json::Value(c.attempt_index));
  json::Value component(json::Object{
      {"agent_id_hash", json::Value(c.agent_id_hash.empty() ? trace.agent_id_hash : c.agent_id_hash)},
      {"component_type", json::Value(c.component_type)},
      {"data", json::Value(std::move(data))},
      {"event_type", json::Value(c.event_type)},
      {"timestamp", json::Value(c.timestamp)},
  });
  prune_empty(component);
  return component;
}

}  // namespace

void prune_empty(json::Value& value) {
  if (auto* array = value.if_array()) {
    std::erase_if(*array, [](const json::Value& v) { return v.is_null(); });
    for (auto& element : *array) prune_empty(element);
  } else if (auto* object = value.if_object()) {
    std::vector<std::string> emptied;
    for (auto& m : *object) {
      prune_empty(m.value);
      if (is_empty(m.value)) emptied.push_back(m.name);
    }
    for (const auto& name : emptied) object->erase(name);
  }
}

json::Value trace_canonical_object(const CaptureTrace& trace) {
  json::Array components;
  components.reserve(trace.components.size());
  for (const auto& c : trace.components) components.push_back(component_object(c, trace));
  json::Object object{
      {"trace_id", json::Value(trace.trace_id)},
      {"thought_id", json::Value(trace.thought_id)},
      {"task_id", optional_text(trace.task_id)},
      {"agent_id_hash", json::Value(trace.agent_id_hash)},
      {"started_at", json::Value(trace.started_at)},
      {"completed_at", optional_text(trace.completed_at)},
      {"trace_level", optional_text(trace.trace_level)},
      {"trace_schema_version", json::Value(trace.trace_schema_version)},
      {"components", json::Value(std::move(components))},
  };
  if (trace.deployment_profile) object.insert_or_assign("deployment_profile", *trace.deployment_profile);
  return json::Value(std::move(object));
}

tl::expected<std::string, std::string> trace_signing_bytes(const CaptureTrace& trace) {
  // The writer the engine's ingest picks for the same version, so both sides
  // agree on the bytes.
  const auto& writer = daskor::ingest::trace_canonicalizer(trace.trace_schema_version);
  auto bytes = writer.canonicalize(trace_canonical_object(trace));
  if (!bytes)
    return tl::unexpected(
        fmt::format("canonicalize trace: {}",
                    bytes.error().as<verification::CanonicalizationError::ByteEquivalenceViolated>().detail));
  return std::move(*bytes);
}

void apply_signature(CaptureTrace& trace, std::span<const std::uint8_t> signature, std::string key_id) {
  trace.signature = common::base64url_encode_nopad(signature);
  trace.signature_key_id = std::move(key_id);
}

}  // namespace vistrel_core::capture
