#pragma once
// An answer to an earlier send (an envelope carrying `in_reply_to`, of
// whatever kind, or one naming the text in its body, below) first tells the
// transports that the text was answered (Transport::answer_heard: a send of
// it waiting for its transport's proof of arrival need not), then: a
// delivery attestation or a refusal that an ephemeral
// text's sender waits for ends that wait (attestation_waits.hpp), one that
// comes after the wait gave up is counted late; a refusal of a durable text
// whose row awaits its acknowledgement moves that row as the same refusal
// over HTTPS would have moved it (refusal_move in outbound.hpp: back to
// pending with its back-off, failed, or delivered), at once rather than once
// the acknowledgement's wait ran out, and is never taken for the
// acknowledgement; any other answer settles the durable row it answers,
// when that row's destination signed it. Either goes no further. One that
// arrives while its row's send is still being reported (the peer answered
// faster than the dispatcher recorded the send) is matched again once the
// report is made: at most kMaxDeferredAnswers wait so at once, the rest are
// matched once. An acknowledgement that finds its row not waiting then
// (its attempt given up and the row pending again, or still being sent once
// the wait for its report passed) settles the row in that state all the
// same: the receiver handled the text.
//
// The receiver's answers to a text that do not say it was handled (that its
// dispatch took it, or refused it) carry no `in_reply_to`: a queue built to
// settle a row by any envelope naming its body hash there would otherwise
// take them for its acknowledgement. They name the text in their body
// instead (announcement_canonical_hash_base64), and are answered here the
// same way (answer_by_body). A peer of an earlier release that still sets
// `in_reply_to` on them is matched as before.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/task.hpp"
#include "dispatch_steps.hpp"
#include "wendril/model/delivery.hpp"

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

// The way the text of body `body_sha256` went to `peer` closed before any
// answer to it came (InboundIntake::closed_before_answer): the row that
// awaits its acknowledgement goes back to pending with its back-off at
// once, as after an attempt that failed with `why` (or is abandoned once
// its attempts or lifetime are spent), rather than once its wait for the
// acknowledgement ran out. The receiver knows the copy by its message id,
// and acknowledges it without handing it on again; an acknowledgement of
// the first attempt that comes later settles the row all the same. A row
// whose send is still being reported is moved once the report is made, as
// an answer's row is.
common::Task<void> resend_unanswered(std::shared_ptr<const DispatchContext> context, std::string peer,
                                     std::array<std::uint8_t, 32> body_sha256, TransportError why);

// An attestation or a refusal without `in_reply_to`, read from its body
// (`record`, signed by `arrival`'s signer for itself): the acknowledgement
// end when it answers a text, ending its sender's wait (or counted late when
// the wait gave up); none when it answers nothing this node waits for and
// so goes on as any envelope of its type. A refusal of dispatch's
// (dispatch_refused) always ends there: it answers a text, whether or not
// anything waits for it, and moves the row of a durable one that awaits its
// acknowledgement (above).
common::Task<std::optional<DispatchOutcome>> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                                            const model::DeliveryAttestation& record);
common::Task<std::optional<DispatchOutcome>> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                                            model::DeliveryRefusalAttestation record);

}  // namespace wendril::runtime::dispatch
