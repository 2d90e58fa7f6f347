// The cohort-scope rule (cohort_admission.hpp) and the directory service's
// application of it to the peer metadata it holds.
#include "daskor/engine/cohort_admission.hpp"

#include <utility>
#include <variant>

#include "common/json.hpp"
#include "common/record.hpp"
#include "daskor/engine/directory_service.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

RecordedCohortScope recorded_cohort_scope(const std::optional<directory::PeerMetadataRow>& row) {
  RecordedCohortScope out;
  if (!row || !row->policy_blob || !row->policy_blob->is_object()) return out;
  const common::json::Value* member = row->policy_blob->as_object().find("cohort_scope");
  if (!member) return out;
  auto read = common::json::from_value<trace::CohortScope>(*member);
  if (read) {
    out.scope = std::move(*read);
  } else {
    out.malformed = read.error().message();
    out.member_text = common::json::to_string(*member);
  }
  return out;
}

namespace {
bool claims_no_scope(const std::optional<trace::CohortScope>& claimed) {
  return !claimed || std::holds_alternative<trace::cohort_scope::Public>(*claimed);
}
}  // namespace

CohortAdmission judge_cohort_scope(const std::optional<trace::CohortScope>& claimed,
                                   std::optional<trace::CohortScope> recorded, CohortEnforcement enforcement) {
  using Verdict = CohortAdmission::Verdict;
  CohortAdmission judged;
  judged.recorded = std::move(recorded);
  if (claims_no_scope(claimed) || (judged.recorded && *judged.recorded == *claimed)) return judged;
  switch (enforcement) {
    case CohortEnforcement::off: judged.verdict = Verdict::admitted; break;
    case CohortEnforcement::warn_only: judged.verdict = Verdict::bypassed; break;
    case CohortEnforcement::strict: judged.verdict = Verdict::refused; break;
  }
  return judged;
}

common::Task<CohortAdmission> DirectoryService::admit_cohort_scope(std::string sender_key_id,
                                                                   std::optional<trace::CohortScope> claimed,
                                                                   CohortEnforcement enforcement) const {
  if (claims_no_scope(claimed)) co_return judge_cohort_scope(claimed, std::nullopt, enforcement);
  auto row = co_await peer_metadata_for(std::move(sender_key_id));
  if (!row) {
    CohortAdmission judged = judge_cohort_scope(claimed, std::nullopt, enforcement);
    judged.lookup_failure = row.error().message();
    co_return judged;
  }
  co_return judge_cohort_scope(claimed, recorded_cohort_scope(*row).scope, enforcement);
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
