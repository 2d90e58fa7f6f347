#include "wendril/runtime/inbound.hpp"

#include "acknowledgement.hpp"
#include "admission.hpp"
#include "answers.hpp"
#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "message_kinds.hpp"
#include "wendril/runtime/classification.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/probe_observer.hpp"
#include "wendril/runtime/reachability.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

using dispatch::Arrival;
using dispatch::End;

void open_dispatch_span(common::log::Span& span, const WendrilConfig& c, const std::string& transport_id,
                        std::size_t envelope_bytes) {
  span.open({{"max_content_body_bytes", c.max_content_body_bytes},
             {"cohort_enforcement", cohort_enforcement_log_name(c.cohort_enforcement)},
             {"trust_threshold", c.trust_threshold},
             {"trust_short_circuit_enabled", c.trust_short_circuit_enabled},
             {"trust_recursion_depth", c.trust_recursion_depth},
             {"agent_mode", agent_mode_log_name(c.agent_mode)},
             {"l1_cdn_edge_enabled", c.l1_cdn_edge_enabled},
             {"l1_cdn_edge_external_uri_base", common::debug_quoted_optional(c.l1_cdn_edge_external_uri_base)},
             {"transport_id", transport_id},
             {"envelope_bytes", envelope_bytes},
             {"signing_key_id", common::log::empty},
             {"message_type", common::log::empty},
             {"body_sha256_prefix", common::log::empty},
             {"verify_outcome", common::log::empty}});
}

// The probe observer sees senders the directory does not hold in force,
// classed by the classification's own signer lookup, whether or not their
// envelope then verifies (a directory that hands out no keys leaves the
// observer to look the signer up itself). A copy of an envelope seen before
// is not seen again.
bool observed(const DispatchContext& context, const Classification& judged) {
  return context.probe_observer && judged.signer != SignerAnswer::not_asked && !judged.seen_before;
}

common::Task<void> observe_sender(ProbePatternObserver& observer, const Classification& judged,
                                  const std::string& transport_id) {
  std::optional<SenderClass> known;
  if (judged.signer == SignerAnswer::refused)
    known = SenderClass::External;
  else if (judged.signer == SignerAnswer::keys)
    known = SenderClass::Known;
  co_await observer.consider(judged.envelope->signing_key_id, transport_id, judged.envelope->message_type, known);
}

// An accepted envelope: recorded in the span, counted, and offered to the
// verified feed before its sender's admission may drop it.
void accepted(const DispatchContext& context, const Arrival& arrival, common::log::Span& span) {
  const model::WendrilEnvelope& env = arrival.envelope;
  const std::string_view type_name = model::wire_name(env.message_type);
  if (span.is_open()) {
    span.record("signing_key_id", env.signing_key_id);
    span.record("message_type", type_name);
    span.record("body_sha256_prefix", common::hex_encode(std::span<const std::uint8_t>(arrival.body_hash.data(), 8)));
    span.record("verify_outcome", arrival.verification.debug_text());
  }
  VLOG_DEBUG(dispatch::kTarget, "envelope verified");
  context.metrics.record_envelope_received(type_name);
  context.verified_feed.send(VerifiedFeedItem{env.message_type, env.signing_key_id, env.destination_key_id,
                                              arrival.body_hash, arrival.transport_id, arrival.arrival_time});
}

Arrival arrival_of(Classification judged, std::string transport_id, const common::UtcTime& arrival_time,
                   std::span<const std::uint8_t> bytes, std::shared_ptr<AnswerRoute> answer_route,
                   bool acknowledgement_unwanted) {
  return Arrival{std::move(*judged.envelope),
                 judged.body_hash,
                 std::move(*judged.verified),
                 std::move(judged.durable),
                 judged.seen_before,
                 std::move(transport_id),
                 arrival_time,
                 bytes,
                 nullptr,
                 std::move(answer_route),
                 acknowledgement_unwanted};
}

// A text that answers nothing, received over a transport that gave a way
// back: its verdict is answered that way (dispatch_steps.hpp).
void answer_verdict_of(const DispatchContext& context, const dispatch::VerdictGuard& guard,
                       const Classification& judged, const std::string& transport_id,
                       const common::UtcTime& arrival_time, const std::shared_ptr<AnswerRoute>& answer_route,
                       bool answer_awaited) {
  if (!answer_route || !judged.envelope) return;
  const model::WendrilEnvelope& env = *judged.envelope;
  if (env.message_type != model::MessageType::InlineText || env.in_reply_to) return;
  dispatch::VerdictAnswer answer;
  answer.back = answer_route;
  answer.signer_key_id = env.signing_key_id;
  // Refused before the body was hashed, the hash is made here.
  answer.body_hash = judged.durable ? judged.body_hash : model::body_sha256(env);
  answer.transport_id = transport_id;
  answer.at = arrival_time;
  answer.attest_taken = dispatch::attested_when_taken(judged.durable, answer_route, answer_awaited);
  answer.verified = judged.verified.has_value();
  guard.answer_with(context, std::move(answer));
}

