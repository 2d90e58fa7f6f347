#include "daskor/store/outbound/outbound_queue.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/uuid.hpp"
#include "daskor/db/stored_instants.hpp"
#include "federation/store_directory_rows.hpp"
#include "outbound/grouped_writes.hpp"
#include "outbound/outbound_results.hpp"

namespace daskor::store {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kQueue = "vistrel.wendril_outbound_queue";

template <class T = void>
OutboundResult<T> outbound_refusal(OutboundError error) {
  return outbound_results::refusal<T>(std::move(error));
}
using outbound_results::backend_failure;
using outbound_results::invalid_argument;
constexpr auto outbound_unavailable = outbound_results::unavailable;

template <class T = void>
OutboundResult<T> not_in_state(std::string_view queue_id, std::string_view state) {
  return outbound_refusal<T>(OutboundError::InvalidTransition{fmt::format("queue_id {} not in '{}'", queue_id, state)});
}

// The id in the form the table keeps (lower-case hyphenated), or none for a
// text that is no UUID and so names no row.
std::optional<std::string> stored_queue_id(std::string_view queue_id) {
  auto parsed = common::parse_uuid(queue_id);
  if (!parsed) return std::nullopt;
  return common::to_string(*parsed);
}

// `t` moved by whole seconds, or none when the result is not an instant the
// store can hold.
std::optional<common::UtcTime> shift_seconds(const common::UtcTime& t, std::int64_t seconds) {
  common::UtcTime out = t;
  if (__builtin_add_overflow(t.seconds, seconds, &out.seconds)) return std::nullopt;
  if (!common::is_within_text_years(out)) return std::nullopt;
  return out;
}

// Whether more than `limit_seconds` have passed since `since`. A limit that
// ends past what the store can hold never runs out.
bool has_run_out(const common::UtcTime& now, const common::UtcTime& since, std::int64_t limit_seconds) {
  const auto deadline = shift_seconds(since, limit_seconds);
  return deadline && now > *deadline;
}

using outbound_results::in_transaction;

// Runs one guarded write; the number of rows it changed.
OutboundResult<std::int64_t> change_rows(db::Db& db, std::string_view sql, const db::SqlValues& values,
                                         std::string_view operation) {
  auto changed = db.execute(sql, values);
  if (!changed) return backend_failure<std::int64_t>(operation, changed.error());
  return *changed;
}

// What the failure report weighs, read from the row it reports on.
struct AttemptWeighing {
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  common::UtcTime enqueued_at;
  std::int64_t ttl_seconds = 0;

