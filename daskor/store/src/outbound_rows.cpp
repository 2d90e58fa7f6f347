/*
 * Loads outbound queue rows straight from a SQLite or PostgreSQL connection, with one overload per
 * driver for each query. On the SQLite side a row mapper fails with the driver's error type; on
 * the PostgreSQL side pg_list takes mapping failures as plain text. The loaders of both end in
 * OutboundError::Backend with the operation's name first. The two overloads of row_to_outbound
 * make the same checks in the same order, so a rule changed in one has to be changed in the other
 * if both databases are to accept the same rows.
 */
#include "daskor/store/outbound_rows.hpp"

#include <utility>

#include <fmt/format.h>

#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"
#include "row_frames.hpp"

namespace daskor::store {

namespace {

// Positions in the outbound column list that the mapper's own failures name.
constexpr int kBodySha256Position = 6;
// Positions count from zero in the column list: queue_id is 0, body_sha256 6, status 8 and
// abandoned_reason 15. They are written by hand, so adding or moving a column ahead of these means
// changing the numbers too.
constexpr int kStatusPosition = 8;
constexpr int kAbandonedReasonPosition = 15;

// Holds the same columns in the same order as kPgColumns, which differs only in casting queue_id
// to text.
constexpr std::string_view kSqliteColumns =
    "queue_id, sender_key_id, destination_key_id, message_type, wendril_schema_version, envelope_bytes, "
    "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by";
constexpr std::string_view kPgColumns =
    "queue_id::text AS queue_id, sender_key_id, destination_key_id, message_type, wendril_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by";

// SQLite compares instants through julianday(), so a stored text of any
// offset or fraction compares as the instant it names.
constexpr std::string_view kSqliteClaimCandidates =
    "SELECT queue_id FROM wendril_outbound_queue WHERE status = 'pending' "
    "AND julianday(next_attempt_after) <= julianday(?1) ORDER BY julianday(next_attempt_after) ASC LIMIT ?2";
// $1 is bound as a timestamptz, so the column is compared directly, without a conversion as on
// SQLite. A plain SELECT takes no row locks, so a row may have changed status by the time the
// caller acts on its id.
constexpr std::string_view kPgClaimCandidates =
    "SELECT queue_id::text AS queue_id FROM vistrel.wendril_outbound_queue WHERE status = 'pending' "
    "AND next_attempt_after <= $1 ORDER BY next_attempt_after ASC LIMIT $2";
// Closed rows are shut out by name, so a row in any other status is returned, including one whose
// status word is added later. The rows come in no promised order.
constexpr std::string_view kSqliteTtlCandidates =
    "SELECT queue_id, enqueued_at, ttl_seconds FROM wendril_outbound_queue "
    "WHERE status NOT IN ('delivered', 'abandoned')";
constexpr std::string_view kPgTtlCandidates =
    "SELECT queue_id::text AS queue_id, enqueued_at, ttl_seconds FROM vistrel.wendril_outbound_queue "
    "WHERE status NOT IN ('delivered', 'abandoned')";
constexpr std::string_view kSqliteAckCandidates =
    "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, enqueued_at, "
    "ttl_seconds FROM wendril_outbound_queue WHERE status = 'awaiting_ack'";
constexpr std::string_view kPgAckCandidates =
    "SELECT queue_id::text AS queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, "
    "enqueued_at, ttl_seconds FROM vistrel.wendril_outbound_queue WHERE status = 'awaiting_ack'";

OutboundError backend_error(std::string text) { return OutboundError::Backend{std::move(text)}; }

// T is named only to give the return type; the error itself does not depend on it, so list and
// optional loaders can share this.
template <class T>
OutboundResult<T> failed(std::string_view operation, std::string_view cause) {
  return common::make_unexpected(backend_error(fmt::format("{}: {}", operation, cause)));
}

SqliteError conversion(std::string_view type, int position, std::string detail) {
  return SqliteError::Conversion{std::string(type), position, std::move(detail)};
}

// The SQLite list of one statement, its failure under the operation's name.
template <class T, class Map>
OutboundResult<std::vector<T>> sqlite_list(SqliteConnection& c, std::string_view sql,
                                           std::initializer_list<SqlParam> params, std::string_view operation,
                                           Map map) {
  // One check covers both the statement and the mapping, since the mapper fails with the driver's
  // own error type.
  auto rows = c.query_list(sql, params, map);
  if (!rows) return failed<std::vector<T>>(operation, rows.error().message());
  return std::move(*rows);
}

// The PostgreSQL rows of one statement mapped in order; the first failure
// ends the list.
template <class T, class Map>
OutboundResult<std::vector<T>> pg_list(PgConnection& c, std::string_view sql, std::span<const PgParam> params,
                                       std::string_view operation, Map map) {
  auto result = c.query(sql, params);
  if (!result) return failed<std::vector<T>>(operation, result.error().message());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(result->row_count()));
  for (const PgRow& row : result->rows()) {
    auto mapped = map(row);
    // A row that fails discards the rows mapped before it: the caller gets the error and no
    // partial list.
    if (!mapped) return failed<std::vector<T>>(operation, mapped.error());
    out.push_back(std::move(*mapped));
  }
  return out;
}

template <class T>
common::Result<T, std::string> pg_record(const PgRow& row) {
  return decode_pg_record<T>(row);
}

}  // namespace