// An envelope that answers a text: it names the text in in_reply_to, or it
// is a delivery or refusal attestation (which name it in their body).
bool is_answer(const model::WendrilEnvelope& env) {
  return env.in_reply_to || env.message_type == model::MessageType::DeliveryAttestation ||
         env.message_type == model::MessageType::DeliveryRefusalAttestation;
}

common::Task<DispatchOutcome> dispatch_guarded(const DispatchContext& context, const dispatch::VerdictGuard& guard,
                                               std::string transport_id, std::vector<std::uint8_t> bytes,
                                               common::UtcTime arrival_time, std::shared_ptr<ArrivalTurn> turn,
                                               std::shared_ptr<AnswerRoute> answer_route,
                                               std::optional<std::string> acknowledgement_declined_by,
                                               bool answer_awaited) {
  common::log::Span span(common::log::Level::Info, dispatch::kTarget, dispatch::kSpan);
  if (span.is_enabled()) open_dispatch_span(span, context.config, transport_id, bytes.size());
  // Every envelope's bytes count, before any check.
  context.metrics.add_transport_bytes_in(transport_id, bytes.size());
  Classification judged = co_await classify_envelope(bytes, arrival_time, context.verifier);
  answer_verdict_of(context, guard, judged, transport_id, arrival_time, answer_route, answer_awaited);
  // Only a text reaches the subscribers: the sender's later envelopes need
  // not wait for anything else of this one.
  if (turn && !judged.durable) turn->pass();
  if (observed(context, judged)) co_await observe_sender(*context.probe_observer, judged, transport_id);
  if (judged.copy)
    co_return dispatch::refuse_copy(context, guard, transport_id, *judged.seen_before,
                                    judged.envelope && is_answer(*judged.envelope));
  // An answer to a text of ours that did not verify: the text's sender is
  // told where it looks, not only this node's dispatch log.
  if (judged.refusal && judged.envelope && judged.envelope->in_reply_to)
    co_return co_await dispatch::refuse_unverified_answer(context, guard, transport_id, std::move(*judged.refusal),
                                                          *judged.envelope);
  if (judged.refusal)
    co_return dispatch::refuse(context, guard, transport_id, std::move(*judged.refusal),
                               judged.durable ? &*judged.durable : nullptr);
  // Heeded from the envelope's own signer, as its transport proved it; or
  // from whoever sent it over a way back, whose answers all go that way:
  // the attestation that dispatch took the text is then its one answer, as
  // the sender asked, whether or not the link said who opened it.
  const bool acknowledgement_unwanted =
      (acknowledgement_declined_by && *acknowledgement_declined_by == judged.envelope->signing_key_id) ||
      (answer_awaited && answer_route != nullptr);
  Arrival arrival = arrival_of(std::move(judged), std::move(transport_id), arrival_time, bytes,
                               std::move(answer_route), acknowledgement_unwanted);
  const dispatch::KindEntry& kind = dispatch::kind_of(arrival.envelope.message_type);
  dispatch::Ending stopped = co_await kind.accept(context, arrival, guard);
  if (stopped) co_return std::move(*stopped);
  accepted(context, arrival, span);
  stopped = co_await dispatch::admit_sender(context, arrival);
  if (!stopped && kind.arrived) stopped = co_await kind.arrived(context, arrival);
  // Its sender hears where dispatch ended: refused by its admission or its
  // kind's gate (counted and logged as every refusal of dispatch's is), else
  // taken, and only now.
  if (stopped && stopped->refusal) {
    dispatch::report_refusal(context, arrival.transport_id, *stopped->refusal);
    guard.refused(*stopped->refusal);
  } else {
    guard.taken();
  }
  if (stopped) co_return std::move(*stopped);
  if (arrival.envelope.in_reply_to) co_return co_await dispatch::settle_answer(context, arrival);
  const dispatch::Delivered delivered = co_await kind.deliver(context, arrival, turn.get());
  DispatchOutcome outcome = dispatch::ended(delivered.end);
  outcome.refusal = delivered.refusal;
  if (delivered.acknowledge) {
    const model::WendrilEnvelope& env = arrival.envelope;
    outcome.acknowledged = co_await dispatch::acknowledge(context, env.signing_key_id, arrival.body_hash,
                                                          arrival.transport_id, arrival_time, arrival.answer_route);
    if (outcome.acknowledged) guard.acknowledged();
  }
  co_return outcome;
}

}  // namespace

common::Task<DispatchOutcome> dispatch_inbound(const DispatchContext& context, std::string transport_id,
                                               std::vector<std::uint8_t> bytes, common::UtcTime arrival_time,
                                               std::shared_ptr<DispatchVerdict> verdict,
                                               std::shared_ptr<ArrivalTurn> turn,
                                               std::shared_ptr<AnswerRoute> answer_route,
                                               std::optional<std::string> acknowledgement_declined_by,
                                               bool answer_awaited) {
  const dispatch::VerdictGuard guard(std::move(verdict), &context.verifier);
  DispatchOutcome outcome = co_await dispatch_guarded(context, guard, std::move(transport_id), std::move(bytes),
                                                      arrival_time, std::move(turn), std::move(answer_route),
                                                      std::move(acknowledgement_declined_by), answer_awaited);
  co_await guard.send_held();
  co_return outcome;
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
