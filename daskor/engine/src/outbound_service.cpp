#include "daskor/engine/outbound_service.hpp"

#include <utility>

#include "backend_services.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/outbound/handled_messages.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "daskor/store/store.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

struct OutboundService::Parts {
  store::OutboundQueue queue;
  store::HandledMessages ledger;
};

OutboundService::OutboundService(const std::shared_ptr<EngineCell>& cell) : OutboundService(cell->outbound()) {}

OutboundService outbound_service_of(const store::Store& backend) {
  return OutboundService(std::make_shared<const OutboundService::Parts>(
      OutboundService::Parts{backend.outbound(), backend.handled_messages()}));
}

OutboundTask<std::string> OutboundService::enqueue_outbound(OutboundEnqueue request) const {
  auto parts = parts_;
  co_return co_await parts->queue.enqueue_outbound(std::move(request));
}

OutboundTask<std::vector<OutboundRow>> OutboundService::claim_pending_outbound(std::int64_t batch_size,
                                                                               std::int64_t claim_duration_seconds,
                                                                               std::string claimed_by) const {
  auto parts = parts_;
  co_return co_await parts->queue.claim_pending_outbound(batch_size, claim_duration_seconds, std::move(claimed_by));
}

OutboundTask<void> OutboundService::mark_transport_delivered(std::string queue_id, std::string transport) const {
  auto parts = parts_;
  co_return co_await parts->queue.mark_transport_delivered(std::move(queue_id), std::move(transport));
}

OutboundTask<TransportFailureOutcome> OutboundService::mark_transport_failed(std::string queue_id,
                                                                             std::string error_class,
                                                                             std::string error_detail,
                                                                             std::string transport,
                                                                             common::UtcTime next_attempt_after) const {
  auto parts = parts_;
  co_return co_await parts->queue.mark_transport_failed(
      std::move(queue_id), std::move(error_class), std::move(error_detail), std::move(transport), next_attempt_after);
}

OutboundTask<void> OutboundService::mark_replay_resolved(std::string queue_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.mark_replay_resolved(std::move(queue_id));
}

OutboundTask<std::optional<OutboundRow>> OutboundService::match_ack_to_outbound(
    std::vector<std::uint8_t> in_reply_to_sha256, std::optional<std::string> destination_key_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.match_ack_to_outbound(std::move(in_reply_to_sha256), std::move(destination_key_id));
}

OutboundTask<void> OutboundService::mark_ack_received(std::string queue_id,
                                                      std::vector<std::uint8_t> ack_envelope_bytes) const {
  auto parts = parts_;
  co_return co_await parts->queue.mark_ack_received(std::move(queue_id), std::move(ack_envelope_bytes));
}

OutboundTask<std::uint64_t> OutboundService::sweep_ack_timeouts(std::int64_t retry_after_seconds) const {
  auto parts = parts_;
  co_return co_await parts->queue.sweep_ack_timeouts(retry_after_seconds);
}

OutboundTask<std::uint64_t> OutboundService::sweep_ttl_expired() const {
  auto parts = parts_;
  co_return co_await parts->queue.sweep_ttl_expired();
}

OutboundTask<std::uint64_t> OutboundService::sweep_expired_claims() const {
  auto parts = parts_;
  co_return co_await parts->queue.sweep_expired_claims();
}

OutboundTask<std::optional<OutboundRow>> OutboundService::outbound_status(std::string queue_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.outbound_status(std::move(queue_id));
}

OutboundTask<std::vector<OutboundRow>> OutboundService::list_outbound(OutboundFilter filter, std::int64_t limit) const {
  auto parts = parts_;
  co_return co_await parts->queue.list_outbound(std::move(filter), limit);
}

OutboundTask<void> OutboundService::cancel_outbound(std::string queue_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.cancel_outbound(std::move(queue_id));
}

OutboundTask<void> OutboundService::replay_abandoned(std::string queue_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.replay_abandoned(std::move(queue_id));
}

OutboundTask<std::optional<HandledMessage>> OutboundService::find_handled(std::string sender_key_id,
                                                                          std::string message_id) const {
  auto parts = parts_;
  co_return co_await parts->ledger.find_handled(std::move(sender_key_id), std::move(message_id));
}

OutboundTask<void> OutboundService::record_handled(HandledMessage message, std::int64_t max_rows) const {
  auto parts = parts_;
  co_return co_await parts->ledger.record_handled(std::move(message), max_rows);
}

OutboundTask<std::int64_t> OutboundService::handled_count() const {
  auto parts = parts_;
  co_return co_await parts->ledger.handled_count();
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
