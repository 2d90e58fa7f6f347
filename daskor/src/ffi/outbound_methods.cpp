// The durable outbound queue's Engine methods: a sender enqueues, a
// dispatcher claims and reports the transport's verdict, the acknowledgement
// path matches and records acknowledgements, the sweeps repair stale rows and
// an operator lists, cancels and replays rows (daskor/engine/ops/outbound.hpp).
//
// A row comes back as a dict of its 28 columns in table order: bytes as
// bytes, instants as RFC 3339 text in UTC ("+00:00", a fraction only when
// there is one). The methods' own refusals (a hash that is not 32 bytes, a
// time that does not parse, an unknown status word) raise ValueError with
// their text before the queue is touched; the queue's failures raise the
// outbound domain's code (error_mapping.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/time.hpp"
#include "daskor/engine/ops/outbound.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace outbound_methods_unit {
namespace {

namespace ops = engine::ops;
using ops::OutboundRow;

// Must stay declared above the optional overload. A plain instant also converts to an optional, so
// without this exact match in scope the call inside the other overload would pick itself and
// recurse without end.
std::string instant_text(const common::UtcTime& t) { return common::format_rfc3339(t, common::ZoneSuffix::PlusZero); }
// For the columns that may be unset: an empty optional stays empty instead of turning into a
// made-up time.
std::optional<std::string> instant_text(const std::optional<common::UtcTime>& t) {
  if (!t) return std::nullopt;
  return instant_text(*t);
}
// Same treatment as an optional instant: a row without an abandon reason keeps the column empty,
// otherwise the reason becomes its word as an owned string.
std::optional<std::string> reason_text(const std::optional<outbound::AbandonedReason>& reason) {
  if (!reason) return std::nullopt;
  return std::string(outbound::reason_word(*reason));
}

// Used for single rows by optional_row and for batches by row_list, so each method that returns
// rows gives the same shape. The keys are what Python callers read: renaming one breaks them, and
// a new column of OutboundRow stays invisible to them until it is set here.
pyffi::PyResult<pyffi::Ref> row_dict(const OutboundRow& r) {
  pyffi::DictBuilder dict;
  // The set calls are chained with no check between them; success or failure is learned from
  // finish() at the end.
  dict.set("queue_id", r.queue_id)
      .set("sender_key_id", r.sender_key_id)
      .set("destination_key_id", r.destination_key_id)
      .set("message_type", r.message_type)
      .set("wendril_schema_version", r.wendril_schema_version)
      .set("envelope_bytes", r.envelope_bytes)
      .set("body_sha256", r.body_sha256)
      .set("body_size_bytes", r.body_size_bytes)
      .set("status", outbound::status_word(r.status))
      .set("enqueued_at", instant_text(r.enqueued_at))
      .set("next_attempt_after", instant_text(r.next_attempt_after))
      .set("last_attempt_at", instant_text(r.last_attempt_at))
      .set("transport_delivered_at", instant_text(r.transport_delivered_at))
      .set("delivered_at", instant_text(r.delivered_at))
      .set("abandoned_at", instant_text(r.abandoned_at))
      .set("abandoned_reason", reason_text(r.abandoned_reason))
      .set("attempt_count", r.attempt_count)
      .set("max_attempts", r.max_attempts)
      .set("ttl_seconds", r.ttl_seconds)
      .set("last_error_class", r.last_error_class)
      .set("last_error_detail", r.last_error_detail)
      .set("last_transport", r.last_transport)
      .set("requires_ack", r.requires_ack)
      .set("ack_timeout_seconds", r.ack_timeout_seconds)
      .set("ack_envelope_bytes", r.ack_envelope_bytes)
      .set("ack_received_at", instant_text(r.ack_received_at))
      .set("claimed_until", instant_text(r.claimed_until))
      .set("claimed_by", r.claimed_by);
  return dict.finish();
}

// Turns a batch into a Python list in the order of the vector. No rows give an empty list, not
// None, so a dispatcher can loop over the answer without a test.
pyffi::PyResult<pyffi::Ref> row_list(const std::vector<OutboundRow>& rows) {
  // PyList_New with a length makes a list whose slots are still null. Each slot from 0 to size - 1
  // must be filled before the list reaches Python code; for three rows that is 0, 1 and 2.
  pyffi::Ref list = pyffi::Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  // error_set() passes on a failure whose Python exception has already been raised. The same
  // pattern follows each failed step in this file, so none of them raises a second time.
  if (!list) return pyffi::error_set();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto item = row_dict(rows[i]);
    // Leaving here drops the half-filled list through its Ref. CPython accepts null slots when it
    // frees a list, and the rows already stored are released with it.
    if (!item) return pyffi::error_set();
    // Steals the item's reference, also when it fails.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release()) < 0) return pyffi::error_set();
  }
  return list;
}

