// How the durable outbound queue's rows are read: the whole-row mapper
// row_to_outbound, the column list every whole-row read selects, and the
// narrow reads of the dispatcher's claim and of the two sweeps (time-to-live,
// acknowledgement time-out), each written once over a Db of either dialect.
//
//   auto row = load_outbound_row(db, queue_id);   // Result<optional<OutboundRow>>
//   auto rows = load_outbound_rows(db, sql, values, "list_outbound");
//   auto due = load_claim_candidates(db, now, 32); // queue ids, oldest due first
//
// row_to_outbound checks the closed vocabularies of status and
// abandoned_reason (exact words) and the 32-byte body_sha256 before it reads
// the row by its record description; it checks no relation between columns
// (an abandoned row without a reason maps as stored). A stored instant that
// does not read as one fails the row naming its column; it never reads as the
// current time. Failures are OutboundError::Backend: "unknown status in
// wendril_outbound_queue: {}", "unknown abandoned_reason: {}",
// "body_sha256 wrong length: {} (expected 32)", "decode column {}: {}" (the
// dialect's own text last). The loaders put the operation's name in front:
// "outbound_status: {}", "claim_pending_outbound: {}", "sweep_ttl_expired:
// {}", "sweep_ack_timeouts: {}". A list read returns every row or the first
// failure, never part of the list.
//
// The loaders run on a Db the caller holds (on its lane, inside its
// transaction when it has one) and change nothing. Thread-safety: as the Db;
// the mappers have no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/outbound/outbound_requests.hpp"
#include "daskor/outbound/outbound_row.hpp"

namespace daskor::store {

using outbound::AbandonedReason;
using outbound::OutboundError;
using outbound::OutboundResult;
using outbound::OutboundRow;
using outbound::OutboundStatus;

// The 28 columns every whole-row read selects, in the table's order, in the
// portable text (queue_id read as text under its own name).
std::string_view outbound_column_list();

OutboundResult<OutboundRow> row_to_outbound(db::DbRow& row);

// A live row the time-to-live sweep weighs.
struct OutboundTtlCandidate {
  std::string queue_id;
  common::UtcTime enqueued_at;
  std::int64_t ttl_seconds = 0;
  friend bool operator==(const OutboundTtlCandidate&, const OutboundTtlCandidate&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using C = OutboundTtlCandidate;
    static const auto r = record<C>("OutboundTtlCandidate", field("queue_id", &C::queue_id),
                                    field("enqueued_at", &C::enqueued_at), field("ttl_seconds", &C::ttl_seconds));
    return r;
  }
};

// An awaiting_ack row the acknowledgement time-out sweep weighs. Such a row
// must have its transport_delivered_at; one without fails the read.
struct OutboundAckTimeoutCandidate {
  std::string queue_id;
  common::UtcTime transport_delivered_at;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  common::UtcTime enqueued_at;
  std::int64_t ttl_seconds = 0;
  friend bool operator==(const OutboundAckTimeoutCandidate&, const OutboundAckTimeoutCandidate&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using C = OutboundAckTimeoutCandidate;
    static const auto r = record<C>("OutboundAckTimeoutCandidate", field("queue_id", &C::queue_id),
                                    field("transport_delivered_at", &C::transport_delivered_at),
                                    field("ack_timeout_seconds", &C::ack_timeout_seconds),
                                    field("attempt_count", &C::attempt_count), field("max_attempts", &C::max_attempts),
                                    field("enqueued_at", &C::enqueued_at), field("ttl_seconds", &C::ttl_seconds));
    return r;
  }
};

// Every row a statement returns that yields the whole-row columns (a SELECT
// of outbound_column_list(), or a write RETURNING it), mapped in order; a
// failure reads "{operation}: {cause}".
OutboundResult<std::vector<OutboundRow>> load_outbound_rows(db::Db& db, std::string_view sql,
                                                            const db::SqlValues& values, std::string_view operation);

// The row of `queue_id`, or none. The id must read as a UUID (PostgreSQL
// refuses any other text).
OutboundResult<std::optional<OutboundRow>> load_outbound_row(db::Db& db, std::string_view queue_id);

// The ids of the pending rows due at `now` (next_attempt_after at or before
// it), oldest next_attempt_after first, at most `limit`.
OutboundResult<std::vector<std::string>> load_claim_candidates(db::Db& db, const common::UtcTime& now,
                                                               std::int64_t limit);

// Every row neither delivered nor abandoned.
OutboundResult<std::vector<OutboundTtlCandidate>> load_ttl_sweep_candidates(db::Db& db);

// Every awaiting_ack row.
OutboundResult<std::vector<OutboundAckTimeoutCandidate>> load_ack_timeout_candidates(db::Db& db);

}  // namespace daskor::store
