// A StewardDirective is attested to its sender through the durable queue (a
// DeliveryAttestation), whatever its handler then does with it.
#include "emissions.hpp"
#include "message_kinds.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

common::Task<Ending> directive_arrived(const DispatchContext& context, const Arrival& arrival) {
  co_await emit_attestation(context, arrival.envelope, arrival.transport_id, arrival.arrival_time);
  co_return std::nullopt;
}

}  // namespace

const KindEntry kStewardDirectiveKind{accept_once, directive_arrived, deliver_to_handler};

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