  static const auto& json_record() {
    using namespace common::json;
    using W = AttemptWeighing;
    static const auto r =
        record<W>("AttemptWeighing", field("attempt_count", &W::attempt_count), field("max_attempts", &W::max_attempts),
                  field("enqueued_at", &W::enqueued_at), field("ttl_seconds", &W::ttl_seconds));
    return r;
  }
};

// Why a row whose attempt just ended must be given up, if it must: a spent
// lifetime wins over spent attempts.
std::optional<AbandonedReason> reason_to_abandon(const common::UtcTime& now, const AttemptWeighing& row) {
  if (has_run_out(now, row.enqueued_at, row.ttl_seconds)) return AbandonedReason::ttl_expired;
  if (row.attempt_count >= row.max_attempts) return AbandonedReason::max_attempts;
  return std::nullopt;
}

// Every move to delivered clears the row's last error (its
// last_error_class and last_error_detail): what an earlier attempt failed
// for is over once the text is delivered. A row that still waits for its
// acknowledgement keeps it until then.
constexpr std::string_view kDeliveredClearsError = "last_error_class = NULL, last_error_detail = NULL";

constexpr std::string_view kInsert =
    "INSERT INTO vistrel.wendril_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
    "wendril_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, "
    "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, 'pending', $9, $10, $11, $12, $13, $14)";

constexpr std::string_view kDelivered =
    "UPDATE vistrel.wendril_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' "
    "END, transport_delivered_at = $1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE $1 END, "
    "last_error_class = CASE WHEN requires_ack THEN last_error_class END, "
    "last_error_detail = CASE WHEN requires_ack THEN last_error_detail END, "
    "last_transport = $2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $3::uuid AND status = 'sending'";

// The lease kept while its holder's send runs.
constexpr std::string_view kRenewClaim =
    "UPDATE vistrel.wendril_outbound_queue SET claimed_until = $1 "
    "WHERE claimed_by = $2 AND queue_id = $3::uuid AND status = 'sending'";

constexpr std::string_view kWeighAttempt =
    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM vistrel.wendril_outbound_queue "
    "WHERE queue_id = $1::uuid AND status = 'sending'";
// Both failure writes name the attempt they decided on, so a report that
// lost a race with a sweep, a cancel or a later claim changes nothing.
constexpr std::string_view kAbandonAttempt =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = $2, "
    "last_error_class = $3, last_error_detail = $4, last_transport = $5, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $6::uuid AND status = 'sending' AND attempt_count = $7";
constexpr std::string_view kRetryAttempt =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'pending', next_attempt_after = $1, last_error_class = $2, "
    "last_error_detail = $3, last_transport = $4, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $5::uuid AND status = 'sending' AND attempt_count = $6";

// Refused for good by the receiver: final, with the receiver's reason.
constexpr std::string_view kRefused =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'failed', last_error_class = $1, last_error_detail = $2, "
    "last_transport = $3, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $4::uuid AND status = 'sending'";

constexpr std::string_view kLiveCount =
    "SELECT COUNT(*) AS n FROM vistrel.wendril_outbound_queue "
    "WHERE sender_key_id = $1 AND status IN ('pending', 'sending', 'awaiting_ack')";

constexpr std::string_view kReplayResolved =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'delivered', delivered_at = $1, claimed_until = NULL, "
    "claimed_by = NULL, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = $2::uuid AND status IN ('pending', 'sending', 'awaiting_ack')";

constexpr std::string_view kAckReceived =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, ack_received_at = $2, "
    "delivered_at = $2, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = $3::uuid AND status = 'awaiting_ack'";
// The same of a row in any live state: one whose send is still under way
// gives up its lease (its report then finds it delivered).
constexpr std::string_view kLiveAckReceived =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, ack_received_at = $2, "
    "delivered_at = $2, claimed_until = NULL, claimed_by = NULL, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = $3::uuid AND status IN ('pending', 'sending', 'awaiting_ack')";

// What a sender can tell of a text its receiver took and never acknowledged:
// the causes its receiver's log names.
constexpr std::string_view kAckTimedOutDetail =
    "no ACK before ack_timeout_seconds expired: the receiver acknowledges a text only once its handler returned "
    "(not when its handler raised, when it has no URL for this node, or when it refused the text), or the answer "
    "was lost; the receiver's log says which";

constexpr std::string_view kLifetimeOver =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
    "abandoned_reason = 'ttl_expired', claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $2::uuid AND status IN ('pending', 'sending', 'awaiting_ack')";

constexpr std::string_view kCancel =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
    "abandoned_reason = 'operator_cancel', claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $2::uuid AND status IN ('pending', 'sending', 'awaiting_ack')";

// An operator's replay: of a row given up, or of one its receiver refused
// as final, once the operator mended what the refusal named.
constexpr std::string_view kReplay =
    "UPDATE vistrel.wendril_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = $1, "
    "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = $2::uuid AND status IN ('abandoned', 'failed')";

// The condition of a move of an awaiting_ack row decided on `row` as read:
// a row acknowledged, swept or sent again meanwhile is left alone.
std::string awaiting_as_read(db::Db& db, db::SqlValues& values, const OutboundAckTimeoutCandidate& row) {
  const std::string id = values.text(row.queue_id);
  const std::string delivered = values.instant(row.transport_delivered_at);
  const std::string attempt = values.int64(row.attempt_count);
  return fmt::format("queue_id = {}::uuid AND status = 'awaiting_ack' AND {} = {} AND attempt_count = {}", id,
                     db::sql_instant(db.dialect(), "transport_delivered_at"), db::sql_instant(db.dialect(), delivered),
                     attempt);
}

// An awaiting_ack row sent back, for the reason `error_class`: pending again
// `retry_after(attempt_count)` seconds from now, or abandoned once its
// attempts or lifetime are spent. The rows it changed.
OutboundResult<std::int64_t> send_back_awaiting(db::Db& db, const common::UtcTime& now,
                                                const OutboundAckTimeoutCandidate& row,
                                                const outbound::AckRetryDelay& retry_after,
                                                const std::string& error_class, const std::string& error_detail,
                                                std::string_view operation) {
  const auto give_up =
      reason_to_abandon(now, AttemptWeighing{row.attempt_count, row.max_attempts, row.enqueued_at, row.ttl_seconds});
  db::SqlValues values;
  std::string changes;
  if (give_up) {
    const std::string at = values.instant(now);
    const std::string reason = values.text(std::string(outbound::reason_word(*give_up)));
    changes = fmt::format("status = 'abandoned', abandoned_at = {}, abandoned_reason = {}", at, reason);
  } else {
    const auto retry_at = shift_seconds(now, std::max<std::int64_t>(0, retry_after(row.attempt_count))).value_or(now);
    changes = fmt::format("status = 'pending', next_attempt_after = {}", values.instant(retry_at));
  }
  const std::string error = values.text(error_class);
  const std::string detail = values.text(error_detail);
  const std::string sql = fmt::format("UPDATE {} SET {}, last_error_class = {}, last_error_detail = {} WHERE {}",
                                      kQueue, changes, error, detail, awaiting_as_read(db, values, row));
  return change_rows(db, sql, values, operation);
}

// One row of the acknowledgement time-out sweep.
OutboundResult<std::int64_t> time_out_ack(db::Db& db, const common::UtcTime& now,
                                          const OutboundAckTimeoutCandidate& row,
                                          const outbound::AckRetryDelay& retry_after) {
  static const std::string kTimedOut = "ack_timeout";
  static const std::string kDetail(kAckTimedOutDetail);
  return send_back_awaiting(db, now, row, retry_after, kTimedOut, kDetail, "sweep_ack_timeouts");
}

constexpr std::string_view kRefuseAwaiting = "refuse_awaiting";

// Where a refusal heard while `row` awaits its acknowledgement moves it. The
// rows it changed.
OutboundResult<std::int64_t> move_refused(db::Db& db, const common::UtcTime& now,
                                          const OutboundAckTimeoutCandidate& row,
                                          const outbound::AwaitingRefusal& refusal) {
  using outbound::RefusalMove;
  if (refusal.move == RefusalMove::retry)
    return send_back_awaiting(db, now, row, refusal.retry_after, refusal.error_class, refusal.error_detail,
                              kRefuseAwaiting);
  db::SqlValues values;
  std::string changes;
  if (refusal.move == RefusalMove::fail) {
    const std::string error = values.text(refusal.error_class);
    const std::string detail = values.text(refusal.error_detail);
    changes = fmt::format("status = 'failed', last_error_class = {}, last_error_detail = {}", error, detail);
  } else {
    changes = fmt::format("status = 'delivered', delivered_at = {}, {}", values.instant(now), kDeliveredClearsError);
  }
  const std::string sql = fmt::format("UPDATE {} SET {} WHERE {}", kQueue, changes, awaiting_as_read(db, values, row));
  return change_rows(db, sql, values, kRefuseAwaiting);
}

std::string list_statement(db::SqlDialect dialect, db::SqlValues& values, const OutboundFilter& filter,
                           std::int64_t limit) {
  std::string where = "1=1";
  if (filter.status)
    where += fmt::format(" AND status = {}", values.text(std::string(outbound::status_word(*filter.status))));
  if (filter.destination_key_id)
    where += fmt::format(" AND destination_key_id = {}", values.text(*filter.destination_key_id));
  if (filter.sender_key_id) where += fmt::format(" AND sender_key_id = {}", values.text(*filter.sender_key_id));
  if (filter.message_type) where += fmt::format(" AND message_type = {}", values.text(*filter.message_type));
  if (filter.enqueued_after)
    where += fmt::format(" AND {}",
                         db::sql_instant_compare(dialect, "enqueued_at", ">=", values.instant(*filter.enqueued_after)));
  return fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}, queue_id ASC LIMIT {}", outbound_column_list(), kQueue,
                     where, db::sql_instant_order(dialect, "enqueued_at"), values.int64(limit));
}

