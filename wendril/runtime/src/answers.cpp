#include "answers.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include "acknowledgement.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/runtime/attestation_waits.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/outbound.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

std::atomic<std::size_t> deferred_answers{0};

void unmatched(const std::vector<std::uint8_t>& hash) {
  VLOG_DEBUG(kTarget, {{"in_reply_to", byte_list(hash)}}, "in_reply_to set but no matching outbound row; dropping");
}

// Matches an answer that came while its row's send was still being
// reported: once the dispatcher has reported it, the row waits (or never
// will), and one more match settles it.
common::Task<void> match_after_send(std::shared_ptr<const DispatchContext> context, std::vector<std::uint8_t> hash,
                                    std::string signer, std::vector<std::uint8_t> raw,
                                    [[maybe_unused]] std::shared_ptr<BackgroundPlace> place) {
  // The send and its report are bounded by the dispatcher's lease.
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::seconds(context->config.dispatcher_claim_duration_seconds + 1);
  (void)co_await context->sends_in_flight.until_none(hash, limit);
  auto row = co_await context->queue.acknowledge_outbound(hash, signer, std::move(raw));
  if (!row)
    VLOG_ERROR(kTarget, {{"error", row.error().message()}}, "acknowledge_outbound failed");
  else if (!*row)
    unmatched(hash);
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

}  // namespace

std::optional<DispatchOutcome> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                              const model::DeliveryAttestation& record) {
  const model::WendrilEnvelope& env = arrival.envelope;
  const auto text = text_named(env, record.peer_key_id, record.announcement_canonical_hash_base64);
  if (!text) return std::nullopt;
  const auto match = context.attestations.attest(env.signing_key_id, *text);
  if (match == AttestationWaits::Match::none) return std::nullopt;
  if (match == AttestationWaits::Match::late) late_answer(context, env, *text);
  return ended(End::acknowledgement);
}

std::optional<DispatchOutcome> answer_by_body(const DispatchContext& context, const Arrival& arrival,
                                              model::DeliveryRefusalAttestation record) {
  if (record.refusal_reason.kind != model::RefusalReason::Kind::dispatch_refused) return std::nullopt;
  const model::WendrilEnvelope& env = arrival.envelope;
  if (const auto text = text_named(env, record.peer_key_id, record.announcement_canonical_hash_base64))
    if (context.attestations.refuse(env.signing_key_id, *text, refusal_in(record.refusal_reason)) ==
        AttestationWaits::Match::late)
      late_answer(context, env, *text);
  return ended(End::acknowledgement);
}

common::Task<DispatchOutcome> settle_answer(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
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
  // in_reply_to) ends the wait of the text it refuses; it settles no queue
  // row (a durable text's row is retried until its acknowledgement comes).
  if (env.message_type == model::MessageType::DeliveryRefusalAttestation) {
    if (auto refusal = refusal_of(env)) {
      if (context.attestations.refuse(env.signing_key_id, *env.in_reply_to, std::move(*refusal)) ==
          AttestationWaits::Match::late)
        late_answer(context, env, *env.in_reply_to);
    }
    co_return ended(End::acknowledgement);
  }
  const std::vector<std::uint8_t> hash(env.in_reply_to->begin(), env.in_reply_to->end());
  const std::vector<std::uint8_t> raw(arrival.bytes.begin(), arrival.bytes.end());
  // Asked before the match: a send still being reported when the match
  // found no waiting row may have been reported, and left the set, by the
  // time the match answers, and its answer would then be lost.
  const bool sent_but_unreported = context.sends_in_flight.contains(hash);
  auto row = co_await context.queue.acknowledge_outbound(hash, env.signing_key_id, raw);
  if (!row) {
    VLOG_ERROR(kTarget, {{"error", row.error().message()}}, "acknowledge_outbound failed");
  } else if (!*row) {
    bool deferred = false;
    if (sent_but_unreported || context.sends_in_flight.contains(hash)) {
      if (auto waiting = BackgroundPlace::take(deferred_answers, kMaxDeferredAnswers))
        deferred = context.runtime.spawn(match_after_send(context.hold(), hash, env.signing_key_id, raw, std::move(waiting)));
    }
    if (!deferred) unmatched(hash);
  }
  co_return ended(End::acknowledgement);
}

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
