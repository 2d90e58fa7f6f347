// OutboundQueue: the durable queue of envelopes bound for peers, one row per
// envelope in wendril_outbound_queue, on either dialect. The transport's
// dispatcher claims due rows under a lease, sends them and reports the
// outcome; the receiver's acknowledgement closes rows that asked for one; the
// sweeps retry or give up rows whose acknowledgement, lease or lifetime ran
// out; an operator cancels and replays rows. A Store hands out the handle
// (Store::outbound()).
//
//   auto queue = store.outbound();
//   auto id = co_await queue.enqueue_outbound(request);             // pending
//   auto batch = co_await queue.claim_pending_outbound(32, 30, "w1");  // sending
//   co_await queue.mark_transport_delivered(batch->at(0).queue_id, "https");
//
// States: pending -> sending (claim) -> awaiting_ack or delivered (transport
// success) ; sending -> pending or abandoned (transport failure, lease
// sweep) or failed (the receiver refused the text itself, a final refusal)
// ; awaiting_ack -> delivered (acknowledgement) or pending / abandoned
// (acknowledgement time-out sweep, a refusal heard meanwhile) or failed (a
// final refusal heard meanwhile) ; any live state (pending, sending,
// awaiting_ack) -> abandoned (lifetime sweep, operator cancel) or delivered
// (the receiver already had it) ; abandoned or failed -> pending (operator
// replay). delivered is final; abandoned and failed are final but for an
// operator's replay. A row is never deleted.
//
// Every state change is one guarded statement naming the state (and, where a
// decision was taken on values read before, those values), so of two racing
// callers exactly one moves a row and the other changes nothing: a report on
// a row that is missing or in another state fails with InvalidTransition
// ("queue_id {} not in 'sending'" / "'awaiting_ack'" / "'abandoned' or
// 'failed'"), while
// the cancel and the replay-resolved report succeed without effect.
//
// queue_id is a random version-4 UUID made here on both dialects (never by
// the database or from the clock), written in lower case; a given id is read
// in any form common::parse_uuid accepts, and a text that is no UUID names no
// row on either dialect.
//
// Time: each operation reads its clock once ("now") and uses that reading for
// every instant it writes and compares; the database's clock is never used.
// Instants are kept to the microsecond on both dialects (a finer instant
// given by a caller is cut to its microsecond) and compared as instants. A
// lifetime (ttl_seconds from enqueued_at) or an acknowledgement wait
// (ack_timeout_seconds from transport_delivered_at) has run out once the time
// since is strictly greater; a limit that reaches past the last instant the
// store can hold never runs out.
//
// A clock put back: a row's next attempt is written from the clock of the
// moment (the queue's, the sender's), so a clock that ran ahead writes next
// attempts that far ahead. A claim that names its back-off (the transport's
// dispatcher's does) therefore first brings forward every pending row whose
// next attempt lies later than now plus the longest back-off its attempt
// count allows: it is due at now plus that back-off. A row never attempted
// whose enqueued_at lies after now goes back with its enqueue time to now,
// keeping the delay it was enqueued with (none for the transport's own). It
// does so at the first such claim of a handle (rows
// written before a restart) and at each one for a lease's length after the
// handle's clock read earlier than it had (the clock was put back; reports
// made before then, with next attempts of the earlier clock, land within a
// lease). A clock that never goes back writes no row past its back-off, so
// no other claim looks.
//
// Claims: one statement picks the due pending rows, oldest next_attempt_after
// first, and moves them to sending. On PostgreSQL it locks them FOR UPDATE
// SKIP LOCKED, so concurrent claimers, in this process or in other engines on
// the same database, get disjoint batches; SQLite's one connection runs one
// statement at a time. A worker that dies holding a lease leaves its rows in
// sending until sweep_expired_claims returns them to pending once
// claimed_until has passed; the next claim counts the lost attempt.
//
// Acknowledgements are matched by the SHA-256 of the body, which the receiver
// echoes, and by the destination the acknowledgement came from when the
// caller names it, so one body queued to several peers is acknowledged per
// peer.
//
// Grouped writes: the row changes (an enqueue, the transport's reports, an
// acknowledgement or a refusal heard, a cancel or replay) that callers make while the lane is
// busy are written together in one transaction, each under a savepoint of
// its own, and answered once it has committed; each answer is the one the
// change would have had alone (outbound/grouped_writes.hpp). Claims, sweeps
// and reads run as they did.
//
// Leases: a claimer whose send outlasts a third of its lease renews it
// (renew_claim) for as long as the send runs, so the lease ends only after
// its holder stopped renewing it.
//
// Failures are OutboundError values (daskor/outbound/outbound_row.hpp):
//   InvalidArgument: a lease end the store cannot hold
//     ("claim_duration_seconds out of range: {}"); nothing runs. The checks of
//     the arguments themselves (an enqueue's fields against its envelope, a
//     negative batch, lease, limit or retry delay, a next attempt past the
//     stored years, an acknowledgement hash not of 32 bytes) are the engine's
//     OutboundService's, made before it calls: the statements take what they
//     are given.
//   InvalidTransition: as above.
//   Backend: the operation's name, a colon and the cause (the pool's text,
//     "enqueue_outbound: {}" for a refused insert such as an unknown sender or
//     destination key, "claim_pending_outbound: {}", "sweep_ttl_expired: {}",
//     ...). A failed operation leaves every row as it was; the sweeps run in
//     one transaction.
//
// Ownership: shares the store's lane; each task keeps its own share.
// Thread-safety: an immutable handle; any number of operations may run at
// once from any thread. The clock is called from the lane's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/outbound/outbound_rows.hpp"

