// The cohort-scope rule (cohort_admission.hpp). The directory service
// applies it to the peer metadata it holds (directory_service_peers.cpp).
#include "daskor/engine/cohort_admission.hpp"

#include <utility>
#include <variant>

#include "common/json.hpp"
#include "common/record.hpp"

namespace daskor::engine {

RecordedCohortScope recorded_cohort_scope(const std::optional<directory::PeerMetadataRow>& row) {
  RecordedCohortScope out;
  // A missing row, a missing blob and a blob that is not an object read alike: nothing recorded
  // and nothing malformed.
  if (!row || !row->policy_blob || !row->policy_blob->is_object()) return out;
  const common::json::Value* member = row->policy_blob->as_object().find("cohort_scope");
  if (!member) return out;
  auto read = common::json::from_value<trace::CohortScope>(*member);
  if (read) {
    out.scope = std::move(*read);
  } else {
    // The scope stays empty, but the parser's message and the member's own JSON are kept, so a
    // caller can tell a broken entry from an absent one.
    out.malformed = read.error().message();
    out.member_text = common::json::to_string(*member);
  }
  return out;
}

bool claims_no_cohort_scope(const std::optional<trace::CohortScope>& claimed) {
  return !claimed || std::holds_alternative<trace::cohort_scope::Public>(*claimed);
}

CohortAdmission judge_cohort_scope(const std::optional<trace::CohortScope>& claimed,
                                   std::optional<trace::CohortScope> recorded, CohortEnforcement enforcement) {
  using Verdict = CohortAdmission::Verdict;
  CohortAdmission judged;
  judged.recorded = std::move(recorded);
  // The verdict keeps its default here. Dereferencing the claim is valid because the first test
  // has already returned for an empty one.
  if (claims_no_cohort_scope(claimed) || (judged.recorded && *judged.recorded == *claimed)) return judged;
  // Reached when a non-public claim differs from the recorded scope or none is recorded.
  switch (enforcement) {
    case CohortEnforcement::off: judged.verdict = Verdict::admitted; break;
    case CohortEnforcement::warn_only: judged.verdict = Verdict::bypassed; break;
    case CohortEnforcement::strict: judged.verdict = Verdict::refused; break;
  }
  return judged;
}

}  // namespace daskor::engine

