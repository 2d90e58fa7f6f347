#include "admission.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/transport_services.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/events.hpp"
#include "wendril/runtime/reachability.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

using daskor::engine::CohortAdmission;

// The engine's judgement of the claimed scope; without a directory nothing
// is recorded for anyone.
common::Task<CohortAdmission> judged_scope(const DispatchContext& context, const model::WendrilEnvelope& env) {
  const CohortEnforcement mode = context.config.cohort_enforcement;
  if (!context.directory) co_return daskor::engine::judge_cohort_scope(env.cohort_scope, std::nullopt, mode);
  co_return co_await context.directory->admit_cohort_scope(env.signing_key_id, env.cohort_scope, mode);
}

// What a gate that could not read what it needs answers: for now; nothing
// is judged of the sender.
DispatchRefusal unreadable(std::string what) {
  return dispatch_refusal::Verify{model::verify_error::VerifyUnavailable{std::move(what)}};
}

// The refusal of an envelope dropped; none when it is admitted.
common::Task<std::optional<DispatchRefusal>> admit_cohort_scope(const DispatchContext& context,
                                                                const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  const CohortAdmission judged = co_await judged_scope(context, env);
  // A claim only the metadata could admit, which could not be read, is
  // judged once it can be.
  if (judged.lookup_failure && judged.verdict == CohortAdmission::Verdict::refused)
    co_return unreadable(fmt::format("peer_metadata_for: {}", *judged.lookup_failure));
  if (judged.lookup_failure)
    VLOG_WARN(kTarget,
              {{"event", "wendril.cohort_scope.daskor_lookup_failed"},
               {"sender_key_id", env.signing_key_id},
               {"error", *judged.lookup_failure}},
              "consumer-side peer_metadata_for failed; treating sender as Public");
  if (judged.verdict == CohortAdmission::Verdict::admitted) co_return std::nullopt;
  const std::string claimed = model::cohort_scope_debug(*env.cohort_scope);
  const std::string directory =
      judged.recorded ? fmt::format("Some({})", model::cohort_scope_debug(*judged.recorded)) : std::string("None");
  if (judged.verdict == CohortAdmission::Verdict::bypassed) {
    VLOG_WARN(kTarget,
              {{"event", "wendril.cohort_scope.violation.warn_only"},
               {"enforcement", "warn_only"},
               {"sender_key_id", env.signing_key_id},
               {"claimed_scope", claimed},
               {"directory_scope", directory}},
              "consumer-side cohort_scope violation bypassed (WarnOnly mode)");
    co_return std::nullopt;
  }
  common::log::record_in(kSpan, "verify_outcome", "cohort_scope_violation");
  // Its refusal is logged as every refusal of dispatch's is; the scopes it
  // was judged by are told here.
  VLOG_DEBUG(kTarget,
            {{"event", "wendril.cohort_scope.violation"},
             {"sender_key_id", env.signing_key_id},
             {"claimed_scope", claimed},
             {"directory_scope", directory}},
            "consumer-side cohort_scope violation REJECTED");
  context.events.publish_resource(NetworkEvent::resource_pressure(
      "cohort_scope_violation", "count", EventSeverity::warning, 1.0, "cohort_scope violation"));
  co_return DispatchRefusal(dispatch_refusal::CohortScopeViolation{claimed});
}

// The refusal when the sender's trust is below the threshold (asked only
// when the short circuit is on and a scorer is set): a warning, the counter
// and a TrustShortCircuited event on the resources channel. A scorer that
// failed (other than not knowing the key, which scores 0) refuses for now.
common::Task<std::optional<DispatchRefusal>> admit_trust(const DispatchContext& context, const Arrival& arrival) {
  const WendrilConfig& c = context.config;
  const std::string& sender = arrival.envelope.signing_key_id;
  const daskor::engine::TrustJudgement judged =
      co_await context.trust_scoring->judge(sender, c.trust_threshold, c.trust_recursion_depth);
  if (judged.scorer_failure)
    co_return unreadable(fmt::format("trust_score: {}", judged.scorer_failure->message()));
  if (judged.admitted) co_return std::nullopt;
  common::log::record_in(kSpan, "verify_outcome", "trust_short_circuit");
  VLOG_DEBUG(kTarget,
            {{"event", "wendril.trust_short_circuit"},
             {"sender_key_id", sender},
             {"score", judged.score},
             {"threshold", c.trust_threshold}},
            "inbound envelope dropped — sender trust below threshold");
  context.metrics.record_dropped_low_trust();
  context.events.publish_resource(NetworkEvent::trust_short_circuited(sender, judged.score, c.trust_threshold));
  co_return DispatchRefusal(dispatch_refusal::TrustShortCircuit{});
}

// The end of an envelope its admission stopped at `end`: there, or refused
// for now when the step could not read what it needs.
DispatchOutcome stopped_at(End end, DispatchRefusal refusal) {
  return DispatchOutcome{refusal.for_now() ? End::refused : end, std::move(refusal), false};
}

}  // namespace

// Most envelopes claim no scope and meet no trust threshold: they are
// admitted here, without a step of their own. One dropped ends with its
// refusal, which its sender is answered with.
common::Task<std::optional<DispatchOutcome>> admit_sender(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  if (!daskor::engine::claims_no_cohort_scope(env.cohort_scope)) {
    if (auto refused = co_await admit_cohort_scope(context, arrival))
      co_return stopped_at(End::cohort_scope, std::move(*refused));
  }
  if (context.config.trust_short_circuit_enabled && context.trust_scoring) {
    if (auto refused = co_await admit_trust(context, arrival)) co_return stopped_at(End::low_trust, std::move(*refused));
  }
  co_return std::nullopt;
}

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