std::string_view outbound_column_list(SqlDialect dialect) {
  return dialect == SqlDialect::sqlite ? kSqliteColumns : kPgColumns;
}

// The driver can read an unknown word or a short hash without trouble, so those are turned into
// Conversion errors here, with the column's position, before the whole record is read.
SqliteResult<OutboundRow> row_to_outbound(const SqliteRow& row) {
  auto status = row.text("status");
  if (!status) return common::make_unexpected(std::move(status).error());
  if (!outbound::status_from_word(*status))
    return common::make_unexpected(conversion("Text", kStatusPosition, fmt::format("unknown status: {}", *status)));
  auto reason = row.optional_text("abandoned_reason");
  if (!reason) return common::make_unexpected(std::move(reason).error());
  if (*reason && !outbound::reason_from_word(**reason))
    return common::make_unexpected(
        conversion("Text", kAbandonedReasonPosition, fmt::format("unknown abandoned_reason: {}", **reason)));
  auto sha = row.blob("body_sha256");
  if (!sha) return common::make_unexpected(std::move(sha).error());
  if (sha->size() != outbound::kBodySha256Size)
    return common::make_unexpected(
        conversion("Blob", kBodySha256Position, fmt::format("body_sha256 wrong length: {}", sha->size())));
  return read_sqlite_row<OutboundRow>(row);
}

// Fails with OutboundError where the SQLite overload returns a driver error, and names the column
// in the text instead of by position. No operation name is added here; load_outbound_row does
// that.
OutboundResult<OutboundRow> row_to_outbound(const PgRow& row) {
  auto decode_failure = [](std::string_view column, const PgError& e) {
    return common::make_unexpected(backend_error(fmt::format("decode column {}: {}", column, e.message())));
  };
  auto status = row.text("status");
  if (!status) return decode_failure("status", status.error());
  if (!outbound::status_from_word(*status))
    return common::make_unexpected(backend_error(fmt::format("unknown status in wendril_outbound_queue: {}", *status)));
  auto reason = row.optional_text("abandoned_reason");
  if (!reason) return decode_failure("abandoned_reason", reason.error());
  if (*reason && !outbound::reason_from_word(**reason))
    return common::make_unexpected(backend_error(fmt::format("unknown abandoned_reason: {}", **reason)));
  auto sha = row.bytea("body_sha256");
  if (!sha) return decode_failure("body_sha256", sha.error());
  if (sha->size() != outbound::kBodySha256Size)
    return common::make_unexpected(
        backend_error(fmt::format("body_sha256 wrong length: {} (expected 32)", sha->size())));
  // The record decoder's error is already text, so it is wrapped as it stands.
  auto record = decode_pg_record<OutboundRow>(row);
  if (!record) return common::make_unexpected(backend_error(std::move(record).error()));
  return std::move(*record);
}

OutboundResult<std::optional<OutboundRow>> load_outbound_row(SqliteConnection& c, std::string_view queue_id) {
  const std::string sql = fmt::format("SELECT {} FROM wendril_outbound_queue WHERE queue_id = ?1", kSqliteColumns);
  // The lambda picks the overload for SqliteRow, as the bare name row_to_outbound stands for two
  // functions.
  auto row = c.query_optional(sql, {SqlParam(queue_id)}, [](const SqliteRow& r) { return row_to_outbound(r); });
  if (!row) return failed<std::optional<OutboundRow>>("outbound_status", row.error().message());
  return std::move(*row);
}

