// One stored reasoning event: a row of the trace_events table as the ingest
// builds it and the trace reads give it back. Every component of an ingested
// trace becomes one row; the backends write and read the same 36 columns
// (plus the event_id the database assigns).
//
// A plain value: copyable, no shared state; safe to use from any thread as
// long as one thread writes it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/trace/kinds.hpp"

namespace daskor::trace {

// Who checked the event's signature: the engine itself, or the transport
// library upstream (the relay path, which stores without verifying again).
enum class VerificationSource : std::uint8_t { daskor, wendril };

inline constexpr std::array<std::string_view, 2> kVerificationSourceNames = {"daskor", "wendril"};

constexpr std::string_view as_str(VerificationSource v) noexcept {
  return kVerificationSourceNames[static_cast<std::size_t>(v)];
}

// Exact, case-sensitive; no value for any other text.
constexpr std::optional<VerificationSource> verification_source_from_str(std::string_view name) noexcept {
  if (name == "daskor") return VerificationSource::daskor;
  if (name == "wendril") return VerificationSource::wendril;
  return std::nullopt;
}

struct TraceEventRow {
  std::int64_t event_id = 0;  // assigned by the database; 0 before the insert
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> step_point;
  // A kind this build does not know keeps its wire text (kinds.hpp).
  EventKind event_type;
  std::uint32_t attempt_index = 0;
  common::UtcTime ts;
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  TraceLevel trace_level = TraceLevel::Generic;
  common::json::Object payload;
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string schema_version;
  bool pii_scrubbed = false;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<common::UtcTime> scrub_timestamp;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  VerificationSource verification_source = VerificationSource::daskor;
  // One of the seven cohort labels; read back as stored.
  std::string cohort_scope = "federation";
  std::optional<std::string> cohort_target_id;

  friend bool operator==(const TraceEventRow&, const TraceEventRow&) = default;
};

}  // namespace daskor::trace
