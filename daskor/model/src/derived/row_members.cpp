/*
 * Looks up a trace filter member by name and writes two members into a JSON row, replacing a value
 * already there.
 */
#include "daskor/derived/row_members.hpp"

#include <algorithm>

namespace daskor::derived {

// The enum value is the name's index in kTraceFilterMemberNames, so both must keep the same order;
// an unknown name gives the index one past the last.
TraceFilterMember trace_filter_member_from_name(std::string_view name) noexcept {
  const auto* found = std::find(kTraceFilterMemberNames.begin(), kTraceFilterMemberNames.end(), name);
  return static_cast<TraceFilterMember>(found - kTraceFilterMemberNames.begin());
}

void serialize_policy_blob(common::json::Object& row, const common::json::Value& policy_blob) {
  row.insert_or_assign("policy_blob", policy_blob);
}

void serialize_attestation_evidence(common::json::Object& row, std::span<const std::uint8_t> evidence) {
  common::json::Array bytes;
  bytes.reserve(evidence.size());
  for (std::uint8_t b : evidence) bytes.emplace_back(b);
  row.insert_or_assign("attestation_evidence", common::json::Value(std::move(bytes)));
}

}  // namespace daskor::derived
