#include "message_kinds.hpp"

#include <array>
#include <utility>

#include "acknowledgement.hpp"
#include "common/log.hpp"
#include "wendril/runtime/inbound_verifier.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

using T = model::MessageType;

// Every kind whose dispatch differs from the plain one's.
constexpr std::array<std::pair<T, const KindEntry*>, 8> kKinds = {{
    {T::InlineText, &kInlineTextKind},
    {T::ContentBody, &kContentBodyKind},
    {T::ContentMiss, &kContentMissKind},
    {T::FederationAnnouncement, &kFederationAnnouncementKind},
    {T::DeliveryAttestation, &kDeliveryAttestationKind},
    {T::DeliveryRefusalAttestation, &kDeliveryRefusalAttestationKind},
    {T::StewardDirective, &kStewardDirectiveKind},
    {T::ContributionSubmit, &kContributionSubmitKind},
}};

}  // namespace

const KindEntry kPlainKind{accept_once, nullptr, deliver_to_handler};

const KindEntry& kind_of(model::MessageType type) {
  for (const auto& [kind, entry] : kKinds)
    if (kind == type) return *entry;
  return kPlainKind;
}

common::Task<Ending> accept_once(const DispatchContext& context, Arrival& arrival, const VerdictGuard& guard) {
  const model::WendrilEnvelope& env = arrival.envelope;
  if (arrival.seen_before) {
    // A genuine repeat of an acknowledged envelope (the classification
    // stops every other copy): its acknowledgement was lost on the way, so
    // it goes again, the way the copy came when it came by one; the
    // envelope itself goes no further.
    DispatchOutcome repeat = refuse_copy(context, guard, arrival.transport_id, *arrival.seen_before);
    repeat.acknowledged = co_await acknowledge(context, env.signing_key_id, arrival.body_hash, arrival.transport_id,
                                               arrival.arrival_time, arrival.answer_route);
    co_return repeat;
  }
  const auto pair = context.verifier.record(env.signing_key_id, env.nonce, arrival.arrival_time, env.sent_at);
  if (pair == ReplayWindow::Answer::replay) {
    // A twin verified meanwhile: this copy hears the twin's verdict, or, while
    // the twin is still judged, is answered for now.
    const auto twin = context.verifier.verdict(env.signing_key_id, env.nonce, arrival.arrival_time);
    co_return refuse_copy(context, guard, arrival.transport_id, twin.value_or(PairVerdict::judging()));
  }
  if (auto refusal = refused_pair(context, pair, env.sent_at))
    co_return refuse(context, guard, arrival.transport_id, std::move(*refusal));
  guard.remembered(env.signing_key_id, env.nonce);
  co_return std::nullopt;
}

common::Task<Delivered> deliver_to_handler(const DispatchContext& context, Arrival& arrival, ArrivalTurn*) {
  const model::WendrilEnvelope& env = arrival.envelope;
  const std::string_view type_name = model::wire_name(env.message_type);
  auto handler = context.handlers.handler_for(env.message_type);
  if (!handler) {
    if (env.message_type != T::InlineText)
      VLOG_WARN(kTarget, {{"message_type", type_name}}, "no handler registered; dropping");
    co_return Delivered{End::no_handler};
  }
  InboundContext from = arrival.handler_context();
  auto handled = co_await context.call_handler(*handler, env, std::move(from));
  if (handled) co_return Delivered{End::delivered, true};
  VLOG_ERROR(kTarget, {{"message_type", type_name}, {"error", handled.error().message()}}, "handler error");
  co_return Delivered{End::handler_failed};
}

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
