// The engine's door to the durable outbound queue and to the ledger of
// durable messages this node has handled: the transport's dispatcher, its
// inbound dispatch, the engine's operations (ops/outbound.hpp) and the
// bindings reach both only through it, so a rule added here holds for all of
// them. The rows, states and race rules are the queue's; the records it takes
// and answers are daskor/outbound/outbound_requests.hpp.
//
//   auto outbound = std::make_shared<const OutboundService>(cell);
//   auto id = co_await outbound->enqueue_outbound(request);                 // pending
//   auto batch = co_await outbound->claim_pending_outbound(32, 30, "w1");   // sending
//   co_await outbound->mark_transport_delivered(batch->at(0).queue_id, "https");
//   auto seen = co_await outbound->find_handled("peer-a", message_id);      // the ledger
//
// Queue: pending -> sending (claim) -> awaiting_ack or delivered (transport
// success); sending -> pending or abandoned (transport failure, lease sweep)
// or failed (the receiver refused the text itself: final but for a replay);
// awaiting_ack -> delivered (acknowledgement) or pending / abandoned (the
// acknowledgement time-out sweep, or the receiver's refusal heard while the
// row waited for it) or failed (a final refusal heard so); any live state -> abandoned (lifetime
// sweep, operator cancel) or delivered (the receiver already had it, or its
// acknowledgement came before the row waited for it or after its attempt
// was given up);
// abandoned or failed -> pending (operator replay). Of two racing callers exactly one
// moves a row; a report on a row in another state fails with
// InvalidTransition.
//
// Ledger: one row per handled durable message by its sender and message id,
// kept until its expires_at and at most `max_rows` rows, the message whose
// handled attempt was sent first going first; a row is never found after its
// expires_at.
//
// The arguments are checked here, before the queue or the ledger is asked:
// an enqueue's fields against its envelope ("max_attempts + ttl_seconds must
// be > 0", "body_size_bytes out of range: {}", "ack_timeout_seconds required
// when requires_ack=true", "body_sha256 must be 32 bytes, got {}", the
// declared size and body hash against the envelope's bytes), a negative
// batch_size, limit or retry delay, a lease of no time, a next attempt past
// the years the store holds, an acknowledgement hash or a handled message's
// digest not of 32 bytes, an empty sender or message id, max_rows below 1, a
// refusal without its reason or, to be retried, without its delay.
//
// Failures are OutboundError values: InvalidArgument (nothing runs),
// InvalidTransition, Backend ("{operation}: {cause}"; the row is left as it
// was).
//
// Group commit: the changes of rows (an enqueue, the transport's reports,
// an acknowledgement, a cancel or replay, a handled message's record) that
// callers make while the database is busy with earlier ones are written
// together, one transaction for up to 64 of them, each change under its own
// savepoint; each caller hears its own answer, the one it would have had
// alone, once that transaction has committed. A change made while the
// database is idle is written at once, alone, as before.
//
// Wake-ups: the moves this process makes are told as they happen. A row
// made due now (an enqueue, an operator replay, a lease swept back) changes
// due_rows(), so a dispatcher claims it at once instead of at its next poll;
// a row delivered ends await_delivered() of that row at once. Moves another
// process makes on a shared database are seen only by looking again (a
// dispatcher's poll, the end of a wait).
//
// Ownership: shares the engine database's lane with the backend; the cell's
// teardown closes it under every copy. The wake-ups are the cell's too: every
// copy of the service tells and hears the same.
// Thread-safety: an immutable handle; any number of operations may run at
// once from any thread and task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "common/watch.hpp"
#include "daskor/outbound/outbound_requests.hpp"
#include "daskor/outbound/outbound_row.hpp"

namespace daskor::engine {

class EngineCell;

using outbound::AwaitingRefusal;
using outbound::HandledMessage;
using outbound::OutboundEnqueue;
using outbound::OutboundFilter;
using outbound::OutboundResult;
using outbound::OutboundRow;
using outbound::OutboundTask;
using outbound::TransportFailureOutcome;

class OutboundService {
 public:
  // The cell's own (EngineCell::outbound()): a copy shares it.
  explicit OutboundService(const std::shared_ptr<EngineCell>& cell);

