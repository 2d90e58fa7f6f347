/*
 * Exposes the outbound queue of an engine cell, with nearly every operation forwarded to the
 * cell's OutboundService and its result returned unchanged. Rows are addressed by queue_id in the
 * calls that report a delivery, a failure or an acknowledgement. Arguments are not checked here.
 * Only the undelivered count has logic of its own, and it is built from several list calls.
 */
#include "daskor/engine/ops/outbound.hpp"

#include <utility>

#include "daskor/engine/outbound_service.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<OutboundResult<std::string>> enqueue_outbound(std::shared_ptr<EngineCell> cell, OutboundEnqueue request) {
  co_return co_await cell->outbound().enqueue_outbound(std::move(request));
}

common::Task<OutboundResult<std::vector<OutboundRow>>> claim_pending_outbound(std::shared_ptr<EngineCell> cell,
                                                                              std::int64_t batch_size,
                                                                              std::int64_t claim_duration_seconds,
                                                                              std::string claimed_by) {
  co_return co_await cell->outbound()
      .claim_pending_outbound(batch_size, claim_duration_seconds, std::move(claimed_by));
}

common::Task<OutboundResult<void>> mark_transport_delivered(std::shared_ptr<EngineCell> cell, std::string queue_id,
                                                            std::string transport) {
  co_return co_await cell->outbound()
      .mark_transport_delivered(std::move(queue_id), std::move(transport));
}

common::Task<OutboundResult<TransportFailureOutcome>> mark_transport_failed(
    std::shared_ptr<EngineCell> cell, std::string queue_id, std::string error_class, std::string error_detail,
    std::string transport, common::UtcTime next_attempt_after) {
  // The transport comes after the two error texts, while mark_transport_delivered takes it
  // directly after the queue_id. Several neighbouring arguments are strings, so a swapped pair
  // would still compile. The time of the next attempt is chosen by the caller.
  co_return co_await cell->outbound()
      .mark_transport_failed(std::move(queue_id), std::move(error_class), std::move(error_detail), std::move(transport),
                             next_attempt_after);
}

common::Task<OutboundResult<void>> mark_replay_resolved(std::shared_ptr<EngineCell> cell, std::string queue_id) {
  co_return co_await cell->outbound().mark_replay_resolved(std::move(queue_id));
}

common::Task<OutboundResult<std::optional<OutboundRow>>> match_ack_to_outbound(
    std::shared_ptr<EngineCell> cell, std::vector<std::uint8_t> in_reply_to_sha256,
    std::optional<std::string> destination_key_id) {
  // An empty optional is a successful answer without a matching row. Recording the acknowledgement
  // is a separate call, mark_ack_received, which needs a queue_id; the length of the hash is not
  // checked here.
  co_return co_await cell->outbound()
      .match_ack_to_outbound(std::move(in_reply_to_sha256), std::move(destination_key_id));
}

common::Task<OutboundResult<void>> mark_ack_received(std::shared_ptr<EngineCell> cell, std::string queue_id,
                                                     std::vector<std::uint8_t> ack_envelope_bytes) {
  co_return co_await cell->outbound()
      .mark_ack_received(std::move(queue_id), std::move(ack_envelope_bytes));
}

common::Task<OutboundResult<std::uint64_t>> sweep_ack_timeouts(std::shared_ptr<EngineCell> cell) {
  // None of the three sweeps takes a time or a limit, so a caller cannot choose the moment against
  // which rows are judged.
  co_return co_await cell->outbound().sweep_ack_timeouts();
}

common::Task<OutboundResult<std::uint64_t>> sweep_ttl_expired(std::shared_ptr<EngineCell> cell) {
  co_return co_await cell->outbound().sweep_ttl_expired();
}

common::Task<OutboundResult<std::uint64_t>> sweep_expired_claims(std::shared_ptr<EngineCell> cell) {
  co_return co_await cell->outbound().sweep_expired_claims();
}

common::Task<OutboundResult<std::optional<OutboundRow>>> outbound_status(std::shared_ptr<EngineCell> cell,
                                                                         std::string queue_id) {
  co_return co_await cell->outbound().outbound_status(std::move(queue_id));
}

common::Task<OutboundResult<std::vector<OutboundRow>>> list_outbound(std::shared_ptr<EngineCell> cell,
                                                                     OutboundFilter filter, std::int64_t limit) {
  co_return co_await cell->outbound().list_outbound(std::move(filter), limit);
}

common::Task<OutboundResult<std::uint64_t>> count_undelivered_outbound(std::shared_ptr<EngineCell> cell,
                                                                       std::int64_t limit_per_status) {
  // A row counts as undelivered only in one of these three statuses. A new status that should be
  // counted has to be added here, since nothing else feeds the sum.
  constexpr daskor::outbound::OutboundStatus kUndelivered[] = {daskor::outbound::OutboundStatus::pending,
                                                               daskor::outbound::OutboundStatus::sending,
                                                               daskor::outbound::OutboundStatus::awaiting_ack};
  // The reference is used across several suspensions; the cell held in this frame keeps the
  // service's owner alive meanwhile.
  const OutboundService& service = cell->outbound();
  std::uint64_t n = 0;
  for (const auto status : kUndelivered) {
    // A fresh filter is needed on each pass because the previous one was moved into the list call.
    // Status is the only field set.
    OutboundFilter filter;
    filter.status = status;
    auto rows = co_await service.list_outbound(std::move(filter), limit_per_status);
    // One failed read ends the count with its error, and the partial sum is dropped.
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    // The limit applies to each status and not to the total. With a limit of 100 and 250 pending,
    // 40 sending and no awaiting_ack rows, the lists hold 100, 40 and 0 rows and the result is
    // 140, so a status that reaches the limit makes the result a lower bound.
    n += rows->size();
  }
  co_return n;
}

common::Task<OutboundResult<void>> cancel_outbound(std::shared_ptr<EngineCell> cell, std::string queue_id) {
  co_return co_await cell->outbound().cancel_outbound(std::move(queue_id));
}

common::Task<OutboundResult<void>> replay_abandoned(std::shared_ptr<EngineCell> cell, std::string queue_id) {
  co_return co_await cell->outbound().replay_abandoned(std::move(queue_id));
}

}  // namespace daskor::engine::ops
