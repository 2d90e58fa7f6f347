/*
 * Reads the cohort scope out of a peer row: a missing row, non-object policy or absent member
 * gives an empty result, while a member that fails to parse keeps its error text.
 */
#include "peer_scope.hpp"

#include "common/json.hpp"
#include "common/record.hpp"

namespace wendril::runtime {

RecordedScope recorded_scope_of(const std::optional<daskor::directory::PeerMetadataRow>& row) {
  RecordedScope out;
  if (!row || !row->policy_blob || !row->policy_blob->is_object()) return out;
  const common::json::Value* member = row->policy_blob->as_object().find("cohort_scope");
  if (!member) return out;
  auto read = common::json::from_value<daskor::trace::CohortScope>(*member);
  if (read) {
    out.scope = std::move(*read);
  } else {
    out.malformed = read.error().message();
    out.member_text = common::json::to_string(*member);
  }
  return out;
}

}  // namespace wendril::runtime