  // --- the queue ---------------------------------------------------------------
  // The new row's queue_id.
  OutboundTask<std::string> enqueue_outbound(OutboundEnqueue request) const;
  // Up to `batch_size` due rows, now sending under a lease of
  // `claim_duration_seconds` held by `claimed_by`, earliest due first. With
  // the claimer's `backoff`, no pending row waits longer from now than its
  // back-off allows, whatever clock wrote its next attempt: a row written
  // by a clock since put back is brought forward first
  // (store::OutboundQueue says when the claim looks).
  OutboundTask<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                std::int64_t claim_duration_seconds,
                                                                std::string claimed_by,
                                                                outbound::LongestBackoff backoff = {}) const;
  // The lease of a row still sending under `claimed_by`, renewed to end
  // `claim_duration_seconds` (above 0) from now; InvalidTransition for a row
  // reported, swept back or claimed by another since. A claimer renews the
  // lease of each row whose send is under way, so that no lease ends while
  // its row is still being sent.
  OutboundTask<void> renew_claim(std::string queue_id, std::string claimed_by,
                                 std::int64_t claim_duration_seconds) const;
  // sending -> awaiting_ack (requires_ack) or delivered.
  OutboundTask<void> mark_transport_delivered(std::string queue_id, std::string transport) const;
  // sending -> pending at `next_attempt_after`, or abandoned once attempts
  // ("max_attempts") or lifetime ("ttl_expired", which wins) are spent.
  OutboundTask<TransportFailureOutcome> mark_transport_failed(std::string queue_id, std::string error_class,
                                                              std::string error_detail, std::string transport,
                                                              common::UtcTime next_attempt_after) const;
  // sending -> failed: the receiver refused the text itself and no later
  // attempt of it can pass; `error_class` is its reason (not empty).
  OutboundTask<void> mark_transport_refused(std::string queue_id, std::string error_class, std::string error_detail,
                                            std::string transport) const;
  // Any live state -> delivered: the receiver already had the envelope.
  OutboundTask<void> mark_replay_resolved(std::string queue_id) const;
  // The awaiting_ack row whose body SHA-256 is `in_reply_to_sha256` (32
  // bytes), sent to `destination_key_id` when given; the earliest delivered
  // of several.
  OutboundTask<std::optional<OutboundRow>> match_ack_to_outbound(
      std::vector<std::uint8_t> in_reply_to_sha256, std::optional<std::string> destination_key_id = {}) const;
  // awaiting_ack -> delivered, keeping the acknowledgement envelope.
  OutboundTask<void> mark_ack_received(std::string queue_id, std::vector<std::uint8_t> ack_envelope_bytes) const;
  // match_ack_to_outbound and mark_ack_received of one acknowledgement as
  // one write: the queue_id of the row it delivered, none when no row
  // matched; the failure either would answer.
  OutboundTask<std::optional<std::string>> acknowledge_outbound(std::vector<std::uint8_t> in_reply_to_sha256,
                                                               std::optional<std::string> destination_key_id,
                                                               std::vector<std::uint8_t> ack_envelope_bytes) const;
  // The same of a row in any live state (pending, sending or awaiting_ack;
  // one awaiting first) sent to `destination_key_id`: an acknowledgement
  // heard before its row waited for it, or once its attempt was given up,
  // settles it all the same. A row being sent gives up its lease, and its
  // send's report then finds it delivered (InvalidTransition).
  OutboundTask<std::optional<std::string>> acknowledge_live_outbound(std::vector<std::uint8_t> in_reply_to_sha256,
                                                                    std::string destination_key_id,
                                                                    std::vector<std::uint8_t> ack_envelope_bytes) const;
  // The receiver refused the text of the awaiting_ack row whose body
  // SHA-256 is `body_sha256` (32 bytes), sent to `destination_key_id` (the
  // earliest delivered of several), after its transport had reported it
  // handed over (one whose own answer proves only that the bytes arrived):
  // the row moves as a refusal of the attempt would have moved it in
  // sending (`refusal.move`: pending after the back-off or abandoned once
  // spent, failed, or delivered), in one write with the match. The queue_id
  // of the row it moved; none when no row awaited. An answer from that
  // receiver that did not verify ends the attempt the same way, as a retry
  // whose last error is outbound::kAckUnverified.
  OutboundTask<std::optional<std::string>> refuse_awaiting(std::vector<std::uint8_t> body_sha256,
                                                           std::string destination_key_id,
                                                           AwaitingRefusal refusal) const;
  // The sweeps; each answers how many rows it moved. An acknowledgement
  // time-out retries `retry_after_seconds` later (a negative value is
  // refused), or, given the sender's back-off, `retry_after(attempt_count)`
  // seconds later (a negative answer counts as 0).
  OutboundTask<std::uint64_t> sweep_ack_timeouts(
      std::int64_t retry_after_seconds = outbound::kAckTimeoutRetrySeconds) const;
  OutboundTask<std::uint64_t> sweep_ack_timeouts(outbound::AckRetryDelay retry_after) const;
  OutboundTask<std::uint64_t> sweep_ttl_expired() const;
  OutboundTask<std::uint64_t> sweep_expired_claims() const;
  OutboundTask<std::optional<OutboundRow>> outbound_status(std::string queue_id) const;
  // How many rows `sender_key_id` has still on their way (pending, sending or
  // awaiting_ack): the queue's depth for that sender.
  OutboundTask<std::int64_t> live_outbound_count(std::string sender_key_id) const;
  // Rows matching every given filter, oldest enqueued_at first, at most `limit`.
  OutboundTask<std::vector<OutboundRow>> list_outbound(OutboundFilter filter, std::int64_t limit) const;
  // Any live state -> abandoned ("operator_cancel"); idempotent.
  OutboundTask<void> cancel_outbound(std::string queue_id) const;
  // abandoned or failed -> pending, due now, with a fresh attempt budget:
  // an operator who mended what stopped the row sends it again.
  OutboundTask<void> replay_abandoned(std::string queue_id) const;

