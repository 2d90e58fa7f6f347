#include "answers.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include "acknowledgement.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/outbound_service.hpp"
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

}  // namespace

common::Task<DispatchOutcome> settle_answer(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  // An ephemeral text's sender waiting for it takes it; no queue row waits
  // for that body (a durable text's names its message id).
  if (env.message_type == model::MessageType::DeliveryAttestation &&
      context.attestations.attest(env.signing_key_id, *env.in_reply_to))
    co_return ended(End::acknowledgement);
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
