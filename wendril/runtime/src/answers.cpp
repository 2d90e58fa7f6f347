#include "answers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acknowledgement.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/runtime/attestation_waits.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/outbound.hpp"
#include "wendril/model/message_type.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

std::atomic<std::size_t> deferred_answers{0};

void unmatched(const std::vector<std::uint8_t>& hash) {
  VLOG_DEBUG(kTarget, {{"in_reply_to", byte_list(hash)}}, "in_reply_to set but no matching outbound row; dropping");
}

// What an answer does to the queue row that waits for it: acknowledges it,
// or moves it as the receiver's refusal says (`apply` answers the queue_id
// of the row it settled, none when no row waited), and what follows once it
// did (`settled`, when given).
using RowChange =
    std::function<daskor::outbound::OutboundTask<std::optional<std::string>>(const daskor::engine::OutboundService&)>;
struct RowAnswer {
  std::string_view operation;  // named when it fails
  RowChange apply;
  std::function<void()> settled;
  // When no row waits for it once its send was reported: the change of a
  // row in any live state (an acknowledgement settles a row whatever state
  // its attempts left it in); none to drop the answer.
  RowChange apply_live = {};
  // Told at DEBUG when no row waited: an answer that settles nothing.
  bool unmatched_told = true;
};

void settled_by(const RowAnswer& answer) {
  if (answer.settled) answer.settled();
}

// The answer to a row that waited for none: the row's live-state change,
// when it has one.
common::Task<void> settle_live(const DispatchContext& context, const std::vector<std::uint8_t>& hash,
                               const RowAnswer& answer) {
  if (!answer.apply_live) {
    if (answer.unmatched_told) unmatched(hash);
    co_return;
  }
  auto row = co_await answer.apply_live(context.queue);
  if (!row)
    VLOG_ERROR(kTarget, {{"error", row.error().message()}}, "{} failed", answer.operation);
  else if (!*row)
    unmatched(hash);
  else
    settled_by(answer);
}

// Matches an answer that came while its row's send was still being
// reported: once the dispatcher has reported it, the row waits (or never
// will), and one more match settles it.
common::Task<void> match_after_send(std::shared_ptr<const DispatchContext> context, std::vector<std::uint8_t> hash,
                                    RowAnswer answer, [[maybe_unused]] std::shared_ptr<BackgroundPlace> place) {
  // The send and its report are bounded by the dispatcher's lease.
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::seconds(context->config.dispatcher_claim_duration_seconds + 1);
  (void)co_await context->sends_in_flight.until_none(hash, limit);
  auto row = co_await answer.apply(context->queue);
  if (!row)
    VLOG_ERROR(kTarget, {{"error", row.error().message()}}, "{} failed", answer.operation);
  else if (!*row)
    co_await settle_live(*context, hash, answer);
  else
    settled_by(answer);
}

// Settles the row of body `hash` by `answer`; when none waits while a send
// of that body is still being reported, once the report is made (at most
// kMaxDeferredAnswers at once; past that, matched once).
common::Task<void> settle_row(const DispatchContext& context, std::vector<std::uint8_t> hash, RowAnswer answer) {
  // Asked before the match: a send still being reported when the match
  // found no waiting row may have been reported, and left the set, by the
  // time the match answers, and its answer would then be lost.
  const bool sent_but_unreported = context.sends_in_flight.contains(hash);
  auto row = co_await answer.apply(context.queue);
  if (!row) {
    VLOG_ERROR(kTarget, {{"error", row.error().message()}}, "{} failed", answer.operation);
    co_return;
  }
  if (*row) {
    settled_by(answer);
    co_return;
  }
  if (sent_but_unreported || context.sends_in_flight.contains(hash)) {
    if (auto waiting = BackgroundPlace::take(deferred_answers, kMaxDeferredAnswers))
      if (context.runtime.spawn(match_after_send(context.hold(), hash, std::move(answer), std::move(waiting))))
        co_return;
  }
  co_await settle_live(context, hash, answer);
}

// Tells every transport that `peer` answered the text `text`: a send of it
// still waiting for its transport's own proof of arrival need not wait.
common::Task<void> answer_heard(const DispatchContext& context, const std::string& peer, const model::Digest32& text) {
  std::array<std::uint8_t, 32> hash{};
  std::copy(text.begin(), text.end(), hash.begin());
  for (const auto& transport : context.direct_send.transports) co_await transport->answer_heard(peer, hash);
}

// What a DeliveryRefusalAttestation of dispatch's says, as its sender keeps
// it (refusal_heard: a reason of the refusal table or the one code of any
// other, the texts bounded and escaped).
Refusal refusal_in(const model::RefusalReason& reason) { return refusal_heard(reason.reason, reason.detail); }