// A row that was not found is an ordinary answer here, None, and not an exception. Failures of the
// queue have been handled by map_result before this is called.
pyffi::PyResult<pyffi::Ref> optional_row(const std::optional<OutboundRow>& row) {
  if (!row) return pyffi::Ref::none();
  return row_dict(*row);
}

// Success converter for operations whose result carries no value. It takes no parameter because
// map_result has nothing to hand over for an OutboundResult<void>.
pyffi::PyResult<pyffi::Ref> none() { return pyffi::Ref::none(); }

// The instant of an RFC 3339 argument (any offset, kept in UTC; the lenient
// reading of our JSON records), or ValueError "{name} parse: {reason}".
pyffi::PyResult<common::UtcTime> parse_instant(std::string_view name, const std::string& text) {
  auto parsed = common::parse_rfc3339_relaxed_utc(text);
  // The caller passes the Python parameter's name, so the message points at the argument to
  // correct, as in "next_attempt_after_rfc3339 parse: ...".
  if (!parsed) return pyffi::raise(PyExc_ValueError, fmt::format("{} parse: {}", name, parsed.error().message()));
  return *parsed;
}

// An empty result means accepted. A SHA-256 digest given as hex characters has 64 bytes instead of
// 32 and is refused with "body_sha256 must be 32 bytes, got 64". The 32 in the message is written
// out, so it has to follow kBodySha256Size if that changes.
pyffi::PyResult<void> check_hash_length(std::string_view name, const pyffi::Bytes& hash) {
  if (hash.size() == outbound::kBodySha256Size) return {};
  return pyffi::raise(PyExc_ValueError, fmt::format("{} must be 32 bytes, got {}", name, hash.size()));
}

// The order here is the order of the targets in enqueue_outbound's args.into call; change both
// together. Several neighbours have the same type, so a swap would compile. Just the last
// parameter has a default, so callers may leave out the acknowledgement timeout and nothing else.
constexpr pyffi::Param kEnqueueParams[] = {{"sender_key_id"},
                                           {"destination_key_id"},
                                           {"message_type"},
                                           {"wendril_schema_version"},
                                           {"envelope_bytes"},
                                           {"body_sha256"},
                                           {"body_size_bytes"},
                                           {"requires_ack"},
                                           {"max_attempts"},
                                           {"ttl_seconds"},
                                           {"initial_next_attempt_after_rfc3339"},
                                           {"ack_timeout_seconds", "None"}};
constexpr pyffi::Signature kEnqueue{"Engine", "enqueue_outbound", kEnqueueParams};

// Most arguments are decoded straight into the request. The first attempt time arrives as text and
// goes through a local string, because it needs parsing before it can become a field.
pyffi::PyResult<pyffi::Ref> enqueue_outbound(EngineHandle& engine, const pyffi::Args& args) {
  ops::OutboundEnqueue request;
  std::string first_attempt;
  if (!args.into(request.sender_key_id, request.destination_key_id, request.message_type,
                 request.wendril_schema_version, request.envelope_bytes, request.body_sha256, request.body_size_bytes,
                 request.requires_ack, request.max_attempts, request.ttl_seconds, first_attempt,
                 request.ack_timeout_seconds))
    return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Checked inside the frame, so a closed engine or a forked child is reported first, even when
    // the hash is wrong as well.
    if (!check_hash_length("body_sha256", request.body_sha256)) return pyffi::error_set();
    auto next = parse_instant("initial_next_attempt_after_rfc3339", first_attempt);
    if (!next) return pyffi::error_set();
    // Completes the request. It has to happen before the next statement, which moves the request
    // into the operation and leaves nothing usable behind.
    request.next_attempt_after = *next;
    auto queued = call.wait(ops::enqueue_outbound(call.cell(), std::move(request)));
    // On success the new row's queue_id goes back as a string. It is the handle that the mark,
    // status, cancel and replay methods take later.
    return map_result(queued, [](const std::string& id) { return pyffi::to_python(id); });
  });
}

