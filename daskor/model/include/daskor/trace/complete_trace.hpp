// The signed record of one thought of an agent and its reasoning steps.
//
// Both records read from JSON text and from a JSON value by the same member
// rules (the field lists below), and are written in declaration order. A
// trace is carried exactly as its signer sent it: timestamps keep their
// text, the numbers inside `data` keep their digits, and kinds outside the
// known lists keep their names, so ingest can rebuild the signed bytes.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use). The serialize_*
// functions write into the object the caller passes, one writer per object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "daskor/trace/codecs.hpp"
#include "daskor/trace/deployment.hpp"
#include "daskor/trace/json_forms.hpp"
#include "daskor/trace/kinds.hpp"
#include "daskor/trace/schema_version.hpp"
#include "daskor/trace/timestamp.hpp"

namespace daskor::trace {

inline constexpr std::string_view kDefaultCohortScope = "federation";

// The audience of a trace that names none.
inline std::string default_cohort_scope() { return std::string(kDefaultCohortScope); }

// One step of an agent's reasoning.
struct TraceComponent : JsonForms<TraceComponent> {
  ComponentKind component_type;
  EventKind event_type;
  WireTimestamp timestamp;
  // Members in name order; numbers keep the text they were read as.
  common::json::Object data;
  std::optional<std::string> agent_id_hash;

  static const auto& json_record() {
    using common::json::field;
    using C = TraceComponent;
    static const auto r = common::json::record<C>("TraceComponent", field("component_type", &C::component_type),
                                                  field("event_type", &C::event_type),
                                                  field<TraceTimestampCodec>("timestamp", &C::timestamp),
                                                  field("data", &C::data), field("agent_id_hash", &C::agent_id_hash));
    return r;
  }

  friend bool operator==(const TraceComponent&, const TraceComponent&) = default;
};

struct CompleteTrace : JsonForms<CompleteTrace> {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  WireTimestamp started_at;
  WireTimestamp completed_at;
  TraceLevel trace_level = TraceLevel::Generic;
  TraceSchemaVersion trace_schema_version;
  std::vector<TraceComponent> components;
  std::optional<DeploymentProfile> deployment_profile;
  // The audience word ("federation", "self", "family", ...), not a CohortScope.
  std::string cohort_scope{kDefaultCohortScope};
  std::optional<std::string> cohort_target_id;
  std::string signature;
  std::string signature_key_id;

  static const auto& json_record() {
    using common::json::field;
    using T = CompleteTrace;
    static const auto r = common::json::record<T>(
        "CompleteTrace", field("trace_id", &T::trace_id), field("thought_id", &T::thought_id),
        field("task_id", &T::task_id), field("agent_id_hash", &T::agent_id_hash),
        field<TraceTimestampCodec>("started_at", &T::started_at),
        field<TraceTimestampCodec>("completed_at", &T::completed_at),
        field<BufferedTraceLevelCodec>("trace_level", &T::trace_level),
        field<SchemaVersionCodec>("trace_schema_version", &T::trace_schema_version).with_default(TraceSchemaVersion()),
        field("components", &T::components), field("deployment_profile", &T::deployment_profile),
        field("cohort_scope", &T::cohort_scope).with_default(default_cohort_scope()).omit_if([](const std::string& s) {
          return s == kDefaultCohortScope;
        }),
        field("cohort_target_id", &T::cohort_target_id), field("signature", &T::signature),
        field("signature_key_id", &T::signature_key_id));
    return r;
  }

  // Position of a member in declaration order, or nullopt for a name the
  // reader skips.
  static std::optional<std::size_t> match_member_name(std::string_view name) noexcept;

  friend bool operator==(const CompleteTrace&, const CompleteTrace&) = default;
};

// Member writers into an object value under construction (a name given twice
// keeps the last value).
void serialize_trace_level(common::json::Object& object, std::string_view name, TraceLevel level);
void serialize_component_type(common::json::Object& object, std::string_view name, const ComponentKind& kind);
void serialize_reasoning_event_type(common::json::Object& object, std::string_view name, const EventKind& kind);
void serialize_complete_trace(common::json::Object& object, std::string_view name, const CompleteTrace& trace);

}  // namespace daskor::trace

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::trace::TraceComponent>;
extern template struct common::json::RecordCodec<daskor::trace::CompleteTrace>;