// A sweep in one transaction: `load(Db&)` reads the candidates, then
// `move(Db&, candidate)` moves each one that is due (the rows it changed, 0
// for one it leaves); the number moved.
template <class Load, class Move>
OutboundResult<std::uint64_t> sweep_rows(db::Db& db, std::string_view operation, Load load, Move move) {
  return in_transaction<std::uint64_t>(db, operation, [&](db::Db& tx) -> OutboundResult<std::uint64_t> {
    auto candidates = load(tx);
    if (!candidates) return outbound_refusal<std::uint64_t>(candidates.error());
    std::uint64_t moved = 0;
    for (const auto& row : *candidates) {
      auto changed = move(tx, row);
      if (!changed) return outbound_refusal<std::uint64_t>(changed.error());
      moved += static_cast<std::uint64_t>(*changed);
    }
    return moved;
  });
}

VISTREL_FRAME_DELETE_WARNING_OFF

// The statement of change_one_row, inside whatever job or group runs it.
OutboundResult<void> write_guarded_row(db::Db& db, std::string_view sql, const db::SqlValues& values,
                                       std::string_view operation, const std::string& queue_id,
                                       std::string_view required_state) {
  auto changed = change_rows(db, sql, values, operation);
  if (!changed) return outbound_refusal(changed.error());
  if (*changed == 0 && !required_state.empty()) return not_in_state(queue_id, required_state);
  return {};
}

// The oldest row waiting for the acknowledgement of `hash`, if any.
OutboundResult<std::optional<OutboundRow>> find_ack_match(db::Db& db, const Bytes& hash,
                                                          const std::optional<std::string>& destination) {
  using Found = std::optional<OutboundRow>;
  db::SqlValues values;
  const std::string& sql = outbound_match_ack_statement(db.dialect(), values, hash, destination);
  auto rows = load_outbound_rows(db, sql, values, "match_ack_to_outbound");
  if (!rows) return outbound_refusal<Found>(rows.error());
  if (rows->empty()) return Found();
  return Found(std::move(rows->front()));
}

// The live row of `destination` whose body hashes to `hash`, the one
// awaiting its acknowledgement first, then one being sent, then a pending
// one (each earliest enqueued first); through the index of a destination's
// rows by state.
OutboundResult<std::optional<OutboundRow>> find_live_ack_match(db::Db& db, const Bytes& hash,
                                                               const std::string& destination) {
  using Found = std::optional<OutboundRow>;
  static const std::string text = fmt::format(
      "SELECT {} FROM {} WHERE destination_key_id = $2 AND status IN ('awaiting_ack', 'sending', 'pending') AND "
      "body_sha256 = $1 ORDER BY CASE status WHEN 'awaiting_ack' THEN 0 WHEN 'sending' THEN 1 ELSE 2 END, "
      "queue_id ASC LIMIT 1",
      outbound_column_list(), kQueue);
  db::SqlValues values;
  values.blob(hash);
  values.text(destination);
  auto rows = load_outbound_rows(db, text, values, "match_ack_to_outbound");
  if (!rows) return outbound_refusal<Found>(rows.error());
  if (rows->empty()) return Found();
  return Found(std::move(rows->front()));
}

// Settles the row `found` names by `statement`, whose values are `mark`
// followed by the row's queue id: its queue id, or none when no row matched.
OutboundResult<std::optional<std::string>> mark_acknowledged(db::Db& db,
                                                             OutboundResult<std::optional<OutboundRow>> found,
                                                             std::string_view statement, const db::SqlValues& mark,
                                                             std::string_view operation) {
  using Settled = std::optional<std::string>;
  if (!found) return common::make_unexpected(std::move(found).error());
  if (!*found) return Settled();
  std::string queue_id = std::move((*found)->queue_id);
  db::SqlValues values = mark;
  values.text(queue_id);
  if (auto marked = write_guarded_row(db, statement, values, operation, queue_id, "awaiting_ack"); !marked)
    return common::make_unexpected(std::move(marked).error());
  return Settled(std::move(queue_id));
}