OutboundResult<std::optional<OutboundRow>> load_outbound_row(PgConnection& c, std::string_view queue_id) {
  // The id is compared as text: a text that is no UUID finds nothing rather
  // than failing the statement.
  const std::string sql =
      fmt::format("SELECT {} FROM vistrel.wendril_outbound_queue WHERE queue_id::text = $1", kPgColumns);
  // The span passed below points at this local, so it has to stay alive until pg_list returns.
  const PgParam id = PgParam::text(queue_id);
  auto rows =
      pg_list<OutboundRow>(c, sql, std::span<const PgParam>(&id, 1), "outbound_status",
                           [](const PgRow& r) -> common::Result<OutboundRow, std::string> {
                             auto mapped = row_to_outbound(r);
                             // The mapper fails only with Backend; its text goes under the
                             // operation's name.
                             if (!mapped) {
                               const auto* backend = mapped.error().get_if<OutboundError::Backend>();
                               return common::make_unexpected(backend ? backend->detail : mapped.error().message());
                             }
                             return std::move(*mapped);
                           });
  if (!rows) return common::make_unexpected(std::move(rows).error());
  // An empty list is still a success, so the caller can tell an id that is not in the table from a
  // failed query.
  if (rows->empty()) return std::optional<OutboundRow>();
  return std::optional<OutboundRow>(std::move(rows->front()));
}

OutboundResult<std::vector<std::string>> load_claim_candidates(SqliteConnection& c, const common::UtcTime& now,
                                                               std::int64_t limit) {
  // The parameters follow ?1 and ?2: first the time, then the limit. Of pending rows due at 10:00,
  // 10:03 and 10:10, a call at 10:05 with a limit of 5 returns the first two, earliest due time
  // first.
  return sqlite_list<std::string>(c, kSqliteClaimCandidates, {SqlParam::timestamp(now), SqlParam(limit)},
                                  "claim_pending_outbound", [](const SqliteRow& r) { return r.text("queue_id"); });
}

OutboundResult<std::vector<std::string>> load_claim_candidates(PgConnection& c, const common::UtcTime& now,
                                                               std::int64_t limit) {
  // Array order is placeholder order: the time is $1 and the limit $2.
  const PgParam params[] = {PgParam::timestamptz(now), PgParam(limit)};
  return pg_list<std::string>(
      c, kPgClaimCandidates, params, "claim_pending_outbound",
      [](const PgRow& r) -> common::Result<std::string, std::string> {
        auto id = r.text("queue_id");
        if (!id) return common::make_unexpected(fmt::format("decode column queue_id: {}", id.error().message()));
        return std::move(*id);
      });
}

// No time is passed in: rows come back with enqueued_at and ttl_seconds, and whether one has
// expired is for the caller to work out.
OutboundResult<std::vector<OutboundTtlCandidate>> load_ttl_sweep_candidates(SqliteConnection& c) {
  return sqlite_list<OutboundTtlCandidate>(c, kSqliteTtlCandidates, {}, "sweep_ttl_expired",
                                           read_sqlite_row<OutboundTtlCandidate>);
}

// A failure from pg_record ends the list, so one row that does not decode fails the whole load.
OutboundResult<std::vector<OutboundTtlCandidate>> load_ttl_sweep_candidates(PgConnection& c) {
  return pg_list<OutboundTtlCandidate>(c, kPgTtlCandidates, {}, "sweep_ttl_expired", pg_record<OutboundTtlCandidate>);
}

// Rows awaiting an ack are returned whether or not their timeout has passed. The attempt counts
// and the TTL come along, so the caller can weigh them without a second query.
OutboundResult<std::vector<OutboundAckTimeoutCandidate>> load_ack_timeout_candidates(SqliteConnection& c) {
  return sqlite_list<OutboundAckTimeoutCandidate>(c, kSqliteAckCandidates, {}, "sweep_ack_timeouts",
                                                  read_sqlite_row<OutboundAckTimeoutCandidate>);
}

OutboundResult<std::vector<OutboundAckTimeoutCandidate>> load_ack_timeout_candidates(PgConnection& c) {
  return pg_list<OutboundAckTimeoutCandidate>(c, kPgAckCandidates, {}, "sweep_ack_timeouts",
                                              pg_record<OutboundAckTimeoutCandidate>);
}

}  // namespace daskor::store
