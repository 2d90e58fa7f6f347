/*
 * Front of the outbound message queue and of the ledger of handled messages: it checks arguments,
 * forwards to the store and wakes whoever waits for a change. A message enters through
 * enqueue_outbound, is leased to a worker by claim_pending_outbound, and is then moved by the
 * mark, acknowledge and refuse calls towards delivery, failure or another attempt. The queue, the
 * ledger and two wake-ups sit in one shared Parts: due tells workers that rows may be claimable,
 * and delivered, keyed by queue id, ends the waits in await_delivered. Wake-ups go out after the
 * store reports success, so a waiter that looks again can see the move.
 */
#include "daskor/engine/outbound_service.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend_services.hpp"
#include "common/display_text.hpp"
#include "common/json_reader.hpp"
#include "common/keyed_waiters.hpp"
#include "common/utf8.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/outbound/handled_messages.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "daskor/store/store.hpp"

// Covers the coroutines from here to the matching ON at the end of the file, so a new coroutine
// belongs between the two.
VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

// The state behind a service, held through a shared pointer to const. Running coroutines hold it
// too, so it lives until the last of them ends.
struct OutboundService::Parts {
  Parts(store::OutboundQueue q, store::HandledMessages l) : queue(std::move(q)), ledger(std::move(l)) {}

  store::OutboundQueue queue;
  store::HandledMessages ledger;
  // The wake-ups change under the const handle: they tell of the rows'
  // moves, they are not part of what the service answers.
  mutable common::WatchSender due = common::make_watch().first;
  mutable common::KeyedWaiters<std::string> delivered;  // by queue id

  // After a move that may have delivered the row.
  template <class T>
  const OutboundResult<T>& told_delivered(const OutboundResult<T>& moved, const std::string& queue_id) const {
    // A failed move wakes nobody, as the waiter would find nothing new. The wake carries no
    // outcome: await_delivered reads the row again and decides, so waking for a row that still
    // awaits its acknowledgement costs one extra look and does no harm.
    if (moved) delivered.wake(queue_id);
    return moved;
  }
  // After a move that may have made rows due now.
  template <class T>
  const OutboundResult<T>& told_due(const OutboundResult<T>& moved) const {
    // The value sent is the same each time. A receiver learns that something may be due, not which
    // row, and has to claim to find out.
    if (moved) due.send(true);
    return moved;
  }
};

OutboundService::OutboundService(const std::shared_ptr<EngineCell>& cell) : OutboundService(cell->outbound()) {}