constexpr pyffi::Param kClaimParams[] = {{"batch_size"}, {"claim_duration_seconds"}, {"claimed_by"}};
constexpr pyffi::Signature kClaim{"Engine", "claim_pending_outbound", kClaimParams};

// First step of a dispatcher's round. Each returned row is held under a lease, and the dispatcher
// is expected to report it through mark_transport_delivered or mark_transport_failed; a row whose
// lease runs out goes back to pending through sweep_expired_claims.
pyffi::PyResult<pyffi::Ref> claim_pending_outbound(EngineHandle& engine, const pyffi::Args& args) {
  std::int64_t batch_size = 0;
  std::int64_t claim_duration_seconds = 0;
  std::string claimed_by;
  if (!args.into(batch_size, claim_duration_seconds, claimed_by)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto claimed =
        call.wait(ops::claim_pending_outbound(call.cell(), batch_size, claim_duration_seconds, std::move(claimed_by)));
    // row_list serves as the success converter, so a claim that finds nothing due returns an empty
    // list.
    return map_result(claimed, row_list);
  });
}

constexpr pyffi::Param kDeliveredParams[] = {{"queue_id"}, {"transport"}};
constexpr pyffi::Signature kDelivered{"Engine", "mark_transport_delivered", kDeliveredParams};

// Success half of the transport's verdict. It returns None, so a caller who needs to know whether
// the row now awaits an acknowledgement or is delivered has to ask outbound_status.
pyffi::PyResult<pyffi::Ref> mark_transport_delivered(EngineHandle& engine, const pyffi::Args& args) {
  std::string queue_id;
  std::string transport;
  if (!args.into(queue_id, transport)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto done = call.wait(ops::mark_transport_delivered(call.cell(), std::move(queue_id), std::move(transport)));
    return map_result(done, none);
  });
}

constexpr pyffi::Param kFailedParams[] = {
    {"queue_id"}, {"error_class"}, {"error_detail"}, {"transport"}, {"next_attempt_after_rfc3339"}};
constexpr pyffi::Signature kFailed{"Engine", "mark_transport_failed", kFailedParams};

// Failure half of the transport's verdict. The caller proposes the time of the next attempt, and
// the operation decides whether there will be one.
pyffi::PyResult<pyffi::Ref> mark_transport_failed(EngineHandle& engine, const pyffi::Args& args) {
  std::string queue_id;
  std::string error_class;
  std::string error_detail;
  std::string transport;
  std::string next_text;
  if (!args.into(queue_id, error_class, error_detail, transport, next_text)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The time is required and parsed even for an attempt that turns out to be the last, since the
    // outcome is known only after the operation has run. A malformed time therefore leaves the
    // failure unrecorded.
    auto next = parse_instant("next_attempt_after_rfc3339", next_text);
    if (!next) return pyffi::error_set();
    auto outcome = call.wait(ops::mark_transport_failed(call.cell(), std::move(queue_id), std::move(error_class),
                                                        std::move(error_detail), std::move(transport), *next));
    // Both outcomes have the same two keys, so Python code can read "attempt" without testing for
    // it first. A third failure that may be retried gives outcome "retrying" with attempt 3.
    return map_result(outcome, [](const ops::TransportFailureOutcome& o) {
      pyffi::DictBuilder dict;
      dict.set("outcome", o.abandoned ? "abandoned" : "retrying");
      // Written as two branches because std::nullopt and a plain number have no common type for a
      // conditional expression.
      if (o.abandoned)
        dict.set("attempt", std::nullopt);
      else
        dict.set("attempt", o.attempt);
      return dict.finish();
    });
  });
}

// Shared by the four signatures below, so renaming the parameter changes the keyword of all four
// Python methods.
constexpr pyffi::Param kQueueIdParams[] = {{"queue_id"}};
constexpr pyffi::Signature kReplayResolved{"Engine", "mark_replay_resolved", kQueueIdParams};
constexpr pyffi::Signature kStatus{"Engine", "outbound_status", kQueueIdParams};
constexpr pyffi::Signature kCancel{"Engine", "cancel_outbound", kQueueIdParams};
constexpr pyffi::Signature kReplay{"Engine", "replay_abandoned", kQueueIdParams};

