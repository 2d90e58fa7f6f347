#pragma once
// An answer to an earlier send (an envelope carrying `in_reply_to`, of
// whatever kind): a delivery attestation or a refusal that an ephemeral
// text's sender waits for ends that wait (attestation_waits.hpp), one that
// comes after the wait gave up is counted late; a refusal settles nothing
// else; any other answer settles the durable row it answers, when that
// row's destination signed it. It goes
// no further. One that arrives while its row's send is still being reported
// (the peer answered faster than the dispatcher recorded the send) is
// matched again once the report is made: at most kMaxDeferredAnswers wait so
// at once, the rest are matched once.
#include <cstddef>

#include "common/task.hpp"
#include "dispatch_steps.hpp"

namespace wendril::runtime::dispatch {

inline constexpr std::size_t kMaxDeferredAnswers = 256;

// Always the acknowledgement end.
common::Task<DispatchOutcome> settle_answer(const DispatchContext& context, const Arrival& arrival);

// An answer (`envelope`, read but refused by `refusal`) that did not verify:
// refused as every envelope is, and told where the sender of the text it
// answers looks: a WARN naming the peer and the check that failed, and the
// durable row it answers, whose attempt ends at once and goes again with its
// back-off, its last error naming both (ack_unverified).
common::Task<DispatchOutcome> refuse_unverified_answer(const DispatchContext& context, const VerdictGuard& guard,
                                                       const std::string& transport_id, DispatchRefusal refusal,
                                                       const model::WendrilEnvelope& envelope);

}  // namespace wendril::runtime::dispatch
