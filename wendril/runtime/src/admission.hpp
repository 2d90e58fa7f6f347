#pragma once
// The sender's admission, once its envelope is accepted and before any
// message kind's gate sees it: its claimed cohort scope by the engine's
// directory rule (daskor/engine/cohort_admission.hpp), then its trust, when
// the short-circuit is on. Neither sends anything back to the sender.
#include <optional>

#include "common/task.hpp"
#include "dispatch_steps.hpp"

namespace wendril::runtime::dispatch {

// None: admitted. Otherwise the end: cohort_scope or low_trust.
common::Task<std::optional<DispatchOutcome>> admit_sender(const DispatchContext& context, const Arrival& arrival);

}  // namespace wendril::runtime::dispatch