// The methods that take a queue_id alone and return nothing.
template <common::Task<ops::OutboundResult<void>> (*Operation)(std::shared_ptr<engine::EngineCell>, std::string)>
pyffi::PyResult<pyffi::Ref> on_queue_id(EngineHandle& engine, const pyffi::Args& args) {
  std::string queue_id;
  if (!args.into(queue_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Operation is a template argument, so each queue operation gets a plain function of its own
    // that fits in the method table. Its result type is void, so the None returned does not tell
    // whether a row was changed.
    auto done = call.wait(Operation(call.cell(), std::move(queue_id)));
    return map_result(done, none);
  });
}

// Stands apart from on_queue_id because its operation yields a row, which has to be converted,
// where the others yield nothing.
pyffi::PyResult<pyffi::Ref> outbound_status(EngineHandle& engine, const pyffi::Args& args) {
  std::string queue_id;
  if (!args.into(queue_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto found = call.wait(ops::outbound_status(call.cell(), std::move(queue_id)));
    return map_result(found, optional_row);
  });
}

constexpr pyffi::Param kMatchParams[] = {{"in_reply_to_sha256"}, {"destination_key_id", "None"}};
constexpr pyffi::Signature kMatch{"Engine", "match_ack_to_outbound", kMatchParams};

// First half of the acknowledgement path: the caller finds the row by the hash of the body being
// answered, then passes that row's queue_id to mark_ack_received. These are two separate
// operations, so the row may change state between them.
pyffi::PyResult<pyffi::Ref> match_ack_to_outbound(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes hash;
  std::optional<std::string> destination_key_id;
  if (!args.into(hash, destination_key_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // A hash of another length could not equal a stored SHA-256, so without this check a caller's
    // mistake would look like "no such row".
    if (!check_hash_length("in_reply_to_sha256", hash)) return pyffi::error_set();
    auto found = call.wait(ops::match_ack_to_outbound(call.cell(), std::move(hash), std::move(destination_key_id)));
    return map_result(found, optional_row);
  });
}

constexpr pyffi::Param kAckParams[] = {{"queue_id"}, {"ack_envelope_bytes"}};
constexpr pyffi::Signature kAck{"Engine", "mark_ack_received", kAckParams};

// Second half of the acknowledgement path. The acknowledgement is handed on as raw bytes; nothing
// is decoded or compared with the row at this level.
pyffi::PyResult<pyffi::Ref> mark_ack_received(EngineHandle& engine, const pyffi::Args& args) {
  std::string queue_id;
  pyffi::Bytes ack;
  if (!args.into(queue_id, ack)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto done = call.wait(ops::mark_ack_received(call.cell(), std::move(queue_id), std::move(ack)));
    return map_result(done, none);
  });
}

// The sweeps take no arguments, and this file does not schedule them: each one runs when the host
// calls it.
constexpr pyffi::Signature kSweepAck{"Engine", "sweep_ack_timeouts", {}};
constexpr pyffi::Signature kSweepTtl{"Engine", "sweep_ttl_expired", {}};
constexpr pyffi::Signature kSweepClaims{"Engine", "sweep_expired_claims", {}};

// The pointer type fixes the shape of a sweep: it takes the engine cell and yields a count. An
// operation of another shape fails to compile where the table names it.
template <common::Task<ops::OutboundResult<std::uint64_t>> (*Sweep)(std::shared_ptr<engine::EngineCell>)>
pyffi::PyResult<pyffi::Ref> sweep(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto moved = call.wait(Sweep(call.cell()));
    // The count of rows moved is returned as a Python integer; 0 means there was nothing to repair
    // and is not an error.
    return map_result(moved, [](std::uint64_t n) { return pyffi::to_python(n); });
  });
}

constexpr pyffi::Param kListParams[] = {
    {"limit", "100"},          {"status", "None"},       {"destination_key_id", "None"},
    {"sender_key_id", "None"}, {"message_type", "None"}, {"enqueued_after_rfc3339", "None"}};
constexpr pyffi::Signature kList{"Engine", "list_outbound", kListParams};

