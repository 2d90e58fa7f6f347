// The engine's operations on the durable outbound queue, one function per
// operation, as the Python binding, the transport's dispatcher and the C ABI
// call them: a sender enqueues, a dispatcher claims and reports the
// transport's verdict, the acknowledgement path matches and records
// acknowledgements, the sweeps repair stale rows, and an operator lists,
// cancels and replays rows. Each runs through the engine's outbound service
// (daskor/engine/outbound_service.hpp), whose states and race rules hold and
// which checks the arguments before the queue is asked.
//
//   auto id = co_await ops::enqueue_outbound(cell, request);          // pending
//   auto batch = co_await ops::claim_pending_outbound(cell, 32, 30, "w1");
//   co_await ops::mark_transport_delivered(cell, batch->at(0).queue_id, "https");
//
// Failures are OutboundError values (the outbound domain's codes).
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/outbound/outbound_requests.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using outbound::OutboundEnqueue;
using outbound::OutboundFilter;
using outbound::OutboundResult;
using outbound::OutboundRow;
using outbound::TransportFailureOutcome;

// The new row's queue_id.
VISTREL_EXPORT common::Task<OutboundResult<std::string>> enqueue_outbound(std::shared_ptr<EngineCell> cell,
                                                                          OutboundEnqueue request);
// Up to `batch_size` due rows, now sending under a lease of
// `claim_duration_seconds` held by `claimed_by`, earliest due first.
VISTREL_EXPORT common::Task<OutboundResult<std::vector<OutboundRow>>> claim_pending_outbound(
    std::shared_ptr<EngineCell> cell, std::int64_t batch_size, std::int64_t claim_duration_seconds,
    std::string claimed_by);
// sending -> awaiting_ack (requires_ack) or delivered.
VISTREL_EXPORT common::Task<OutboundResult<void>> mark_transport_delivered(std::shared_ptr<EngineCell> cell,
                                                                           std::string queue_id, std::string transport);
// sending -> pending at `next_attempt_after`, or abandoned once attempts or
// lifetime are spent.
VISTREL_EXPORT common::Task<OutboundResult<TransportFailureOutcome>> mark_transport_failed(
    std::shared_ptr<EngineCell> cell, std::string queue_id, std::string error_class, std::string error_detail,
    std::string transport, common::UtcTime next_attempt_after);
// Any live state -> delivered: the receiver already had the envelope.
VISTREL_EXPORT common::Task<OutboundResult<void>> mark_replay_resolved(std::shared_ptr<EngineCell> cell,
                                                                       std::string queue_id);
// The awaiting_ack row whose body SHA-256 is `in_reply_to_sha256` (32
// bytes), sent to `destination_key_id` when given.
VISTREL_EXPORT common::Task<OutboundResult<std::optional<OutboundRow>>> match_ack_to_outbound(
    std::shared_ptr<EngineCell> cell, std::vector<std::uint8_t> in_reply_to_sha256,
    std::optional<std::string> destination_key_id);
// awaiting_ack -> delivered, keeping the acknowledgement envelope.
VISTREL_EXPORT common::Task<OutboundResult<void>> mark_ack_received(std::shared_ptr<EngineCell> cell,
                                                                    std::string queue_id,
                                                                    std::vector<std::uint8_t> ack_envelope_bytes);
// The sweeps; each answers how many rows it moved.
VISTREL_EXPORT common::Task<OutboundResult<std::uint64_t>> sweep_ack_timeouts(std::shared_ptr<EngineCell> cell);
VISTREL_EXPORT common::Task<OutboundResult<std::uint64_t>> sweep_ttl_expired(std::shared_ptr<EngineCell> cell);
VISTREL_EXPORT common::Task<OutboundResult<std::uint64_t>> sweep_expired_claims(std::shared_ptr<EngineCell> cell);
VISTREL_EXPORT common::Task<OutboundResult<std::optional<OutboundRow>>> outbound_status(
    std::shared_ptr<EngineCell> cell, std::string queue_id);
// Rows matching every given filter, oldest enqueued_at first, at most `limit`.
VISTREL_EXPORT common::Task<OutboundResult<std::vector<OutboundRow>>> list_outbound(std::shared_ptr<EngineCell> cell,
                                                                                    OutboundFilter filter,
                                                                                    std::int64_t limit);
// The rows still to be delivered (pending, sending, awaiting_ack), each
// state counted up to `limit_per_status` rows (the queue reads rows to count).
common::Task<OutboundResult<std::uint64_t>> count_undelivered_outbound(std::shared_ptr<EngineCell> cell,
                                                                       std::int64_t limit_per_status);
// Any live state -> abandoned ("operator_cancel"); idempotent.
VISTREL_EXPORT common::Task<OutboundResult<void>> cancel_outbound(std::shared_ptr<EngineCell> cell,
                                                                  std::string queue_id);
// abandoned -> pending, due now, with a fresh attempt budget.
VISTREL_EXPORT common::Task<OutboundResult<void>> replay_abandoned(std::shared_ptr<EngineCell> cell,
                                                                   std::string queue_id);

}  // namespace daskor::engine::ops
