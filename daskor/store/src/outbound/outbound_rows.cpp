/*
 * Selects rows of the outbound queue through the db::Db layer and turns them into records,
 * reporting failures as OutboundError::Backend. The loaders hand a statement to outbound_list,
 * which runs it, maps row by row and puts the operation's name before any error text. Full rows
 * pass through row_to_outbound, which checks the stored words and the hash length before the
 * record is built; the sweep loaders map their few columns directly. Nothing is written here, so
 * claiming, expiring or retrying a row is left to the caller.
 */
#include "daskor/store/outbound/outbound_rows.hpp"

#include <utility>

#include <fmt/format.h>

namespace daskor::store {

namespace {

// Columns are read back by name, and the alias fixes that name for the cast queue_id.
// outbound_column_list hands out the same text, so a statement built elsewhere can feed
// load_outbound_rows.
constexpr std::string_view kOutboundColumns =
    "queue_id::text AS queue_id, sender_key_id, destination_key_id, message_type, wendril_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by";

// In queue_id order, the order a sweep then moves them in: the order every
// transaction over several queue rows takes them (outbound/grouped_writes.hpp).
constexpr std::string_view kTtlCandidates =
    "SELECT queue_id::text AS queue_id, enqueued_at, ttl_seconds FROM vistrel.wendril_outbound_queue "
    "WHERE status IN ('pending', 'sending', 'awaiting_ack') ORDER BY queue_id";
constexpr std::string_view kAckCandidates =
    "SELECT queue_id::text AS queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, "
    "enqueued_at, ttl_seconds FROM vistrel.wendril_outbound_queue WHERE status = 'awaiting_ack' ORDER BY queue_id";

OutboundError outbound_backend_error(std::string text) { return OutboundError::Backend{std::move(text)}; }

OutboundError decode_failure(std::string_view column, const db::DbError& cause) {
  return outbound_backend_error(fmt::format("decode column {}: {}", column, cause.message()));
}

// Every row of one statement mapped in order, its failure under the
// operation's name.
template <class T, class Map>
OutboundResult<std::vector<T>> outbound_list(db::Db& db, std::string_view sql, const db::SqlValues& values,
                                             std::string_view operation, Map map) {
  std::vector<T> out;
  // The mapper fails with an OutboundError, which the callback's DbResult does not carry, so the
  // error is kept outside the lambda and looked at once the query has returned.
  std::optional<OutboundError> failed;
  auto ran = db.query(sql, values, [&](db::DbRow& row) -> db::DbResult<bool> {
    OutboundResult<T> mapped = map(row);
    if (!mapped) {
      failed = std::move(mapped).error();
      return false;
    }
    out.push_back(std::move(*mapped));
    return true;
  });
  // A failure of the query itself replaces one left by the mapper, so at most one error is
  // reported.
  if (!ran) failed = outbound_backend_error(ran.error().message());
  if (failed) {
    // The bare detail is taken out so that the operation's name goes straight in front of it, as
    // in "outbound_status: decode column status: ...".
    const auto* backend = failed->get_if<OutboundError::Backend>();
    return common::make_unexpected(
        outbound_backend_error(fmt::format("{}: {}", operation, backend ? backend->detail : failed->message())));
  }
  return out;
}

template <class T>
OutboundResult<T> outbound_record(db::DbRow& row) {
  auto record = row.record<T>();
  if (!record) {
    const auto* decode = record.error().template get_if<db::DbError::Decode>();
    return common::make_unexpected(decode_failure(decode ? decode->column : "", record.error()));
  }
  return std::move(*record);
}

}  // namespace

std::string_view outbound_column_list() { return kOutboundColumns; }

// The checks by hand come before the record mapping, so an unknown word or a hash of the wrong
// size is reported with that word or size. The first failing check ends the mapping: status, then
// abandoned_reason, then body_sha256.
OutboundResult<OutboundRow> row_to_outbound(db::DbRow& row) {
  auto status = row.text("status");
  if (!status) return common::make_unexpected(decode_failure("status", status.error()));
  if (!outbound::status_from_word(*status))
    return common::make_unexpected(
        outbound_backend_error(fmt::format("unknown status in wendril_outbound_queue: {}", *status)));
  auto reason = row.optional_text("abandoned_reason");
  if (!reason) return common::make_unexpected(decode_failure("abandoned_reason", reason.error()));
  // Two levels are tested: the result says whether the column could be read, the optional inside
  // it whether there is a word. A row with no reason passes.
  if (*reason && !outbound::reason_from_word(**reason))
    return common::make_unexpected(outbound_backend_error(fmt::format("unknown abandoned_reason: {}", **reason)));
  auto sha = row.blob("body_sha256");
  if (!sha) return common::make_unexpected(decode_failure("body_sha256", sha.error()));
  if (sha->size() != outbound::kBodySha256Size)
    return common::make_unexpected(
        outbound_backend_error(fmt::format("body_sha256 wrong length: {} (expected 32)", sha->size())));
  return outbound_record<OutboundRow>(row);
}

OutboundResult<std::vector<OutboundRow>> load_outbound_rows(db::Db& db, std::string_view sql,
                                                            const db::SqlValues& values, std::string_view operation) {
  return outbound_list<OutboundRow>(db, sql, values, operation, [](db::DbRow& r) { return row_to_outbound(r); });
}

OutboundResult<std::optional<OutboundRow>> load_outbound_row(db::Db& db, std::string_view queue_id) {
  // Compared as a UUID, so PostgreSQL finds the row through its key; the
  // caller passes only text that reads as one.
  const std::string sql =
      fmt::format("SELECT {} FROM vistrel.wendril_outbound_queue WHERE queue_id = $1::uuid", kOutboundColumns);
  db::SqlValues values;
  values.text(std::string(queue_id));
  auto rows = load_outbound_rows(db, sql, values, "outbound_status");
  if (!rows) return common::make_unexpected(std::move(rows).error());
  // No row is a successful empty result, so the caller can tell an unknown id from a failed query.
  if (rows->empty()) return std::optional<OutboundRow>();
  return std::optional<OutboundRow>(std::move(rows->front()));
}

OutboundResult<std::vector<std::string>> load_claim_candidates(db::Db& db, const common::UtcTime& now,
                                                               std::int64_t limit) {
  db::SqlValues values;
  const std::string at = values.instant(now);
  const std::string most = values.int64(limit);
  // Sorting goes by the due time, and the due test includes equality: with now at 10:05 and a
  // limit of 1, rows due at 10:00 and 10:05 both qualify and the 10:00 one is returned.
  const std::string due = db::sql_instant(db.dialect(), "next_attempt_after");
  const std::string sql = fmt::format(
      "SELECT queue_id::text AS queue_id FROM vistrel.wendril_outbound_queue WHERE status = 'pending' AND {} "
      "ORDER BY {} ASC LIMIT {}",
      db::sql_instant_compare(db.dialect(), "next_attempt_after", "<=", at), due, most);
  return outbound_list<std::string>(db, sql, values, "claim_pending_outbound",
                                    [](db::DbRow& r) -> OutboundResult<std::string> {
                                      auto id = r.text("queue_id");
                                      if (!id) return common::make_unexpected(decode_failure("queue_id", id.error()));
                                      return std::move(*id);
                                    });
}

// Takes no clock: rows in the three open statuses are returned with their enqueue time and TTL,
// and deciding which have expired is left to the caller.
OutboundResult<std::vector<OutboundTtlCandidate>> load_ttl_sweep_candidates(db::Db& db) {
  return outbound_list<OutboundTtlCandidate>(db, kTtlCandidates, db::SqlValues(), "sweep_ttl_expired",
                                             outbound_record<OutboundTtlCandidate>);
}

OutboundResult<std::vector<OutboundAckTimeoutCandidate>> load_ack_timeout_candidates(db::Db& db) {
  return outbound_list<OutboundAckTimeoutCandidate>(db, kAckCandidates, db::SqlValues(), "sweep_ack_timeouts",
                                                    outbound_record<OutboundAckTimeoutCandidate>);
}

}  // namespace daskor::store