// One guarded write of the row `queue_id`: `values` followed by the id. With
// a `required_state`, a write that changed no row (or an id that is no UUID)
// is that state's refusal; without one it is a success that changed nothing.
common::Task<OutboundResult<void>> change_one_row(std::shared_ptr<GroupedWrites> group, std::string queue_id,
                                                  db::SqlValues values, std::string_view sql,
                                                  std::string_view operation, std::string_view required_state) {
  const auto id = stored_queue_id(queue_id);
  if (!id) co_return required_state.empty() ? OutboundResult<void>() : not_in_state(queue_id, required_state);
  values.text(*id);
  auto body = [queue_id, values = std::move(values), sql, operation, required_state](db::Db& db) {
    return write_guarded_row(db, sql, values, operation, queue_id, required_state);
  };
  co_return co_await group->run<void>(operation, std::move(body), false, *id);
}

bool by_due_time(const OutboundRow& a, const OutboundRow& b) { return a.next_attempt_after < b.next_attempt_after; }

// A pending row whose next attempt lies ahead, as a claim weighs it.
struct WaitingRow {
  std::string queue_id;
  std::int32_t attempt_count = 0;
  common::UtcTime next_attempt_after;
  common::UtcTime enqueued_at;
  std::optional<common::UtcTime> last_attempt_at;

  static const auto& json_record() {
    using namespace common::json;
    using W = WaitingRow;
    static const auto r =
        record<W>("WaitingRow", field("queue_id", &W::queue_id), field("attempt_count", &W::attempt_count),
                  field("next_attempt_after", &W::next_attempt_after), field("enqueued_at", &W::enqueued_at),
                  field("last_attempt_at", &W::last_attempt_at));
    return r;
  }
};

// Where a pending row that waits past now goes: a row never attempted whose
// enqueue lies after now (its enqueuer's clock ran ahead) goes back with its
// enqueue time to now, keeping the delay it was enqueued with; an attempted
// row whose next attempt lies past now plus its back-off is due at now plus
// that back-off. None: the row stays.
struct Move {
  common::UtcTime next_attempt_after;
  std::optional<common::UtcTime> enqueued_at;
};
std::optional<Move> move_of(const WaitingRow& row, const common::UtcTime& now,
                            const outbound::LongestBackoff& backoff) {
  if (row.attempt_count == 0 && !row.last_attempt_at) {
    if (row.enqueued_at <= now) return std::nullopt;
    const auto ahead = row.enqueued_at - now;
    return Move{row.next_attempt_after.plus(-ahead).value_or(now), now};
  }
  const auto due = shift_seconds(now, std::max<std::int64_t>(0, backoff(row.attempt_count)));
  if (!due || row.next_attempt_after <= *due) return std::nullopt;
  return Move{*due, std::nullopt};
}

// Every pending row that waits past now moves as move_of says. Each move
// names the row's state, attempt and later next attempt, so a row another
// claim moved meanwhile is left.
OutboundResult<void> bring_forward(db::Db& db, const common::UtcTime& now, const outbound::LongestBackoff& backoff) {
  constexpr std::string_view kOperation = "claim_pending_outbound";
  db::SqlValues after;
  const std::string at = after.instant(now);
  auto waiting = db.query_list<WaitingRow>(
      fmt::format("SELECT queue_id::text AS queue_id, attempt_count, next_attempt_after, enqueued_at, last_attempt_at "
                  "FROM {} WHERE status = 'pending' AND {}",
                  kQueue, db::sql_instant_compare(db.dialect(), "next_attempt_after", ">", at)),
      after);
  if (!waiting) return backend_failure<void>(kOperation, waiting.error());
  for (const WaitingRow& row : *waiting) {
    const auto move = move_of(row, now, backoff);
    if (!move) continue;
    db::SqlValues values;
    const std::string next = values.instant(move->next_attempt_after);
    const std::string enqueued = move->enqueued_at ? fmt::format(", enqueued_at = {}", values.instant(now)) : "";
    const std::string id = values.text(row.queue_id);
    const std::string attempt = values.int64(row.attempt_count);
    const std::string sql = fmt::format(
        "UPDATE {} SET next_attempt_after = {}{} WHERE queue_id = {}::uuid AND status = 'pending' AND "
        "attempt_count = {} AND {}",
        kQueue, next, enqueued, id, attempt, db::sql_instant_compare(db.dialect(), "next_attempt_after", ">", next));
    if (auto moved = change_rows(db, sql, values, kOperation); !moved) return outbound_refusal(moved.error());
  }
  return {};
}

}  // namespace

struct OutboundQueue::ClockWatch {
  explicit ClockWatch(Clock c) : clock(std::move(c)) {}

  // One reading, kept to the microsecond; a reading earlier than the one
  // before says the clock was put back. Read under the lock, so that the
  // readings of racing callers come in order.
  common::UtcTime read() {
    std::lock_guard lock(mutex);
    const common::UtcTime t = db::to_stored_instant(clock ? clock() : common::utc_now());
    if (last && t < *last) put_back = true;
    last = t;
    return t;
  }