namespace daskor::store {

// The records the queue takes and answers live with its rows
// (daskor/outbound/outbound_requests.hpp).
using outbound::kAckTimeoutRetrySeconds;
using outbound::kMaxBodySizeBytes;
using outbound::LongestBackoff;
using outbound::OutboundEnqueue;
using outbound::OutboundFilter;
using outbound::OutboundTask;
using outbound::TransportFailureOutcome;

// The statements of a dispatcher's cycle as the queue runs them (portable
// text), for measuring them bare beside it. Each binds its values into
// `values` and returns its text.
//   The insert of a new row.
std::string_view outbound_insert_statement(db::SqlValues& values, const std::string& queue_id,
                                           const OutboundEnqueue& request, const common::UtcTime& enqueued_at);
//   The claim of up to `batch` due rows, returning them whole.
std::string outbound_claim_statement(db::SqlDialect dialect, db::SqlValues& values, const common::UtcTime& now,
                                     std::int64_t batch, const common::UtcTime& lease_end,
                                     const std::string& claimed_by);
//   The delivery report; the row's queue_id is the value that follows.
std::string_view outbound_delivered_statement(db::SqlValues& values, const common::UtcTime& now,
                                              const std::string& transport);
//   The look-up of the awaiting row an acknowledgement answers, returning
//   it whole (to `destination_key_id` alone when given).
const std::string& outbound_match_ack_statement(db::SqlDialect dialect, db::SqlValues& values,
                                                const std::vector<std::uint8_t>& in_reply_to_sha256,
                                                const std::optional<std::string>& destination_key_id);
//   The acknowledgement's report; the row's queue_id is the value that follows.
std::string_view outbound_ack_received_statement(db::SqlValues& values, const std::vector<std::uint8_t>& ack_bytes,
                                                 const common::UtcTime& now);

// The group commit the queue's and the ledger's row changes share
// (outbound/grouped_writes.hpp).
class GroupedWrites;

class OutboundQueue {
 public:
  using Clock = std::function<common::UtcTime()>;

  // `clock` defaults to the wall clock; tests pass their own. The first form
  // groups its changes alone; a Store's handles share `group`.
  explicit OutboundQueue(std::shared_ptr<db::DbLane> lane, Clock clock = {});
  OutboundQueue(std::shared_ptr<db::DbLane> lane, std::shared_ptr<GroupedWrites> group, Clock clock = {});

