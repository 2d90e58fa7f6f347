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
//
// The receiver's answers to a text that do not say it was handled (that its
// dispatch took it, or refused it) carry no `in_reply_to`: a queue built to
// settle a row by any envelope naming its body hash there would otherwise
// take them for its acknowledgement. They name the text in their body
// instead (announcement_canonical_hash_base64), and end the wait of the
// text's sender here the same way (answer_by_body). A peer of an earlier
// release that still sets `in_reply_to` on them is matched as before.
#include <cstddef>
#include <optional>

#include "common/task.hpp"
#include "dispatch_steps.hpp"
#include "wendril/model/delivery.hpp"

namespace wendril::runtime::dispatch {

inline constexpr std::size_t kMaxDeferredAnswers = 256;

// Always the acknowledgement end.
common::Task<DispatchOutcome> settle_answer(const DispatchContext& context, const Arrival& arrival);

// An attestation or a refusal without `in_reply_to`, read from its body
// (`record`, signed by `arrival`'s signer for itself): the acknowledgement
// end when it answers a text, ending its sender's wait (or counted late when
// the wait gave up); none when it answers nothing this node waits for and
// so goes on as any envelope of its type. A refusal of dispatch's
// (dispatch_refused) always ends there: it answers a text, whether or not
// anything waits for it (a durable text's row is retried until its
// acknowledgement comes).
std::optional<DispatchOutcome> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                              const model::DeliveryAttestation& record);
std::optional<DispatchOutcome> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                              model::DeliveryRefusalAttestation record);

}  // namespace wendril::runtime::dispatch