  // Whether a claim at `now` with a lease of `lease_seconds` brings rows
  // forward: the first one, and each one for a lease after a step back.
  bool brings_forward(const common::UtcTime& now, std::int64_t lease_seconds) {
    std::lock_guard lock(mutex);
    if (put_back) {
      put_back = false;
      look_until = shift_seconds(now, std::max<std::int64_t>(lease_seconds, 0)).value_or(now);
    }
    return look_until && now <= *look_until;
  }

  Clock clock;
  std::mutex mutex;
  std::optional<common::UtcTime> last;
  bool put_back = true;  // until the first claim: rows a clock of before this handle wrote
  std::optional<common::UtcTime> look_until;
};

std::string_view outbound_insert_statement(db::SqlValues& values, const std::string& queue_id,
                                           const OutboundEnqueue& request, const common::UtcTime& enqueued_at) {
  values.text(queue_id);
  values.text(request.sender_key_id);
  values.text(request.destination_key_id);
  values.text(request.message_type);
  values.text(request.wendril_schema_version);
  values.blob(request.envelope_bytes);
  values.blob(request.body_sha256);
  values.int64(request.body_size_bytes);
  values.instant(enqueued_at);
  values.instant(request.next_attempt_after);
  values.int64(request.max_attempts);
  values.int64(request.ttl_seconds);
  values.boolean(request.requires_ack);
  values.optional_int64(request.ack_timeout_seconds);
  return kInsert;
}

// The claim: one statement picks, locks (PostgreSQL) and moves the due rows.
// PostgreSQL picks in a CTE, which a locking clause makes run exactly once,
// and skips the rows another claim holds; SQLite's one connection needs
// neither, and its planner serves the bare subquery from the due index where
// a CTE would cost it a scan of what it materialized.
std::string outbound_claim_statement(db::SqlDialect dialect, db::SqlValues& values, const common::UtcTime& now,
                                     std::int64_t batch, const common::UtcTime& lease_end,
                                     const std::string& claimed_by) {
  const std::string at = values.instant(now);
  const std::string most = values.int64(batch);
  const std::string until = values.instant(lease_end);
  const std::string by = values.text(claimed_by);
  const std::string due = db::sql_instant(dialect, "next_attempt_after");
  // SQLite's index over julianday(next_attempt_after) serves this order; it
  // is named, since without statistics the planner takes the (status,
  // enqueued_at) index and sorts every pending row.
  const std::string_view due_index =
      dialect == db::SqlDialect::sqlite ? " INDEXED BY wendril_outbound_queue_pending_due_instant" : "";
  const std::string pick = fmt::format(
      "SELECT queue_id AS picked_id FROM {0}{1} WHERE status = 'pending' AND {2} ORDER BY {3} ASC LIMIT {4}", kQueue,
      due_index, db::sql_instant_compare(dialect, "next_attempt_after", "<=", at), due, most);
  std::string prefix;
  std::string picked = pick;
  if (dialect == db::SqlDialect::postgres) {
    prefix = fmt::format("WITH picked AS ({} FOR UPDATE SKIP LOCKED) ", pick);
    picked = "SELECT picked_id FROM picked";
  }
  return fmt::format(
      "{}UPDATE {} SET status = 'sending', last_attempt_at = {}, attempt_count = attempt_count + 1, "
      "claimed_until = {}, claimed_by = {} WHERE queue_id IN ({}) RETURNING {}",
      prefix, kQueue, at, until, by, picked, outbound_column_list());
}

std::string_view outbound_delivered_statement(db::SqlValues& values, const common::UtcTime& now,
                                              const std::string& transport) {
  values.instant(now);
  values.text(transport);
  return kDelivered;
}

const std::string& outbound_match_ack_statement(db::SqlDialect dialect, db::SqlValues& values,
                                                const std::vector<std::uint8_t>& in_reply_to_sha256,
                                                const std::optional<std::string>& destination_key_id) {
  values.blob(in_reply_to_sha256);
  if (destination_key_id) values.text(*destination_key_id);
  // Every acknowledgement runs one of these four texts: each is built once.
  auto text = [](db::SqlDialect d, bool to_destination) {
    return fmt::format("SELECT {} FROM {} WHERE body_sha256 = $1 AND status = 'awaiting_ack'{} ORDER BY {}, "
                       "queue_id ASC LIMIT 1",
                       outbound_column_list(), kQueue, to_destination ? " AND destination_key_id = $2" : "",
                       db::sql_instant_order(d, "transport_delivered_at"));
  };
  static const std::string texts[2][2] = {{text(db::SqlDialect::sqlite, false), text(db::SqlDialect::sqlite, true)},
                                          {text(db::SqlDialect::postgres, false), text(db::SqlDialect::postgres, true)}};
  return texts[dialect == db::SqlDialect::sqlite ? 0 : 1][destination_key_id ? 1 : 0];
}

std::string_view outbound_ack_received_statement(db::SqlValues& values, const std::vector<std::uint8_t>& ack_bytes,
                                                 const common::UtcTime& now) {
  values.blob(ack_bytes);
  values.instant(now);
  return kAckReceived;
}

OutboundQueue::OutboundQueue(std::shared_ptr<db::DbLane> lane, Clock clock)
    : OutboundQueue(lane, std::make_shared<GroupedWrites>(lane), std::move(clock)) {}

OutboundQueue::OutboundQueue(std::shared_ptr<db::DbLane> lane, std::shared_ptr<GroupedWrites> group, Clock clock)
    : lane_(std::move(lane)), group_(std::move(group)), clock_(std::make_shared<ClockWatch>(std::move(clock))) {}

