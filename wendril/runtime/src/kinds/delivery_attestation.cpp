// A DeliveryAttestation signed by the peer it attests for confirms that
// peer's reach over the medium it names: recorded in the reachability
// tracker and told as a path event. One that answers an earlier send then
// settles that send's row (answers.hpp); one that carries no in_reply_to
// but names a text this node's sender waits for (the receiver's word that
// its dispatch took the text) ends that wait and goes no further.
#include "answers.hpp"
#include "common/log.hpp"
#include "message_kinds.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/runtime/events.hpp"
#include "wendril/runtime/reachability.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

std::string attested_medium_name(model::TransportMedium medium) {
  if (medium == model::TransportMedium::telvane) return "telvane";
  return medium == model::TransportMedium::other ? "other" : "http";
}

common::Task<Ending> attestation_arrived(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  auto att = model::read_delivery_attestation(env.body);
  if (!att || att->peer_key_id != env.signing_key_id) co_return std::nullopt;
  const std::string medium = attested_medium_name(att->transport_id);
  context.reachability.record_now(att->peer_key_id, medium, ReachabilityOutcome::success());
  NetworkEvent event;
  event.at = arrival.arrival_time;
  event.kind = NetworkEventKind::PathDiscovered;
  event.severity = EventSeverity::info;
  event.message = "delivery attestation confirms reach";
  event.peer_key_id = att->peer_key_id;
  event.transport_id = medium;
  event.destination_hash = std::vector<std::uint8_t>(arrival.body_hash.begin(), arrival.body_hash.end());
  event.hops = 0;
  context.events.publish_path(std::move(event));
  if (env.in_reply_to) co_return std::nullopt;
  co_return co_await answer_by_body(context, arrival, *att);
}

// A DeliveryRefusalAttestation that carries no in_reply_to and names
// dispatch's reason answers a text: it ends there, with the text's sender
// told or its durable row moved (answers.hpp). Any other goes to its
// handler.
common::Task<Ending> refusal_arrived(const DispatchContext& context, const Arrival& arrival) {
  const model::WendrilEnvelope& env = arrival.envelope;
  if (env.in_reply_to) co_return std::nullopt;
  auto refused = model::read_delivery_refusal_attestation(env.body);
  if (!refused) co_return std::nullopt;
  co_return co_await answer_by_body(context, arrival, std::move(*refused));
}

}  // namespace

const KindEntry kDeliveryAttestationKind{accept_once, attestation_arrived, deliver_to_handler};
const KindEntry kDeliveryRefusalAttestationKind{accept_once, refusal_arrived, deliver_to_handler};

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