pyffi::PyResult<pyffi::Ref> list_outbound(EngineHandle& engine, const pyffi::Args& args) {
  // The default is written twice, here as a number and in kListParams as the text "100". Change
  // both together.
  std::int64_t limit = 100;
  std::optional<std::string> status;
  // The three identifier filters are decoded directly into this struct. Status and enqueued_after
  // arrive as text and are converted inside the frame before they are stored.
  ops::OutboundFilter filter;
  std::optional<std::string> enqueued_after;
  if (!args.into(limit, status, filter.destination_key_id, filter.sender_key_id, filter.message_type, enqueued_after))
    return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    if (status) {
      filter.status = outbound::status_from_word(*status);
      // An unknown word leaves filter.status empty, which is also how "no status filter" looks.
      // Without this refusal a misspelt status would list rows of every status.
      if (!filter.status)
        return pyffi::raise(PyExc_ValueError, fmt::format("unknown status: {}", common::clipped_echo(*status)));
    }
    // None skips the block and leaves the time bound unset. A text that does not parse ends the
    // call, so it cannot widen the listing unnoticed.
    if (enqueued_after) {
      auto after = parse_instant("enqueued_after_rfc3339", *enqueued_after);
      if (!after) return pyffi::error_set();
      filter.enqueued_after = *after;
    }
    auto rows = call.wait(ops::list_outbound(call.cell(), std::move(filter), limit));
    return map_result(rows, row_list);
  });
}

}  // namespace
}  // namespace outbound_methods_unit

// The texts in this table describe the life of a row. Claiming moves it from pending to sending; a
// delivery report moves it to awaiting_ack or delivered, and an acknowledgement to delivered.
// Failures and overdue acknowledgements lead back to pending or on to abandoned, and
// replay_abandoned makes an abandoned row pending again.
std::span<const PyMethodDef> outbound_methods() {
  using namespace outbound_methods_unit;
  // Static, because the returned span points into it. The template instances of on_queue_id and
  // sweep look alike, so check that each signature stands beside the operation of the same name.
  static const PyMethodDef methods[] = {
      engine_method<kEnqueue, enqueue_outbound>(
          "Queues a signed envelope for a peer as a pending row; returns its queue_id."),
      engine_method<kClaim, claim_pending_outbound>(
          "Claims up to batch_size due rows for claimed_by under a lease of claim_duration_seconds;\n"
          "returns them as dicts, now 'sending', earliest due first."),
      engine_method<kDelivered, mark_transport_delivered>(
          "Records a transport's success for a row in 'sending' ('awaiting_ack' or 'delivered')."),
      engine_method<kFailed, mark_transport_failed>(
          "Records a failed attempt: {'outcome': 'retrying', 'attempt': n} with the row pending again at\n"
          "next_attempt_after, or {'outcome': 'abandoned', 'attempt': None} once attempts or lifetime are spent."),
      engine_method<kReplayResolved, on_queue_id<&ops::mark_replay_resolved>>(
          "Marks a live row delivered because the receiver already has the envelope; no effect otherwise."),
      engine_method<kMatch, match_ack_to_outbound>(
          "The 'awaiting_ack' row whose body SHA-256 is in_reply_to_sha256 (sent to destination_key_id when\n"
          "given), or None."),
      engine_method<kAck, mark_ack_received>(
          "Records the receiver's acknowledgement on an 'awaiting_ack' row, which becomes 'delivered'."),
      engine_method<kSweepAck, sweep<&ops::sweep_ack_timeouts>>(
          "Retries or abandons the 'awaiting_ack' rows whose acknowledgement is overdue; returns how many."),
      engine_method<kSweepTtl, sweep<&ops::sweep_ttl_expired>>(
          "Abandons the live rows whose lifetime ran out ('ttl_expired'); returns how many."),
      engine_method<kSweepClaims, sweep<&ops::sweep_expired_claims>>(
          "Returns the 'sending' rows whose lease ran out to 'pending'; returns how many."),
      engine_method<kStatus, outbound_status>("The row of queue_id as a dict, or None."),
      engine_method<kList, list_outbound>(
          "Rows matching every given filter (enqueued_after_rfc3339 inclusive), oldest first, at most limit."),
      engine_method<kCancel, on_queue_id<&ops::cancel_outbound>>(
          "Abandons a live row ('operator_cancel'); a finished or unknown row is left as it is."),
      engine_method<kReplay, on_queue_id<&ops::replay_abandoned>>(
          "Puts an abandoned or failed row back to 'pending', due now, with a fresh attempt budget."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