// The same of an envelope's body; none for one that does not read or names
// another kind of refusal.
std::optional<Refusal> refusal_of(const model::WendrilEnvelope& env) {
  auto refused = model::read_delivery_refusal_attestation(env.body);
  if (!refused || refused->refusal_reason.kind != model::RefusalReason::Kind::dispatch_refused) {
    VLOG_DEBUG(kTarget, {{"peer_key_id", env.signing_key_id}}, "refusal answer that names no dispatch reason dropped");
    return std::nullopt;
  }
  return refusal_in(refused->refusal_reason);
}

// An answer that came after its text's sender stopped waiting: counted, and
// told, since the caller heard "may or may not have arrived" of a text the
// peer did answer.
void late_answer(const DispatchContext& context, const model::WendrilEnvelope& env, const model::Digest32& text) {
  context.metrics.record_late_attestation();
  VLOG_INFO(kTarget,
            {{"peer_key_id", env.signing_key_id},
             {"message_type", model::wire_name(env.message_type)},
             {"text_sha256", byte_list(text)}},
            "answer to an ephemeral text came after its send gave up (counted in late_attestations_total)");
}

// The text a record of `env`'s signer names, for itself; none when it names
// another peer or no readable hash.
std::optional<model::Digest32> text_named(const model::WendrilEnvelope& env, const std::string& peer_key_id,
                                          const std::string& hash_base64) {
  if (peer_key_id != env.signing_key_id) return std::nullopt;
  return model::attested_hash(hash_base64);
}

// The receiver's refusal of `text`, a text of this node's: it ends the
// wait of the ephemeral text's sender (or counts as late when that sender
// gave up); else it names a durable text whose row awaits its
// acknowledgement, and moves that row at once as the same refusal over
// HTTPS moves it (refusal_move), not after the acknowledgement's wait.
common::Task<void> answer_refusal(const DispatchContext& context, const Arrival& arrival, const model::Digest32& text,
                                  Refusal refusal) {
  const model::WendrilEnvelope& env = arrival.envelope;
  switch (context.attestations.refuse(env.signing_key_id, text, refusal)) {
    case AttestationWaits::Match::ended: co_return;
    case AttestationWaits::Match::late: late_answer(context, env, text); co_return;
    case AttestationWaits::Match::none: break;
  }
  const daskor::outbound::RefusalMove how = refusal_move(refusal);
  // Counted as the failure of the attempt it answers, as over HTTPS (where
  // "had it already" counts as none).
  std::function<void()> counted;
  if (how != daskor::outbound::RefusalMove::resolve)
    counted = [&metrics = context.metrics, transport = arrival.transport_id, reason = refusal.code] {
      metrics.record_send_failure(transport, reason);
    };
  daskor::outbound::AwaitingRefusal move{
      how, std::move(refusal.code), std::move(refusal.detail),
      retry_backoff(context.config.dispatcher_backoff_base, context.config.dispatcher_backoff_max)};
  RowAnswer refuses{
      "refuse_awaiting",
      [hash = std::vector<std::uint8_t>(text.begin(), text.end()), signer = env.signing_key_id, move = std::move(move)](
          const daskor::engine::OutboundService& queue) { return queue.refuse_awaiting(hash, signer, move); },
      std::move(counted)};
  // (Named before the wait: a temporary made inside a co_await's arguments
  // is not one GCC 12 destroys exactly once.)
  std::vector<std::uint8_t> hash(text.begin(), text.end());
  co_await settle_row(context, std::move(hash), std::move(refuses));
}

}  // namespace

common::Task<std::optional<DispatchOutcome>> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                                            const model::DeliveryAttestation& record) {
  const model::WendrilEnvelope& env = arrival.envelope;
  const auto text = text_named(env, record.peer_key_id, record.announcement_canonical_hash_base64);
  if (!text) co_return std::nullopt;
  co_await answer_heard(context, env.signing_key_id, *text);
  const auto match = context.attestations.attest(env.signing_key_id, *text);
  if (match == AttestationWaits::Match::none) co_return std::nullopt;
  if (match == AttestationWaits::Match::late) late_answer(context, env, *text);
  co_return ended(End::acknowledgement);
}

common::Task<std::optional<DispatchOutcome>> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                                            model::DeliveryRefusalAttestation record) {
  if (record.refusal_reason.kind != model::RefusalReason::Kind::dispatch_refused) co_return std::nullopt;
  const model::WendrilEnvelope& env = arrival.envelope;
  if (const auto text = text_named(env, record.peer_key_id, record.announcement_canonical_hash_base64)) {
    co_await answer_heard(context, env.signing_key_id, *text);
    Refusal refusal = refusal_in(record.refusal_reason);
    co_await answer_refusal(context, arrival, *text, std::move(refusal));
  }
  co_return ended(End::acknowledgement);
}

