// Small pieces of neighbouring records' JSON: the member names of the trace
// filter, and two members of stored-row values that row hashes cover.
//
// Constants and pure functions that write into the row object the caller
// passes; safe from any thread, one writer per row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/json.hpp"

namespace daskor::derived {

// A member of the trace filter, in the filter's declaration order.
enum class TraceFilterMember : std::uint8_t {
  time_window,
  agent_id_hash,
  agent_name,
  deployment_domain,
  deployment_type,
  trace_level,
  signature_verified,
  schema_version,
  cognitive_state,
  ignored,  // any other name: the filter's reader skips its value
};

// The filter's member names by TraceFilterMember value; the filter's record
// (read/trace_query.hpp) takes its names from here, so both keep one list.
inline constexpr std::array<std::string_view, static_cast<std::size_t>(TraceFilterMember::ignored)>
    kTraceFilterMemberNames = {"time_window",        "agent_id_hash",   "agent_name",
                               "deployment_domain",  "deployment_type", "trace_level",
                               "signature_verified", "schema_version",  "cognitive_state"};

constexpr std::string_view trace_filter_member_name(TraceFilterMember member) noexcept {
  return kTraceFilterMemberNames[static_cast<std::size_t>(member)];
}

// Exact, case-sensitive comparison with the filter's own member names (JSON
// escapes already decoded); never fails.
TraceFilterMember trace_filter_member_from_name(std::string_view name) noexcept;

// Adds `policy_blob` to a peer metadata row value: the policy as held, null
// included, nothing normalised.
void serialize_policy_blob(common::json::Object& row, const common::json::Value& policy_blob);

// Adds `attestation_evidence` to a location proof row value: one JSON integer
// 0..255 per byte, in order ([] for no bytes).
void serialize_attestation_evidence(common::json::Object& row, std::span<const std::uint8_t> evidence);

}  // namespace daskor::derived
