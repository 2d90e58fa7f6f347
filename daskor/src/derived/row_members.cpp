/*
 * Maps trace filter member names to enumerators and writes single members into a JSON row object,
 * replacing a value already there.
 */
#include "daskor/derived/row_members.hpp"

#include "common/record.hpp"
#include "daskor/read/trace_query.hpp"

namespace daskor::derived {

TraceFilterMember trace_filter_member_from_name(std::string_view name) noexcept {
  // The filter's record description is the one list of its member names.
  const auto& filter = common::json::RecordOf<read::TraceFilter>::get();
  // The position found in the description is cast straight to the enum, so the enumerators must
  // keep its order; this assert compares only the count.
  static_assert(std::decay_t<decltype(filter)>::size == static_cast<std::size_t>(TraceFilterMember::ignored));
  return static_cast<TraceFilterMember>(filter.find(name));
}

void serialize_policy_blob(common::json::Object& row, const common::json::Value& policy_blob) {
  row.insert_or_assign("policy_blob", policy_blob);
}

void serialize_attestation_evidence(common::json::Object& row, std::span<const std::uint8_t> evidence) {
  // An empty span still writes the member, as an empty array.
  common::json::Array bytes;
  bytes.reserve(evidence.size());
  for (std::uint8_t b : evidence) bytes.emplace_back(b);
  row.insert_or_assign("attestation_evidence", common::json::Value(std::move(bytes)));
}

}  // namespace daskor::derived
