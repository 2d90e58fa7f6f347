#include "acknowledgement.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dispatch_steps.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/reachability.hpp"
#include "wendril/runtime/transport.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

// The acknowledgements on their way on tasks of their own (kMaxAcknowledgementSends at most).
std::atomic<std::size_t> acknowledgement_sends{0};

// True when the peer took the acknowledgement.
common::Task<bool> send_acknowledgement(const DispatchContext& context, const std::string& signer_key_id,
                                        std::string bytes, const model::Digest32& ack_hash) {
  auto sent = co_await send_signed_bytes(context.direct_send, signer_key_id, model::MessageType::DeliveryAttestation,
                                         std::move(bytes), ack_hash);
  if (!sent) {
    VLOG_WARN(kTarget, {{"peer_key_id", signer_key_id}, {"error", sent.error().message()}},
              "acknowledgement send failed");
    co_return false;
  }
  co_return true;
}

common::Task<void> send_acknowledgement_later(std::shared_ptr<const DispatchContext> context,
                                              std::string signer_key_id, std::string bytes, model::Digest32 ack_hash,
                                              [[maybe_unused]] std::shared_ptr<BackgroundPlace> place) {
  (void)co_await send_acknowledgement(*context, signer_key_id, std::move(bytes), ack_hash);
}

// Whether the acknowledgement has somewhere to go: a transport without the
// peer's address (the HTTPS transport given no URL for it) cannot send it,
// and its sender's durable row would retry a text handled already, answered
// again each time and never settled. Counted for the peer each time, told
// once per peer (the metric family's bound holds the peers told).
bool addressed(const DispatchContext& context, const std::string& signer_key_id) {
  const auto& transports = context.direct_send.transports;
  if (transports.empty() || transports.front()->has_address_for(signer_key_id)) return true;
  if (context.metrics.record_unaddressed_acknowledgement(signer_key_id))
    VLOG_WARN(kTarget,
              {{"event", "wendril.acknowledgement.no_address"},
               {"peer_key_id", signer_key_id},
               {"transport_id", transports.front()->id()},
               {"setting", "canonical_bootstrap_peers"}},
              "acknowledgements to this peer cannot be sent: no URL for it; give it an entry with an https:// "
              "transport_hint in canonical_bootstrap_peers (logged once per peer; counted in "
              "unaddressed_acknowledgements_total)");
  return false;
}

}  // namespace

std::shared_ptr<BackgroundPlace> BackgroundPlace::take(std::atomic<std::size_t>& taken, std::size_t limit) {
  if (taken.fetch_add(1) < limit) return std::shared_ptr<BackgroundPlace>(new BackgroundPlace(taken));
  taken.fetch_sub(1);
  return nullptr;
}

common::Task<bool> acknowledge(const DispatchContext& context, const std::string& signer_key_id,
                               const model::Digest32& body_hash, const std::string& transport_id,
                               const common::UtcTime& at) {
  if (!addressed(context, signer_key_id)) co_return false;
  const model::EnvelopeSigner& signer = context.signer;
  auto record = model::attest_delivery(signer, body_hash, model::medium_of_transport(transport_id), at);
  if (!record) {
    VLOG_WARN(kTarget, {{"error", record.error().message()}}, "acknowledgement not sent");
    co_return false;
  }
  auto ack = model::build_envelope(model::MessageType::DeliveryAttestation, signer.key_id(), signer_key_id,
                                   model::to_value(*record), body_hash);
  if (!ack) {
    VLOG_WARN(kTarget, {{"error", ack.error().message()}}, "acknowledgement not sent");
    co_return false;
  }
  if (auto signed_ok = model::sign_envelope(signer, *ack); !signed_ok) {
    VLOG_WARN(kTarget, {{"error", signed_ok.error().message()}}, "acknowledgement not sent");
    co_return false;
  }
  const model::Digest32 ack_hash = model::body_sha256(*ack);
  std::string bytes = model::write_envelope(*ack);
  if (auto place = BackgroundPlace::take(acknowledgement_sends, kMaxAcknowledgementSends)) {
    if (context.runtime.spawn(
            send_acknowledgement_later(context.hold(), signer_key_id, std::move(bytes), ack_hash, std::move(place)),
            common::SpawnOptions{"wendril.acknowledge"}))
      co_return true;
    // Refused only while the runtime stops: nothing goes out any more.
    VLOG_WARN(kTarget, {{"peer_key_id", signer_key_id}}, "acknowledgement not sent: the runtime is stopping");
    co_return false;
  }
  co_return co_await send_acknowledgement(context, signer_key_id, std::move(bytes), ack_hash);
}

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
