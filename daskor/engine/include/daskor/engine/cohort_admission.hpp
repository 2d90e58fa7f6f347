// The directory's rule of an envelope's cohort scope: a sender that claims a
// scope other than Public is heard only when the receiver's directory
// records that same scope for it (two scopes are equal when they are the
// same variant and, for a cohort, name the same cohort_id byte for byte).
// What a violation leads to is the receiver's choice (CohortEnforcement).
// The directory service applies it to what it records
// (DirectoryService::admit_cohort_scope); a receiver without a directory
// judges with nothing recorded (judge_cohort_scope).
//
//   auto judged = co_await directory.admit_cohort_scope(sender, envelope.cohort_scope, CohortEnforcement::strict);
//   if (!judged.admitted()) ... judged.recorded ... judged.lookup_failure ...
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daskor/directory/peer.hpp"
#include "daskor/trace/scope.hpp"

namespace daskor::engine {

// What a claim the directory does not record leads to: refused (strict),
// heard with a warning (warn_only), or heard (off).
enum class CohortEnforcement : std::uint8_t { strict = 0, warn_only = 1, off = 2 };

// The cohort scope a peer's metadata records under its policy's
// "cohort_scope" member.
struct RecordedCohortScope {
  std::optional<trace::CohortScope> scope;  // none: nothing readable recorded
  // Set when the member is there but is no scope: the reader's text and the
  // member as JSON.
  std::optional<std::string> malformed;
  std::string member_text;
};
RecordedCohortScope recorded_cohort_scope(const std::optional<directory::PeerMetadataRow>& row);

// The judgement of one claim.
struct CohortAdmission {
  enum class Verdict : std::uint8_t {
    admitted,   // no claim, Public, the recorded scope, or a violation under off
    bypassed,   // a violation heard under warn_only
    refused,    // a violation under strict
  };
  Verdict verdict = Verdict::admitted;
  // The scope the directory records for the sender, when it was asked and
  // records a readable one.
  std::optional<trace::CohortScope> recorded;
  // The sender's metadata could not be read (judged as nothing recorded): why.
  std::optional<std::string> lookup_failure;

  bool admitted() const noexcept { return verdict != Verdict::refused; }
};

// True for no claim and for Public: a claim that needs nothing recorded.
bool claims_no_cohort_scope(const std::optional<trace::CohortScope>& claimed);

// `claimed` against `recorded` under `enforcement`: no claim and Public are
// admitted whatever is recorded; any other claim only when it equals the
// recorded scope, which none never does.
CohortAdmission judge_cohort_scope(const std::optional<trace::CohortScope>& claimed,
                                   std::optional<trace::CohortScope> recorded, CohortEnforcement enforcement);

}  // namespace daskor::engine