  // --- this process's wake-ups -------------------------------------------------
  // Changes whenever this process has made a row due now; a new receiver has
  // seen every change before it. Never closed while the service lives.
  common::WatchReceiver due_rows() const;
  // The row as outbound_status answers it, as soon as it is delivered or has
  // failed, else once `within` (cut to kLongestDeliveryWait) has passed: a
  // delivery or failure this process records ends the wait at once, one
  // another process records is seen by the look at its end. Each wait holds one entry of a table until
  // it ends; a delivery nobody waits for leaves nothing behind.
  OutboundTask<std::optional<OutboundRow>> await_delivered(std::string queue_id,
                                                           std::chrono::milliseconds within) const;
  static constexpr std::chrono::milliseconds kLongestDeliveryWait = std::chrono::hours(24);

  // How the queue's and the ledger's changes have been written together so
  // far (for tests and benches).
  outbound::WriteGroupCounts write_groups() const;

  // --- the ledger of handled messages -----------------------------------------
  // The row of that message, unless none was recorded or it has expired.
  OutboundTask<std::optional<HandledMessage>> find_handled(std::string sender_key_id, std::string message_id) const;
  // Records the message (a second record of the same message keeps the
  // first), drops the expired rows and then, beyond `max_rows`, the
  // messages sent first (by the attempts' sent_at).
  OutboundTask<void> record_handled(HandledMessage message, std::int64_t max_rows) const;
  // How many rows the ledger holds, expired ones included.
  OutboundTask<std::int64_t> handled_count() const;

  struct Parts;
  explicit OutboundService(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace daskor::engine
