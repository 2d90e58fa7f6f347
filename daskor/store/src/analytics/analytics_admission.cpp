// The statistics and the scoring analytics admit their caller exactly as the
// trace reads do: one resolution, whose answer is narrowed here to what the
// scope clause and the cache keys read.

#include "common/time.hpp"
#include "daskor/store/analytics/scoring_analytics.hpp"
#include "daskor/store/reads/trace_reads.hpp"

namespace daskor::store {

namespace analytics_admission {

AnalyticsResult<AdmittedScope> admitted(ScopedRead<ReaderScope> resolved) {
  if (!resolved) {
    const ScopedReadError& e = resolved.error();
    if (e.is<ScopedReadError::AdmissionFailed>())
      return common::make_unexpected(AnalyticsError(AnalyticsError::AdmissionFailed{e.message()}));
    return common::make_unexpected(AnalyticsError(AnalyticsError::Backend{e.message()}));
  }
  if (!*resolved) return AdmittedScope::unauthenticated();
  const AuthenticatedReader& reader = **resolved;
  return AdmittedScope{true, reader.identity_key_id,
                       std::vector<std::string>(reader.family_key_ids.begin(), reader.family_key_ids.end()),
                       std::vector<std::string>(reader.community_key_ids.begin(), reader.community_key_ids.end())};
}

}  // namespace analytics_admission

AnalyticsResult<AdmittedScope> analytics::admit_caller(db::Db& db, const std::optional<std::string>& caller) {
  return analytics_admission::admitted(resolve_reader_scope(db, caller, common::utc_now()));
}

}  // namespace daskor::store
