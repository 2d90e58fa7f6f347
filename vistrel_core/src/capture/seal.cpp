/*
 * Builds the bytes that a trace's signature covers and writes the finished signature back into the
 * trace. Components become pruned JSON entries, which join the trace's own members in one
 * canonical object that is then serialised for signing. The members must be final before the
 * signing bytes are taken, since a later change would no longer match the signature.
 */
#include "vistrel_core/capture/seal.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/trace/signed_form.hpp"

namespace vistrel_core::capture {

namespace json = common::json;

namespace {

json::Value component_object(const CaptureComponent& c, const CaptureTrace& trace) {
  json::Object data;
  // Only an object's members are carried over: a data array or number is
  // no field set the engine can index.
  if (const auto* given = c.data.if_object()) data = *given;
  // The store's counter replaces an "attempt_index" that the host put into data. Data that is not
  // an object yields an entry whose data starts with this member alone.
  data.insert_or_assign("attempt_index", json::Value(c.attempt_index));
  const std::string& agent_id_hash = c.agent_id_hash.empty() ? trace.agent_id_hash : c.agent_id_hash;
  // Pruned as the verifier prunes, so that what is sent is what is signed
  // in every form the verifier may rebuild.
  return daskor::trace::pruned_component_entry(c.component_type, c.event_type, c.timestamp, std::move(data),
                                               &agent_id_hash);
}

}  // namespace

json::Value trace_canonical_object(const CaptureTrace& trace) {
  json::Array components;
  components.reserve(trace.components.size());
  for (const auto& c : trace.components) components.push_back(component_object(c, trace));
  return daskor::trace::identity_form(
      daskor::trace::SignedTraceMembers{
          .trace_id = trace.trace_id,
          .thought_id = trace.thought_id,
          .task_id = trace.task_id,
          .agent_id_hash = trace.agent_id_hash,
          .started_at = trace.started_at,
          .completed_at = trace.completed_at,
          .trace_level = trace.trace_level,
          .trace_schema_version = trace.trace_schema_version,
      },
      std::move(components),
      trace.deployment_profile ? std::optional(daskor::trace::profile_entry(*trace.deployment_profile))
                               : std::nullopt);
}

std::string TraceSealErrorCases::Unsignable::message() const {
  return fmt::format("canonicalize trace: {}",
                     error.as<verification::CanonicalizationError::ByteEquivalenceViolated>().detail);
}

std::string TraceSealError::message() const { return common::case_message(*this); }

// The schema version is used twice, as a member of the object and as the writer's argument, and
// both come from the same trace field.
tl::expected<std::string, TraceSealError> trace_signing_bytes(const CaptureTrace& trace) {
  auto bytes = daskor::trace::write_signed_trace(trace_canonical_object(trace), trace.trace_schema_version);
  if (!bytes) return tl::unexpected<TraceSealError>(std::move(bytes.error()));
  return std::move(*bytes);
}

// Neither field set here goes into trace_canonical_object, so signing bytes taken before and after
// this call are the same. A 64-byte signature becomes 86 characters, as the padding is left off.
void apply_signature(CaptureTrace& trace, std::span<const std::uint8_t> signature, std::string key_id) {
  trace.signature = common::base64url_encode_nopad(signature);
  trace.signature_key_id = std::move(key_id);
}

}  // namespace vistrel_core::capture
