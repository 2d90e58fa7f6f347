#pragma once
// The sender's admission, once its envelope is accepted and before any
// message kind's gate sees it: its claimed cohort scope by the engine's
// directory rule (daskor/engine/cohort_admission.hpp), then its trust, when
// the short-circuit is on. A dropped envelope ends with its refusal
// (cohort_scope_violation, trust_short_circuit), which the transport that
// delivered it answers its sender with; nothing else goes back. A step that
// cannot read what it needs (the sender's metadata, for a claim only it
// could admit; the scorer, failing otherwise than not knowing the key)
// judges nothing: the envelope is refused for now (verify_unavailable).
#include <optional>

#include "common/task.hpp"
#include "dispatch_steps.hpp"

namespace wendril::runtime::dispatch {

// None: admitted. Otherwise the end, cohort_scope or low_trust, with its
// refusal, or refused with the refusal for now.
common::Task<std::optional<DispatchOutcome>> admit_sender(const DispatchContext& context, const Arrival& arrival);

}  // namespace wendril::runtime::dispatch