// Each call builds new Parts with wake-ups of their own. Two services made here from one store do
// not hear each other's signals, so waiters and the code that moves rows must share one service or
// copies of it.
OutboundService outbound_service_of(const store::Store& backend) {
  return OutboundService(std::make_shared<const OutboundService::Parts>(backend.outbound(), backend.handled_messages()));
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// T defaults to void so that the check functions can leave it out; a call that returns a value
// names its own type.
template <class T = void>
OutboundResult<T> invalid_argument(std::string detail) {
  return common::make_unexpected(outbound::OutboundError(outbound::OutboundError::InvalidArgument{std::move(detail)}));
}

// Why a lease of `seconds` is refused, if it is: one that has already run
// out leaves the row claimable at once, so a second worker could take it
// while the first is still sending it.
std::optional<std::string> lease_refusal(std::int64_t seconds) {
  // An empty optional means the lease is allowed. A lease of 1 passes, while 0 gives the text
  // "claim_duration_seconds must be > 0, got 0".
  if (seconds > 0) return std::nullopt;
  return fmt::format("claim_duration_seconds must be > 0, got {}", seconds);
}

// A failure's text as a row keeps it: UTF-8 whatever a peer's answer held
// (its bytes that are not escaped as an error shows them), so that the row
// is written on either database and reads back on both.
std::string kept_text(std::string text) {
  // Text that is already valid UTF-8 is stored byte for byte; the escaped form is used just for
  // the rest.
  if (common::utf8::is_valid(text)) return text;
  return common::shown_text(text);
}

// The raw text of the envelope's one "body" member, or none when the bytes
// are not one JSON object with exactly one.
std::optional<std::string_view> envelope_body(const Bytes& envelope) {
  using common::json::Reader;
  // A view over the envelope's own bytes, without a copy. The body returned at the end points into
  // the same bytes, so the envelope must outlive it.
  const std::string_view text(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  Reader reader(text, Reader::Mode::text, 128, /*refuse_duplicate_names=*/true);
  // An array, a bare string or empty input stops here with no body.
  if (auto token = reader.peek(); !token || *token != common::json::Token::object) return std::nullopt;
  if (!reader.begin_object()) return std::nullopt;
  std::optional<std::string_view> body;
  std::string_view key;
  for (;;) {
    // Two outcomes are packed in here: a failed result means broken JSON, while a false value
    // means the object has ended and the loop is done.
    auto more = reader.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key == "body") {
      // Readers differ on which of two bodies counts: neither does.
      if (body) return std::nullopt;
      // The raw text is captured, not decoded and written out again, because the digest is taken
      // over these exact bytes. For {"id":1,"body":{"a": 1}} it is {"a": 1}, with the inner space
      // kept.
      auto raw = reader.capture_raw();
      if (!raw) return std::nullopt;
      body = *raw;
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  // The object must also be the whole input. An object such as {} passes this point with no body
  // set and so returns none as well.
  if (!reader.finish()) return std::nullopt;
  return body;
}

// The first failed check decides the error. The plain number checks run before the envelope is
// parsed and hashed, so a bad count costs no hashing.
OutboundResult<void> check_enqueue(const OutboundEnqueue& r) {
  if (r.max_attempts <= 0 || r.ttl_seconds <= 0) return invalid_argument("max_attempts + ttl_seconds must be > 0");
  // This has to stay ahead of the cast to size_t further down: a negative size would turn into a
  // huge unsigned number there.
  if (r.body_size_bytes < 1 || r.body_size_bytes > outbound::kMaxBodySizeBytes)
    return invalid_argument(fmt::format("body_size_bytes out of range: {}", r.body_size_bytes));
  // Asking for an acknowledgement makes the timeout mandatory. Without one, the timeout may be
  // absent, but if it is given it must still be positive, which the later check sees to.
  if (r.requires_ack && (!r.ack_timeout_seconds || *r.ack_timeout_seconds <= 0))
    return invalid_argument("ack_timeout_seconds required when requires_ack=true");
  if (r.body_sha256.size() != outbound::kBodySha256Size)
    return invalid_argument(fmt::format("body_sha256 must be 32 bytes, got {}", r.body_sha256.size()));
  if (r.ack_timeout_seconds && *r.ack_timeout_seconds <= 0)
    return invalid_argument(fmt::format("ack_timeout_seconds must be > 0, got {}", *r.ack_timeout_seconds));
  // The declared size and hash are what the dispatcher and the acknowledgement
  // matching trust; a row whose bytes say otherwise is refused, not stored.
  if (static_cast<std::size_t>(r.body_size_bytes) != r.envelope_bytes.size())
    return invalid_argument(fmt::format("body_size_bytes {} does not match the {} envelope bytes", r.body_size_bytes,
                                        r.envelope_bytes.size()));
  // The size covers the whole envelope, the hash just the body's raw text. For {"body":"hi"} the
  // declared size must be 13, and the digest is taken over the 4 bytes "hi" with its quotes.
  const auto body = envelope_body(r.envelope_bytes);
  if (!body) return invalid_argument("envelope_bytes must be one JSON object with one body member");
  const auto digest = crypto::sha256(*body);
  if (!std::equal(digest.begin(), digest.end(), r.body_sha256.begin(), r.body_sha256.end()))
    return invalid_argument("body_sha256 does not match the SHA-256 of the envelope's body");
  if (!common::is_within_text_years(r.next_attempt_after))
    return invalid_argument(fmt::format("next_attempt_after out of range: {}", r.next_attempt_after));
  return {};
}

// The name goes into the error text, so one check serves both in_reply_to_sha256 and the
// body_sha256 of refuse_awaiting.
OutboundResult<void> check_ack_hash(const Bytes& hash, std::string_view name = "in_reply_to_sha256") {
  if (hash.size() != outbound::kBodySha256Size)
    return invalid_argument(fmt::format("{} must be 32 bytes, got {}", name, hash.size()));
  return {};
}

// Sender and message id together are what find_handled looks a record up by, so neither may be
// empty. The row limit belongs to the call, not to the message, and 1 is the least accepted.
OutboundResult<void> check_handled(const HandledMessage& m, std::int64_t max_rows) {
  if (m.sender_key_id.empty() || m.message_id.empty())
    return invalid_argument("sender_key_id and message_id must not be empty");
  if (m.body_sha256.size() != outbound::kBodySha256Size)
    return invalid_argument(fmt::format("body_sha256 must be 32 bytes, got {}", m.body_sha256.size()));
  if (max_rows < 1) return invalid_argument(fmt::format("max_rows must be at least 1, got {}", max_rows));
  return {};
}

}  // namespace

OutboundTask<std::string> OutboundService::enqueue_outbound(OutboundEnqueue request) const {
  // Copied before the first suspension, as in the other coroutines here. From then on the frame
  // owns the parts, and the service object itself may go away while the store is working.
  auto parts = parts_;
  if (auto checked = check_enqueue(request); !checked)
    co_return common::make_unexpected(std::move(checked).error());
  auto queued = co_await parts->queue.enqueue_outbound(std::move(request));
  // A new row may be due at once, so workers listening on due_rows are told.
  co_return parts->told_due(queued);
}

OutboundTask<std::vector<OutboundRow>> OutboundService::claim_pending_outbound(std::int64_t batch_size,
                                                                               std::int64_t claim_duration_seconds,
                                                                               std::string claimed_by,
                                                                               outbound::LongestBackoff backoff) const {
  using Rows = std::vector<OutboundRow>;
  auto parts = parts_;
  // A batch of 0 is let through; negative sizes are refused before the store is asked.
  if (batch_size < 0) co_return invalid_argument<Rows>(fmt::format("batch_size must not be negative: {}", batch_size));
  if (auto refused = lease_refusal(claim_duration_seconds)) co_return invalid_argument<Rows>(std::move(*refused));
  co_return co_await parts->queue.claim_pending_outbound(batch_size, claim_duration_seconds, std::move(claimed_by),
                                                         std::move(backoff));
}

OutboundTask<void> OutboundService::renew_claim(std::string queue_id, std::string claimed_by,
                                                std::int64_t claim_duration_seconds) const {
  auto parts = parts_;
  // Renewing is held to the same rule as claiming, since a renewal for 0 seconds would end the
  // lease it is meant to extend.
  if (auto refused = lease_refusal(claim_duration_seconds)) co_return invalid_argument<void>(std::move(*refused));
  co_return co_await parts->queue.renew_claim(std::move(queue_id), std::move(claimed_by), claim_duration_seconds);
}

// The queue id is copied into the store call, not moved, because the wake-up afterwards still
// needs it. The other calls that end in told_delivered do the same.
OutboundTask<void> OutboundService::mark_transport_delivered(std::string queue_id, std::string transport) const {
  auto parts = parts_;
  // A row that asks for no acknowledgement is delivered here.
  auto marked = co_await parts->queue.mark_transport_delivered(queue_id, std::move(transport));
  co_return parts->told_delivered(marked, queue_id);
}

OutboundTask<TransportFailureOutcome> OutboundService::mark_transport_failed(std::string queue_id,
                                                                             std::string error_class,
                                                                             std::string error_detail,
                                                                             std::string transport,
                                                                             common::UtcTime next_attempt_after) const {
  auto parts = parts_;
  if (!common::is_within_text_years(next_attempt_after))
    co_return invalid_argument<TransportFailureOutcome>(
        fmt::format("next_attempt_after out of range: {}", next_attempt_after));
  // The two error texts may quote a peer's answer, so both pass through kept_text; the transport
  // name is handed on unchanged.
  co_return co_await parts->queue.mark_transport_failed(std::move(queue_id), kept_text(std::move(error_class)),
                                                        kept_text(std::move(error_detail)), std::move(transport),
                                                        next_attempt_after);
}

OutboundTask<void> OutboundService::mark_transport_refused(std::string queue_id, std::string error_class,
                                                           std::string error_detail, std::string transport) const {
  auto parts = parts_;
  if (error_class.empty()) co_return invalid_argument("error_class must not be empty");
  // Final: whoever waits for the row's delivery hears it will not come.
  auto marked = co_await parts->queue.mark_transport_refused(queue_id, kept_text(std::move(error_class)),
                                                             kept_text(std::move(error_detail)), std::move(transport));
  co_return parts->told_delivered(marked, queue_id);
}

// Treated as a move that may have delivered the row, so waiters on this id are woken. In contrast,
// replay_abandoned signals that a row may be due again.
OutboundTask<void> OutboundService::mark_replay_resolved(std::string queue_id) const {
  auto parts = parts_;
  auto marked = co_await parts->queue.mark_replay_resolved(queue_id);
  co_return parts->told_delivered(marked, queue_id);
}

// Looks a row up by hash and sends no wake-up; mark_ack_received is the separate step that does.
// acknowledge_outbound takes the hash and the acknowledgement in one store call, which leaves no
// gap between finding the row and settling it.
OutboundTask<std::optional<OutboundRow>> OutboundService::match_ack_to_outbound(
    std::vector<std::uint8_t> in_reply_to_sha256, std::optional<std::string> destination_key_id) const {
  auto parts = parts_;
  if (auto checked = check_ack_hash(in_reply_to_sha256); !checked)
    co_return common::make_unexpected(std::move(checked).error());
  co_return co_await parts->queue.match_ack_to_outbound(std::move(in_reply_to_sha256), std::move(destination_key_id));
}

OutboundTask<void> OutboundService::mark_ack_received(std::string queue_id,
                                                      std::vector<std::uint8_t> ack_envelope_bytes) const {
  auto parts = parts_;
  auto marked = co_await parts->queue.mark_ack_received(queue_id, std::move(ack_envelope_bytes));
  co_return parts->told_delivered(marked, queue_id);
}

OutboundTask<std::optional<std::string>> OutboundService::acknowledge_outbound(
    std::vector<std::uint8_t> in_reply_to_sha256, std::optional<std::string> destination_key_id,
    std::vector<std::uint8_t> ack_envelope_bytes) const {
  auto parts = parts_;
  if (auto checked = check_ack_hash(in_reply_to_sha256); !checked)
    co_return common::make_unexpected(std::move(checked).error());
  auto settled = co_await parts->queue.acknowledge_outbound(std::move(in_reply_to_sha256),
                                                            std::move(destination_key_id), std::move(ack_envelope_bytes));
  // The first test is for a store error, the second for a result without a row. The id to wake
  // comes from the result, because the caller knew just the hash.
  if (settled && *settled) parts->delivered.wake(**settled);
  co_return settled;
}

// Here the destination key is mandatory, where acknowledge_outbound lets it be left out.
OutboundTask<std::optional<std::string>> OutboundService::acknowledge_live_outbound(
    std::vector<std::uint8_t> in_reply_to_sha256, std::string destination_key_id,
    std::vector<std::uint8_t> ack_envelope_bytes) const {
  auto parts = parts_;
  if (auto checked = check_ack_hash(in_reply_to_sha256); !checked)
    co_return common::make_unexpected(std::move(checked).error());
  auto settled = co_await parts->queue.acknowledge_live_outbound(
      std::move(in_reply_to_sha256), std::move(destination_key_id), std::move(ack_envelope_bytes));
  if (settled && *settled) parts->delivered.wake(**settled);
  co_return settled;
}

OutboundTask<std::optional<std::string>> OutboundService::refuse_awaiting(std::vector<std::uint8_t> body_sha256,
                                                                          std::string destination_key_id,
                                                                          AwaitingRefusal refusal) const {
  auto parts = parts_;
  if (auto checked = check_ack_hash(body_sha256, "body_sha256"); !checked)
    co_return common::make_unexpected(std::move(checked).error());
  if (refusal.error_class.empty())
    co_return invalid_argument<std::optional<std::string>>("error_class must not be empty");
  // A retry without a delay is refused, as nothing would say when to try again. The other moves
  // need no delay.
  if (refusal.move == outbound::RefusalMove::retry && !refusal.retry_after)
    co_return invalid_argument<std::optional<std::string>>("a refusal to retry needs its retry delay");
  // Worked out before the refusal is moved into the store call, because refusal.move must not be
  // relied on afterwards. A retry leaves the row undecided, so its waiters are left alone.
  const bool ends = refusal.move != outbound::RefusalMove::retry;
  refusal.error_class = kept_text(std::move(refusal.error_class));
  refusal.error_detail = kept_text(std::move(refusal.error_detail));
  auto moved =
      co_await parts->queue.refuse_awaiting(std::move(body_sha256), std::move(destination_key_id), std::move(refusal));
  // Failed or delivered: whoever waits for the row's delivery hears it.
  if (ends && moved && *moved) parts->delivered.wake(**moved);
  co_return moved;
}

// Takes one fixed delay in seconds, and 0 is accepted. The overload below takes an AckRetryDelay
// instead and hands it on without a check.
OutboundTask<std::uint64_t> OutboundService::sweep_ack_timeouts(std::int64_t retry_after_seconds) const {
  auto parts = parts_;
  if (retry_after_seconds < 0)
    co_return invalid_argument<std::uint64_t>(
        fmt::format("retry_after_seconds must not be negative: {}", retry_after_seconds));
  co_return co_await parts->queue.sweep_ack_timeouts(retry_after_seconds);
}

OutboundTask<std::uint64_t> OutboundService::sweep_ack_timeouts(outbound::AckRetryDelay retry_after) const {
  auto parts = parts_;
  co_return co_await parts->queue.sweep_ack_timeouts(std::move(retry_after));
}

OutboundTask<std::uint64_t> OutboundService::sweep_ttl_expired() const {
  auto parts = parts_;
  co_return co_await parts->queue.sweep_ttl_expired();
}

OutboundTask<std::uint64_t> OutboundService::sweep_expired_claims() const {
  auto parts = parts_;
  auto swept = co_await parts->queue.sweep_expired_claims();
  // Rows whose lease ran out may be claimed again, so workers are told, but a sweep that found 0
  // rows does not rouse them.
  if (swept && *swept > 0) parts->due.send(true);
  co_return swept;
}

OutboundTask<std::optional<OutboundRow>> OutboundService::outbound_status(std::string queue_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.outbound_status(std::move(queue_id));
}

OutboundTask<std::int64_t> OutboundService::live_outbound_count(std::string sender_key_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.live_outbound_count(std::move(sender_key_id));
}

OutboundTask<std::vector<OutboundRow>> OutboundService::list_outbound(OutboundFilter filter, std::int64_t limit) const {
  auto parts = parts_;
  // A limit of 0 is accepted and reaches the store as it is.
  if (limit < 0) co_return invalid_argument<std::vector<OutboundRow>>(fmt::format("limit must not be negative: {}", limit));
  co_return co_await parts->queue.list_outbound(std::move(filter), limit);
}

OutboundTask<void> OutboundService::cancel_outbound(std::string queue_id) const {
  auto parts = parts_;
  co_return co_await parts->queue.cancel_outbound(std::move(queue_id));
}

OutboundTask<void> OutboundService::replay_abandoned(std::string queue_id) const {
  auto parts = parts_;
  // The id can be moved here, unlike in the delivery calls, because the due signal names no row.
  auto replayed = co_await parts->queue.replay_abandoned(std::move(queue_id));
  co_return parts->told_due(replayed);
}

// Signals come from enqueue_outbound, replay_abandoned and sweep_expired_claims on the same Parts.
// None is sent when a row's next_attempt_after comes round, or when another process adds a row, so
// a worker must also look at intervals of its own.
common::WatchReceiver OutboundService::due_rows() const { return parts_->due.subscribe(); }

outbound::WriteGroupCounts OutboundService::write_groups() const { return parts_->queue.grouped_counts(); }

// Returns the row as last seen, which need not be delivered: the status may be failed, or still
// open when time ran out. The caller has to read it.
OutboundTask<std::optional<OutboundRow>> OutboundService::await_delivered(std::string queue_id,
                                                                          std::chrono::milliseconds within) const {
  auto parts = parts_;
  // A negative wait becomes zero, which means one look and an immediate return; a very long one is
  // cut to kLongestDeliveryWait. The steady clock keeps the wait unaffected by changes to the
  // system time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::clamp(within, std::chrono::milliseconds::zero(), kLongestDeliveryWait);
  // Taken before the first look, so a delivery between a look and the wait
  // after it still ends that wait.
  common::KeyedWaiters<std::string>::Place place(parts->delivered, queue_id);
  // The look after the deadline sees what another process recorded meanwhile.
  bool last = false;
  // Each turn reads the row and then sleeps until a wake or the deadline. With 500 ms allowed and
  // a delivery at 200 ms, the second look returns the delivered row. With no wake, the wait ends
  // at 500 ms and one last look returns whatever is recorded then.
  for (;;) {
    auto row = co_await parts->queue.outbound_status(queue_id);
    // Delivered and failed are the two states that end the wait early. A row that is not found
    // counts as not ended, so the wait goes on for it too, while a store error returns at once.
    const bool ended = row && *row && ((*row)->status == outbound::OutboundStatus::delivered ||
                                (*row)->status == outbound::OutboundStatus::failed);
    if (last || !row || ended || std::chrono::steady_clock::now() >= deadline)
      co_return row;
    last = !co_await place.wait_until(deadline);
  }
}

OutboundTask<std::optional<HandledMessage>> OutboundService::find_handled(std::string sender_key_id,
                                                                          std::string message_id) const {
  auto parts = parts_;
  co_return co_await parts->ledger.find_handled(std::move(sender_key_id), std::move(message_id));
}

OutboundTask<void> OutboundService::record_handled(HandledMessage message, std::int64_t max_rows) const {
  auto parts = parts_;
  // The message is checked while still whole and moved into the ledger afterwards.
  if (auto checked = check_handled(message, max_rows); !checked)
    co_return common::make_unexpected(std::move(checked).error());
  co_return co_await parts->ledger.record_handled(std::move(message), max_rows);
}

OutboundTask<std::int64_t> OutboundService::handled_count() const {
  auto parts = parts_;
  co_return co_await parts->ledger.handled_count();
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
