// A FederationAnnouncement: an accord carrier passes the multi-signature
// gate only with the signatures of enough distinct accord holders the
// directory holds in force; one refused is logged, told as a path event,
// answered with a DeliveryRefusalAttestation and goes no further. A body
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

// The gate's refusal; none to pass.
common::Task<std::optional<model::RefusalReason>> accord_refusal(const DispatchContext& context,
                                                                 const model::WendrilEnvelope& env) {
  using R = std::optional<model::RefusalReason>;
  auto announcement = model::read_federation_announcement(env.body);
  if (!announcement) {
    if (!body_names(env.body, "priority", model::wire_name(model::FederationPriority::accord_carrier))) {
      VLOG_DEBUG(kTarget, {{"error", announcement.error().message()}},
                 "FederationAnnouncement body parse failed at AccordCarrier gate; downstream paths handle");
      co_return R{};
    }
    co_return R(model::RefusalReason{model::RefusalReason::Kind::insufficient_accord_signatures, 0,
                                     model::kRequiredAccordSignatures});
  }
  if (!model::needs_accord_gate(*announcement)) co_return R{};
  auto listed = co_await context.verifier.directory()->list_accord_holders();
  std::optional<std::vector<model::AccordHolder>> holders;
  if (!listed) {
    VLOG_WARN(kTarget, {{"error", listed.error().message()}},
              "list_accord_holders failed; treating as NoAccordHoldersConfigured");
  } else {
    holders.emplace();
    for (const auto& h : *listed) holders->push_back(model::AccordHolder{h.key_id, h.ed25519_public_key});
  }
  co_return model::accord_gate(*announcement, holders);
}

void report_accord_refusal(const DispatchContext& context, const Arrival& arrival,
                           const model::RefusalReason& reason) {
  VLOG_WARN(kTarget,
            {{"announcement_id", model::announcement_id_of(arrival.body_hash)},
             {"reason", model::refusal_reason_debug(reason)}},
            "AccordCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate (Wendril#19)");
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
  const std::optional<model::RefusalReason> reason = co_await accord_refusal(context, env);
  if (reason) {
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