common::Task<DispatchOutcome> settle_answer(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  co_await answer_heard(context, env.signing_key_id, *env.in_reply_to);
  // An ephemeral text's sender waiting for it takes it (a receiver of an
  // earlier release attests a text it took so); no queue row waits for that
  // body (a durable text's names its message id).
  if (env.message_type == model::MessageType::DeliveryAttestation) {
    const auto match = context.attestations.attest(env.signing_key_id, *env.in_reply_to);
    if (match != AttestationWaits::Match::none) {
      if (match == AttestationWaits::Match::late) late_answer(context, env, *env.in_reply_to);
      co_return ended(End::acknowledgement);
    }
  }
  // A refusal (of a receiver of an earlier release: this one's carry no
  // in_reply_to) is never an acknowledgement: it answers the text it
  // refuses as one that names it in its body does.
  if (env.message_type == model::MessageType::DeliveryRefusalAttestation) {
    if (auto refusal = refusal_of(env))
      co_await answer_refusal(context, arrival, *env.in_reply_to, std::move(*refusal));
    co_return ended(End::acknowledgement);
  }
  std::vector<std::uint8_t> hash(env.in_reply_to->begin(), env.in_reply_to->end());
  auto raw = std::make_shared<const std::vector<std::uint8_t>>(arrival.bytes.begin(), arrival.bytes.end());
  RowAnswer acknowledges{
      "acknowledge_outbound",
      [hash, signer = env.signing_key_id, raw](const daskor::engine::OutboundService& queue) {
        return queue.acknowledge_outbound(hash, signer, *raw);
      },
      {},
      [hash, signer = env.signing_key_id, raw](const daskor::engine::OutboundService& queue) {
        return queue.acknowledge_live_outbound(hash, signer, *raw);
      }};
  co_await settle_row(context, std::move(hash), std::move(acknowledges));
  co_return ended(End::acknowledgement);
}

common::Task<void> resend_unanswered(std::shared_ptr<const DispatchContext> context, std::string peer,
                                     std::array<std::uint8_t, 32> body_sha256, TransportError why) {
  std::vector<std::uint8_t> hash(body_sha256.begin(), body_sha256.end());
  daskor::outbound::AwaitingRefusal closed{
      daskor::outbound::RefusalMove::retry, std::string(why.kind()), why.message(),
      retry_backoff(context->config.dispatcher_backoff_base, context->config.dispatcher_backoff_max)};
  RowAnswer moves{"refuse_awaiting (its way closed before its acknowledgement)",
                  [hash, peer, closed = std::move(closed)](const daskor::engine::OutboundService& queue) {
                    return queue.refuse_awaiting(hash, peer, closed);
                  }};
  // No row awaits: the text asked for no acknowledgement, or its row was
  // settled or moved meanwhile.
  moves.unmatched_told = false;
  co_await settle_row(*context, std::move(hash), std::move(moves));
}

common::Task<DispatchOutcome> refuse_unverified_answer(const DispatchContext& context, const VerdictGuard& guard,
                                                       const std::string& transport_id, DispatchRefusal refusal,
                                                       const model::WendrilEnvelope& envelope) {
  const std::string& peer = envelope.signing_key_id;
  const std::vector<std::uint8_t> hash(envelope.in_reply_to->begin(), envelope.in_reply_to->end());
  record_refusal(context, refusal);
  VLOG_WARN(kTarget,
            {{"event", "wendril.acknowledgement.unverified"},
             {"peer_key_id", peer},
             {"message_type", model::wire_name(envelope.message_type)},
             {"in_reply_to", byte_list(hash)},
             {"transport_id", transport_id},
             {"verify_error_class", refusal.reason()},
             {"error", refusal.message()}},
            "the answer of this peer to a text sent to it did not verify; the text is not settled by it and goes "
            "again with its back-off (a wrong key row for the peer is mended with put_public_key(..., replace=True))");
  // Its attempt is over as a refusal for now ends it: sent again with its
  // back-off, the row naming who answered and which check failed. An answer
  // faster than the report of its text's send moves the row once the report
  // is made, as an acknowledgement that verifies settles it then: else the
  // row would wait for an acknowledgement that already came.
  daskor::outbound::AwaitingRefusal unverified{
      daskor::outbound::RefusalMove::retry, std::string(daskor::outbound::kAckUnverified),
      fmt::format("{} answered, and its answer did not verify: {}: {}", peer, refusal.reason(), refusal.message()),
      retry_backoff(context.config.dispatcher_backoff_base, context.config.dispatcher_backoff_max)};
  RowAnswer moves{"refuse_awaiting (an answer that did not verify)",
                  [hash, peer, unverified = std::move(unverified)](const daskor::engine::OutboundService& queue) {
                    return queue.refuse_awaiting(hash, peer, unverified);
                  }};
  co_await settle_row(context, hash, std::move(moves));
  // Answered once the row says so, as every refusal is answered once counted.
  guard.refused(refusal);
  co_return DispatchOutcome{End::refused, std::move(refusal), false};
}

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