common::UtcTime OutboundQueue::now() const { return clock_->read(); }

namespace {

// A row naming a key id the directory does not hold, told alike on both
// dialects (SQLite's own text names no column, PostgreSQL's its constraint):
// which of the row's key ids is not held, read once the insert was refused.
common::Task<OutboundResult<std::string>> key_not_held(std::shared_ptr<db::DbLane> lane, std::string sender,
                                                       std::string destination, OutboundError refused) {
  auto body = [sender = std::move(sender), destination = std::move(destination),
               refused = std::move(refused)](db::Db& db) -> OutboundResult<std::string> {
    db::SqlValues ids;
    ids.text(sender);
    ids.text(destination);
    auto held = db.query_list<std::string>(
        "SELECT key_id FROM vistrel.federation_keys WHERE key_id IN ($1, $2)", ids,
        [](db::DbRow& row) { return row.text("key_id"); });
    if (!held) return outbound_refusal<std::string>(refused);
    const auto missing = [&](const std::string& id) { return std::find(held->begin(), held->end(), id) == held->end(); };
    const bool destination_missing = missing(destination);
    if (!destination_missing && !missing(sender)) return outbound_refusal<std::string>(refused);
    return outbound_refusal<std::string>(OutboundError::Backend{fmt::format(
        "enqueue_outbound: {} {} is not a key id the directory holds: store its signed key record first "
        "(put_public_key)",
        destination_missing ? "destination_key_id" : "sender_key_id",
        common::debug_quoted(destination_missing ? destination : sender))});
  };
  co_return co_await lane->run(std::move(body), outbound_unavailable);
}

}  // namespace

OutboundTask<std::string> OutboundQueue::enqueue_outbound(OutboundEnqueue request) const {
  constexpr std::string_view kOperation = "enqueue_outbound";
  std::string queue_id = federation::dirrows::new_uuid_text();
  db::SqlValues values;
  const std::string_view insert = outbound_insert_statement(values, queue_id, request, now());
  auto refused_by_key = std::make_shared<bool>(false);
  auto body = [queue_id = std::move(queue_id), values = std::move(values), insert, kOperation,
               refused_by_key](db::Db& db) -> OutboundResult<std::string> {
    auto inserted = db.execute(insert, values);
    if (!inserted) {
      *refused_by_key = inserted.error().violates(db::Constraint::foreign_key);
      return backend_failure<std::string>(kOperation, inserted.error());
    }
    return queue_id;
  };
  auto enqueued = co_await group_->run<std::string>(kOperation, std::move(body));
  if (!enqueued && *refused_by_key)
    co_return co_await key_not_held(lane_, std::move(request.sender_key_id), std::move(request.destination_key_id),
                                    std::move(enqueued).error());
  co_return enqueued;
}

