// A ContentMiss: it completes the fetch it answers, only when it comes from
// the peer that fetch asked, and such a miss is answered with a Withdraws
// of that content to its sender (an unasked miss would let any peer fill
// the queue). Its handler sees it either way.
#include "common/log.hpp"
#include "emissions.hpp"
#include "message_kinds.hpp"
#include "wendril/model/content.hpp"
#include "wendril/runtime/content_fetches.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

// The miss, when it answered a fetch of ours.
std::optional<model::ContentMiss> answered_miss(const DispatchContext& context, const model::WendrilEnvelope& env) {
  auto read = model::read_content_miss(env.body);
  if (!read) return std::nullopt;
  FetchedContent answer;
  answer.kind = FetchedContent::Kind::content_miss;
  answer.miss_reason = std::string(model::debug_name(read->reason));
  if (!context.fetches.complete(read->sha256, env.signing_key_id, std::move(answer))) return std::nullopt;
  return std::move(*read);
}

common::Task<Ending> content_miss_arrived(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  const std::optional<model::ContentMiss> miss = answered_miss(context, env);
  if (!miss) co_return std::nullopt;
  model::Withdraws withdraws;
  withdraws.holder_key_id = env.signing_key_id;
  withdraws.sha256 = miss->sha256;
  withdraws.withdrawal_reason = model::WithdrawalReason::content_miss;
  withdraws.observed_at = arrival.arrival_time;
  auto done =
      co_await emit_queued(context, model::MessageType::Withdraws, model::to_value(withdraws), env.signing_key_id,
                           "withdraws");
  if (!done)
    VLOG_WARN(kTarget,
              {{"holder_key_id", env.signing_key_id},
               {"reason", model::debug_name(miss->reason)},
               {"error", done.error().message()}},
              "Withdraws emission failed");
  co_return std::nullopt;
}

}  // namespace

const KindEntry kContentMissKind{accept_once, content_miss_arrived, deliver_to_handler};

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