  // The new row's queue_id.
  OutboundTask<std::string> enqueue_outbound(OutboundEnqueue request) const;
  // Up to `batch_size` due rows, now sending under a lease of
  // `claim_duration_seconds` held by `claimed_by`, oldest next_attempt_after
  // first, each as the claim left it. With `backoff`, rows written by a clock
  // since put back are brought forward first (above).
  OutboundTask<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                std::int64_t claim_duration_seconds,
                                                                std::string claimed_by,
                                                                LongestBackoff backoff = {}) const;
  // The lease of a row still sending under `claimed_by`, renewed: it ends
  // `claim_duration_seconds` from now ("queue_id {} not in 'sending'" for a
  // row reported, swept back or claimed by another since).
  OutboundTask<void> renew_claim(std::string queue_id, std::string claimed_by,
                                 std::int64_t claim_duration_seconds) const;
  // sending -> awaiting_ack (requires_ack) or delivered.
  OutboundTask<void> mark_transport_delivered(std::string queue_id, std::string transport) const;
  // sending -> pending at `next_attempt_after` (stored as given), or
  // abandoned when the row's attempts ("max_attempts") or lifetime
  // ("ttl_expired", which wins when both are spent) are used up.
  OutboundTask<TransportFailureOutcome> mark_transport_failed(std::string queue_id, std::string error_class,
                                                              std::string error_detail, std::string transport,
                                                              common::UtcTime next_attempt_after) const;
  // sending -> failed: the receiver refused the envelope for good (no
  // attempt of it can pass), for the reason `error_class`.
  OutboundTask<void> mark_transport_refused(std::string queue_id, std::string error_class, std::string error_detail,
                                            std::string transport) const;
  // Any live state -> delivered: the receiver already had the envelope.
  OutboundTask<void> mark_replay_resolved(std::string queue_id) const;
  // The awaiting_ack row whose body_sha256 is `in_reply_to_sha256`, sent to
  // `destination_key_id` when given; the earliest delivered of several.
  OutboundTask<std::optional<OutboundRow>> match_ack_to_outbound(
      std::vector<std::uint8_t> in_reply_to_sha256, std::optional<std::string> destination_key_id = {}) const;
  // awaiting_ack -> delivered, keeping the acknowledgement envelope.
  OutboundTask<void> mark_ack_received(std::string queue_id, std::vector<std::uint8_t> ack_envelope_bytes) const;
  // The match and the mark of one acknowledgement as one change: the
  // queue_id of the row it delivered, none when no row matched. Fails as
  // either would ("match_ack_to_outbound: {}", the mark's refusal).
  OutboundTask<std::optional<std::string>> acknowledge_outbound(std::vector<std::uint8_t> in_reply_to_sha256,
                                                               std::optional<std::string> destination_key_id,
                                                               std::vector<std::uint8_t> ack_envelope_bytes) const;
  // The same of a live row of body `in_reply_to_sha256` sent to
  // `destination_key_id` (one in awaiting_ack first, then one in sending,
  // then a pending one): an acknowledgement that came before its row waited
  // for it, or after the row's attempt was given up. A row being sent loses
  // its lease, and its send's report finds it delivered.
  OutboundTask<std::optional<std::string>> acknowledge_live_outbound(std::vector<std::uint8_t> in_reply_to_sha256,
                                                                    std::string destination_key_id,
                                                                    std::vector<std::uint8_t> ack_envelope_bytes) const;
  // The receiver's refusal of the text of the awaiting_ack row whose
  // body_sha256 is `body_sha256`, sent to `destination_key_id` (the earliest
  // delivered of several), matched and moved as one change, as
  // `refusal.move` says: retry -> pending `retry_after(attempt_count)`
  // seconds from now, or abandoned when its attempts or lifetime are spent,
  // as an acknowledgement time-out moves it; fail -> failed; both with the
  // refusal's reason and text as the last error; resolve -> delivered. The
  // queue_id of the row it moved; none when no row awaited, or the row
  // left awaiting_ack before the move. Fails "match_ack_to_outbound: {}" or
  // "refuse_awaiting: {}".
  OutboundTask<std::optional<std::string>> refuse_awaiting(std::vector<std::uint8_t> body_sha256,
                                                           std::string destination_key_id,
                                                           outbound::AwaitingRefusal refusal) const;
  // awaiting_ack rows whose wait ran out: pending again `retry_after_seconds`
  // later (60 s unless told), or `retry_after(attempt_count)` seconds later,
  // or abandoned when attempts or lifetime are spent. The number moved.
  OutboundTask<std::uint64_t> sweep_ack_timeouts(std::int64_t retry_after_seconds = kAckTimeoutRetrySeconds) const;
  OutboundTask<std::uint64_t> sweep_ack_timeouts(outbound::AckRetryDelay retry_after) const;
  // Live rows whose lifetime ran out -> abandoned ("ttl_expired"), lease
  // cleared. The number moved.
  OutboundTask<std::uint64_t> sweep_ttl_expired() const;
  // sending rows whose lease ended before now -> pending, the last error
  // cleared (it was an earlier attempt's). The number moved.
  OutboundTask<std::uint64_t> sweep_expired_claims() const;
  OutboundTask<std::optional<OutboundRow>> outbound_status(std::string queue_id) const;
  // How many rows `sender_key_id` has still on their way (pending, sending
  // or awaiting_ack).
  OutboundTask<std::int64_t> live_outbound_count(std::string sender_key_id) const;
  // Matching rows, oldest enqueued_at first, at most `limit`.
  OutboundTask<std::vector<OutboundRow>> list_outbound(OutboundFilter filter, std::int64_t limit) const;
  // Any live state -> abandoned ("operator_cancel"); idempotent.
  OutboundTask<void> cancel_outbound(std::string queue_id) const;
  // abandoned or failed -> pending, due now, attempt_count 0, reason and
  // errors cleared; otherwise "queue_id {} not in 'abandoned' or 'failed'".
  OutboundTask<void> replay_abandoned(std::string queue_id) const;

  // How this handle's group commit has grouped the changes so far (shared
  // with every handle of the same group).
  outbound::WriteGroupCounts grouped_counts() const;

 private:
  // The handle's clock and what it has read (shared by the handle's copies).
  struct ClockWatch;

  common::UtcTime now() const;

  std::shared_ptr<db::DbLane> lane_;
  std::shared_ptr<GroupedWrites> group_;
  std::shared_ptr<ClockWatch> clock_;
};

}  // namespace daskor::store
