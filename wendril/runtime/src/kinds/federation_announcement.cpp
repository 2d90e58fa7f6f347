// A FederationAnnouncement: an accord carrier passes the multi-signature
// gate only with the signatures of enough distinct accord holders the
// directory holds in force; one refused is logged, told as a path event,
// answered with a DeliveryRefusalAttestation and goes no further. A
// directory that cannot list its holders judges nothing: the carrier is
// refused for now (verify_unavailable) and nothing is signed. A body
// that claims the carrier priority but does not read strictly is refused as
// unsigned: a gate that let it through would hand an unchecked carrier to
// the handler. Every announcement that passes is attested to its sender.
#include <vector>

#include "common/log.hpp"
#include "emissions.hpp"
#include "message_kinds.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/runtime/events.hpp"
#include "wendril/runtime/inbound_verifier.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

// The gate's answer: none to pass, else why not; or, when the holders
// could not be listed, the directory's failure.
struct AccordJudgement {
  std::optional<model::RefusalReason> refused;
  std::optional<model::VerifyError> unreadable;
};

common::Task<AccordJudgement> judge_accord(const DispatchContext& context, const model::WendrilEnvelope& env) {
  auto announcement = model::read_federation_announcement(env.body);
  if (!announcement) {
    if (!body_names(env.body, "priority", model::wire_name(model::FederationPriority::accord_carrier))) {
      VLOG_DEBUG(kTarget, {{"error", announcement.error().message()}},
                 "FederationAnnouncement body parse failed at AccordCarrier gate; downstream paths handle");
      co_return AccordJudgement{};
    }
    co_return AccordJudgement{model::RefusalReason{model::RefusalReason::Kind::insufficient_accord_signatures, 0,
                                                   model::kRequiredAccordSignatures},
                              std::nullopt};
  }
  if (!model::needs_accord_gate(*announcement)) co_return AccordJudgement{};
  auto listed = co_await context.verifier.directory()->list_accord_holders();
  if (!listed) co_return AccordJudgement{std::nullopt, std::move(listed.error())};
  std::vector<model::AccordHolder> holders;
  for (const auto& h : *listed) holders.push_back(model::AccordHolder{h.key_id, h.ed25519_public_key});
  co_return AccordJudgement{model::accord_gate(*announcement, holders), std::nullopt};
}

void report_accord_refusal(const DispatchContext& context, const Arrival& arrival,
                           const model::RefusalReason& reason) {
  VLOG_DEBUG(kTarget,
            {{"announcement_id", model::announcement_id_of(arrival.body_hash)},
             {"reason", model::refusal_reason_debug(reason)}},
            "AccordCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate");
  NetworkEvent event;
  event.at = arrival.arrival_time;
  event.kind = NetworkEventKind::PathLost;
  event.severity = EventSeverity::warning;
  event.message = "AccordCarrier refused at wire-layer gate";
  event.peer_key_id = arrival.envelope.signing_key_id;
  event.transport_id = arrival.transport_id;
  event.destination_hash = std::vector<std::uint8_t>(arrival.body_hash.begin(), arrival.body_hash.end());
  event.hops = 0;
  context.events.publish_path(std::move(event));
}

common::Task<Ending> announcement_arrived(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  AccordJudgement judged = co_await judge_accord(context, env);
  if (judged.unreadable)
    co_return DispatchOutcome{End::refused, dispatch_refusal::Verify{std::move(*judged.unreadable)}, false};
  if (const auto& reason = judged.refused) {
    report_accord_refusal(context, arrival, *reason);
    co_await emit_refusal(context, env, arrival.transport_id, *reason, arrival.arrival_time);
    co_return DispatchOutcome{End::accord_refused,
                              dispatch_refusal::AccordRefused{model::refusal_reason_debug(*reason)}, false};
  }
  co_await emit_attestation(context, env, arrival.transport_id, arrival.arrival_time);
  co_return std::nullopt;
}

}  // namespace

const KindEntry kFederationAnnouncementKind{accept_once, announcement_arrived, deliver_to_handler};

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
