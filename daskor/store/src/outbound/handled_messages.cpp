#include "daskor/store/outbound/handled_messages.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/record_sql.hpp"
#include "daskor/db/stored_instants.hpp"
#include "outbound/grouped_writes.hpp"
#include "outbound/outbound_results.hpp"

namespace daskor::store {

namespace {

namespace results = outbound_results;

// Every instant of the table is written in the store's microsecond form, so
// a plain comparison is an instant comparison on both dialects (and the
// expiry index serves it).
constexpr std::string_view kFindHandled =
    "SELECT sender_key_id, message_id, body_sha256, handled_at, expires_at, sent_at FROM "
    "vistrel.wendril_handled_messages WHERE sender_key_id = $1 AND message_id = $2 AND expires_at >= $3";
constexpr std::string_view kDropExpired = "DELETE FROM vistrel.wendril_handled_messages WHERE expires_at < $1";
// Rows are let go in the order the attempts they record were sent (sent_at,
// then the order they were recorded in): the ledger holds the max_rows
// messages sent last, whatever order they arrived in, so a copy of an old
// attempt recorded again once the ledger let it go is the first to go again
// and pushes out none sent after it. The ledger keeps its own count of its
// rows, so that a record knows how many must go without counting the table;
// the count's one row is also what a record takes first, so that engines
// sharing the database change the ledger one at a time.
constexpr std::string_view kRecordHandled =
    "INSERT INTO vistrel.wendril_handled_messages (sender_key_id, message_id, body_sha256, handled_at, expires_at, "
    "sent_at) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sender_key_id, message_id) DO NOTHING RETURNING seq";
constexpr std::string_view kChangeLedgerCount =
    "UPDATE vistrel.wendril_handled_messages_size SET held = held + $1 WHERE only_row = 1 RETURNING held";
constexpr std::string_view kDropFirstSentHandled =
    "DELETE FROM vistrel.wendril_handled_messages WHERE seq IN (SELECT seq FROM vistrel.wendril_handled_messages "
    "ORDER BY sent_at ASC, seq ASC LIMIT $1)";
constexpr std::string_view kCountHandled = "SELECT COUNT(*) AS n FROM vistrel.wendril_handled_messages";

// Adds `delta` to the ledger's count of its rows; the count after it.
db::DbResult<std::int64_t> change_ledger_count(db::Db& tx, std::int64_t delta) {
  db::SqlValues values;
  values.int64(delta);
  return tx.query_one<std::int64_t>(kChangeLedgerCount, values, [](db::DbRow& r) { return r.int64("held"); });
}

}  // namespace

VISTREL_FRAME_DELETE_WARNING_OFF

HandledMessages::HandledMessages(std::shared_ptr<db::DbLane> lane, Clock clock)
    : HandledMessages(lane, std::make_shared<GroupedWrites>(lane), std::move(clock)) {}

HandledMessages::HandledMessages(std::shared_ptr<db::DbLane> lane, std::shared_ptr<GroupedWrites> group, Clock clock)
    : lane_(std::move(lane)), group_(std::move(group)), clock_(std::move(clock)) {}

common::UtcTime HandledMessages::now() const { return db::to_stored_instant(clock_ ? clock_() : common::utc_now()); }

OutboundTask<std::optional<HandledMessage>> HandledMessages::find_handled(std::string sender_key_id,
                                                                          std::string message_id) const {
  constexpr std::string_view kOperation = "find_handled";
  auto body = [sender_key_id = std::move(sender_key_id), message_id = std::move(message_id), at = now(),
               kOperation](db::Db& db) -> OutboundResult<std::optional<HandledMessage>> {
    db::SqlValues values;
    values.text(sender_key_id);
    values.text(message_id);
    values.instant(at);
    auto found = db.query_optional<HandledMessage>(kFindHandled, values);
    if (!found) return results::backend_failure<std::optional<HandledMessage>>(kOperation, found.error());
    return std::move(*found);
  };
  // With the records: under load, the look-ups and records that wait for
  // the lane meanwhile share one lane job (and one transaction) instead of
  // one each; alone, it runs at once, as a plain read.
  co_return co_await group_->run<std::optional<HandledMessage>>(kOperation, std::move(body));
}

OutboundTask<void> HandledMessages::record_handled(HandledMessage message, std::int64_t max_rows) const {
  constexpr std::string_view kOperation = "record_handled";
  message.handled_at = db::to_stored_instant(message.handled_at);
  message.expires_at = db::to_stored_instant(message.expires_at);
  message.sent_at = db::to_stored_instant(message.sent_at);
  // Its writes stand or fall together: a transaction of its own when
  // written alone, a savepoint in a group.
  auto body = [message = std::move(message), max_rows, at = now(), kOperation](db::Db& tx) -> OutboundResult<void> {
    db::SqlValues expired;
    expired.instant(at);
    auto dropped = tx.execute(kDropExpired, expired);
    if (!dropped) return results::backend_failure(kOperation, dropped.error());
    db::SqlValues row(db::SqlValues::Times::microseconds);
    if (auto bound = common::sql::bind_row(message, row); !bound)
      return results::invalid_argument(fmt::format("record_handled bind: {}", bound.error().message));
    auto seq = tx.query_optional<std::int64_t>(kRecordHandled, row, [](db::DbRow& r) { return r.int64("seq"); });
    if (!seq) return results::backend_failure(kOperation, seq.error());
    auto held = change_ledger_count(tx, (*seq ? 1 : 0) - *dropped);
    if (!held) return results::backend_failure(kOperation, held.error());
    if (*held <= max_rows) return {};
    db::SqlValues over;
    over.int64(*held - max_rows);
    auto evicted = tx.execute(kDropFirstSentHandled, over);
    if (!evicted) return results::backend_failure(kOperation, evicted.error());
    if (auto counted = change_ledger_count(tx, -*evicted); !counted)
      return results::backend_failure(kOperation, counted.error());
    return {};
  };
  co_return co_await group_->run<void>(kOperation, std::move(body), /*own_transaction=*/true);
}

OutboundTask<std::int64_t> HandledMessages::handled_count() const {
  auto body = [](db::Db& db) -> OutboundResult<std::int64_t> {
    auto n = db.query_one<std::int64_t>(kCountHandled, db::SqlValues(), [](db::DbRow& r) { return r.int64("n"); });
    if (!n) return results::backend_failure<std::int64_t>("handled_count", n.error());
    return *n;
  };
  co_return co_await lane_->run(std::move(body), results::unavailable);
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