OutboundTask<std::vector<OutboundRow>> OutboundQueue::claim_pending_outbound(std::int64_t batch_size,
                                                                             std::int64_t claim_duration_seconds,
                                                                             std::string claimed_by,
                                                                             LongestBackoff backoff) const {
  using Rows = std::vector<OutboundRow>;
  const common::UtcTime at = now();
  const auto lease_end = shift_seconds(at, claim_duration_seconds);
  if (!lease_end)
    co_return invalid_argument<Rows>(fmt::format("claim_duration_seconds out of range: {}", claim_duration_seconds));
  if (batch_size == 0) co_return Rows();
  const bool forward = backoff && clock_->brings_forward(at, claim_duration_seconds);
  auto body = [&, at, lease_end = *lease_end](db::Db& db) -> OutboundResult<Rows> {
    if (forward)
      if (auto brought = bring_forward(db, at, backoff); !brought) return outbound_refusal<Rows>(brought.error());
    db::SqlValues values;
    const std::string sql = outbound_claim_statement(db.dialect(), values, at, batch_size, lease_end, claimed_by);
    auto claimed = load_outbound_rows(db, sql, values, "claim_pending_outbound");
    if (claimed) std::stable_sort(claimed->begin(), claimed->end(), by_due_time);
    return claimed;
  };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<void> OutboundQueue::renew_claim(std::string queue_id, std::string claimed_by,
                                              std::int64_t claim_duration_seconds) const {
  const auto lease_end = shift_seconds(now(), claim_duration_seconds);
  if (!lease_end)
    co_return invalid_argument<void>(fmt::format("claim_duration_seconds out of range: {}", claim_duration_seconds));
  db::SqlValues values;
  values.instant(*lease_end);
  values.text(claimed_by);
  co_return co_await change_one_row(group_, std::move(queue_id), std::move(values), kRenewClaim, "renew_claim",
                                    "sending");
}

OutboundTask<void> OutboundQueue::mark_transport_delivered(std::string queue_id, std::string transport) const {
  db::SqlValues values;
  const std::string_view delivered = outbound_delivered_statement(values, now(), transport);
  co_return co_await change_one_row(group_, std::move(queue_id), std::move(values), delivered,
                                    "mark_transport_delivered", "sending");
}

OutboundTask<TransportFailureOutcome> OutboundQueue::mark_transport_failed(std::string queue_id,
                                                                           std::string error_class,
                                                                           std::string error_detail,
                                                                           std::string transport,
                                                                           common::UtcTime next_attempt_after) const {
  using Outcome = TransportFailureOutcome;
  const auto id = stored_queue_id(queue_id);
  if (!id) co_return not_in_state<Outcome>(queue_id, "sending");
  constexpr std::string_view kOperation = "mark_transport_failed";
  auto body = [queue_id = std::move(queue_id), id = *id, error_class = std::move(error_class),
               error_detail = std::move(error_detail), transport = std::move(transport), next_attempt_after,
               at = now(), kOperation](db::Db& db) -> OutboundResult<Outcome> {
    db::SqlValues key;
    key.text(id);
    auto weighed = db.query_optional<AttemptWeighing>(kWeighAttempt, key);
    if (!weighed) return backend_failure<Outcome>(kOperation, weighed.error());
    if (!*weighed) return not_in_state<Outcome>(queue_id, "sending");
    const AttemptWeighing& row = **weighed;
    const auto reason = reason_to_abandon(at, row);
    db::SqlValues values;
    if (reason) {
      values.instant(at);
      values.text(std::string(outbound::reason_word(*reason)));
    } else {
      values.instant(next_attempt_after);
    }
    values.text(error_class);
    values.text(error_detail);
    values.text(transport);
    values.text(id);
    values.int64(row.attempt_count);
    auto changed = change_rows(db, reason ? kAbandonAttempt : kRetryAttempt, values, kOperation);
    if (!changed) return outbound_refusal<Outcome>(changed.error());
    if (*changed == 0) return not_in_state<Outcome>(queue_id, "sending");
    return Outcome{reason.has_value(), row.attempt_count};
  };
  const std::string row = *id;
  co_return co_await group_->run<Outcome>(kOperation, std::move(body), false, row);
}

OutboundTask<void> OutboundQueue::mark_transport_refused(std::string queue_id, std::string error_class,
                                                         std::string error_detail, std::string transport) const {
  db::SqlValues values;
  values.text(error_class);
  values.text(error_detail);
  values.text(transport);
  co_return co_await change_one_row(group_, std::move(queue_id), std::move(values), kRefused,
                                    "mark_transport_refused", "sending");
}

OutboundTask<std::int64_t> OutboundQueue::live_outbound_count(std::string sender_key_id) const {
  auto body = [&](db::Db& db) -> OutboundResult<std::int64_t> {
    db::SqlValues values;
    values.text(sender_key_id);
    auto n = db.query_one<std::int64_t>(kLiveCount, values, [](db::DbRow& r) { return r.int64("n"); });
    if (!n) return backend_failure<std::int64_t>("live_outbound_count", n.error());
    return *n;
  };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<void> OutboundQueue::mark_replay_resolved(std::string queue_id) const {
  db::SqlValues values;
  values.instant(now());
  co_return co_await change_one_row(group_, std::move(queue_id), std::move(values), kReplayResolved,
                                    "mark_replay_resolved", "");
}

OutboundTask<std::optional<OutboundRow>> OutboundQueue::match_ack_to_outbound(
    Bytes in_reply_to_sha256, std::optional<std::string> destination_key_id) const {
  auto body = [&](db::Db& db) { return find_ack_match(db, in_reply_to_sha256, destination_key_id); };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<void> OutboundQueue::mark_ack_received(std::string queue_id, Bytes ack_envelope_bytes) const {
  db::SqlValues values;
  const std::string_view received = outbound_ack_received_statement(values, ack_envelope_bytes, now());
  co_return co_await change_one_row(group_, std::move(queue_id), std::move(values), received, "mark_ack_received",
                                    "awaiting_ack");
}

OutboundTask<std::optional<std::string>> OutboundQueue::acknowledge_outbound(
    Bytes in_reply_to_sha256, std::optional<std::string> destination_key_id, Bytes ack_envelope_bytes) const {
  using Settled = std::optional<std::string>;
  constexpr std::string_view kOperation = "mark_ack_received";
  db::SqlValues mark;
  const std::string_view received = outbound_ack_received_statement(mark, ack_envelope_bytes, now());
  auto body = [hash = std::move(in_reply_to_sha256), destination = std::move(destination_key_id),
               mark = std::move(mark), received, kOperation](db::Db& db) -> OutboundResult<Settled> {
    return mark_acknowledged(db, find_ack_match(db, hash, destination), received, mark, kOperation);
  };
  co_return co_await group_->run<Settled>(kOperation, std::move(body));
}

OutboundTask<std::optional<std::string>> OutboundQueue::acknowledge_live_outbound(Bytes in_reply_to_sha256,
                                                                                  std::string destination_key_id,
                                                                                  Bytes ack_envelope_bytes) const {
  using Settled = std::optional<std::string>;
  constexpr std::string_view kOperation = "mark_ack_received";
  db::SqlValues mark;
  mark.blob(ack_envelope_bytes);
  mark.instant(now());
  auto body = [hash = std::move(in_reply_to_sha256), destination = std::move(destination_key_id),
               mark = std::move(mark), kOperation](db::Db& db) -> OutboundResult<Settled> {
    return mark_acknowledged(db, find_live_ack_match(db, hash, destination), kLiveAckReceived, mark, kOperation);
  };
  co_return co_await group_->run<Settled>(kOperation, std::move(body));
}

OutboundTask<std::optional<std::string>> OutboundQueue::refuse_awaiting(Bytes body_sha256,
                                                                        std::string destination_key_id,
                                                                        outbound::AwaitingRefusal refusal) const {
  using Moved = std::optional<std::string>;
  auto body = [hash = std::move(body_sha256), destination = std::optional<std::string>(std::move(destination_key_id)),
               refusal = std::move(refusal), at = now()](db::Db& db) -> OutboundResult<Moved> {
    auto found = find_ack_match(db, hash, destination);
    if (!found) return common::make_unexpected(std::move(found).error());
    if (!*found || !(*found)->transport_delivered_at) return Moved();
    const OutboundRow& row = **found;
    const OutboundAckTimeoutCandidate as_read{row.queue_id,
                                              *row.transport_delivered_at,
                                              row.ack_timeout_seconds,
                                              row.attempt_count,
                                              row.max_attempts,
                                              row.enqueued_at,
                                              row.ttl_seconds};
    auto moved = move_refused(db, at, as_read, refusal);
    if (!moved) return common::make_unexpected(std::move(moved).error());
    return *moved == 0 ? Moved() : Moved(row.queue_id);
  };
  co_return co_await group_->run<Moved>(kRefuseAwaiting, std::move(body));
}

OutboundTask<std::uint64_t> OutboundQueue::sweep_ack_timeouts(std::int64_t retry_after_seconds) const {
  co_return co_await sweep_ack_timeouts([retry_after_seconds](std::int32_t) { return retry_after_seconds; });
}

OutboundTask<std::uint64_t> OutboundQueue::sweep_ack_timeouts(outbound::AckRetryDelay retry_after) const {
  auto body = [at = now(), retry_after = std::move(retry_after)](db::Db& db) {
    return sweep_rows(
        db, "sweep_ack_timeouts", load_ack_timeout_candidates,
        [at, &retry_after](db::Db& tx, const OutboundAckTimeoutCandidate& row) -> OutboundResult<std::int64_t> {
          if (!row.ack_timeout_seconds || !has_run_out(at, row.transport_delivered_at, *row.ack_timeout_seconds))
            return 0;
          return time_out_ack(tx, at, row, retry_after);
        });
  };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<std::uint64_t> OutboundQueue::sweep_ttl_expired() const {
  auto body = [at = now()](db::Db& db) {
    return sweep_rows(db, "sweep_ttl_expired", load_ttl_sweep_candidates,
                      [at](db::Db& tx, const OutboundTtlCandidate& row) -> OutboundResult<std::int64_t> {
                        if (!has_run_out(at, row.enqueued_at, row.ttl_seconds)) return 0;
                        db::SqlValues values;
                        values.instant(at);
                        values.text(row.queue_id);
                        return change_rows(tx, kLifetimeOver, values, "sweep_ttl_expired");
                      });
  };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<std::uint64_t> OutboundQueue::sweep_expired_claims() const {
  // One statement of many rows. On PostgreSQL it locks them first, in
  // queue_id order, the order of every transaction over several queue rows
  // (outbound/grouped_writes.hpp); a deadlock met all the same (with an
  // acknowledgement) runs it once more.
  auto body = [at = now()](db::Db& db) {
    return outbound_results::once_more_after_a_deadlock(db, [at](db::Db& d) -> OutboundResult<std::uint64_t> {
      db::SqlValues values;
      const std::string before = values.instant(at);
      const std::string expired = fmt::format("status = 'sending' AND claimed_until IS NOT NULL AND {}",
                                              db::sql_instant_compare(d.dialect(), "claimed_until", "<", before));
      const std::string rows =
          d.dialect() == db::SqlDialect::postgres
              ? fmt::format("queue_id IN (SELECT queue_id FROM {} WHERE {} ORDER BY queue_id FOR UPDATE)", kQueue,
                            expired)
              : expired;
      // The lost attempt's outcome is unknown: the failure an earlier attempt
      // recorded is not named as the last one's.
      const std::string sql = fmt::format(
          "UPDATE {} SET status = 'pending', claimed_until = NULL, claimed_by = NULL, last_error_class = NULL, "
          "last_error_detail = NULL WHERE {}",
          kQueue, rows);
      auto changed = change_rows(d, sql, values, "sweep_expired_claims");
      if (!changed) return outbound_refusal<std::uint64_t>(changed.error());
      return static_cast<std::uint64_t>(*changed);
    });
  };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<std::optional<OutboundRow>> OutboundQueue::outbound_status(std::string queue_id) const {
  const auto id = stored_queue_id(queue_id);
  if (!id) co_return std::optional<OutboundRow>();
  auto body = [&](db::Db& db) { return load_outbound_row(db, *id); };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<std::vector<OutboundRow>> OutboundQueue::list_outbound(OutboundFilter filter, std::int64_t limit) const {
  auto body = [&](db::Db& db) {
    db::SqlValues values;
    const std::string sql = list_statement(db.dialect(), values, filter, limit);
    return load_outbound_rows(db, sql, values, "list_outbound");
  };
  co_return co_await lane_->run(std::move(body), outbound_unavailable);
}

OutboundTask<void> OutboundQueue::cancel_outbound(std::string queue_id) const {
  db::SqlValues values;
  values.instant(now());
  co_return co_await change_one_row(group_, std::move(queue_id), std::move(values), kCancel, "cancel_outbound", "");
}

OutboundTask<void> OutboundQueue::replay_abandoned(std::string queue_id) const {
  db::SqlValues values;
  values.instant(now());
  co_return co_await change_one_row(group_, std::move(queue_id), std::move(values), kReplay, "replay_abandoned",
                                    "abandoned' or 'failed");
}

VISTREL_FRAME_DELETE_WARNING_ON

outbound::WriteGroupCounts OutboundQueue::grouped_counts() const { return group_->counts(); }

}  // namespace daskor::store
