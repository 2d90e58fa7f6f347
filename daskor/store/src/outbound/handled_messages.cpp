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
    "SELECT sender_key_id, message_id, body_sha256, handled_at, expires_at FROM vistrel.wendril_handled_messages "
    "WHERE sender_key_id = $1 AND message_id = $2 AND expires_at >= $3";
constexpr std::string_view kDropExpired = "DELETE FROM vistrel.wendril_handled_messages WHERE expires_at < $1";
constexpr std::string_view kInsertHandled =
    "INSERT INTO vistrel.wendril_handled_messages (sender_key_id, message_id, body_sha256, handled_at, expires_at) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (sender_key_id, message_id) DO NOTHING RETURNING seq";
// Rows are numbered in the order they are recorded: everything at least
// `max_rows` places behind the newest goes, which leaves at most max_rows.
constexpr std::string_view kDropOldest = "DELETE FROM vistrel.wendril_handled_messages WHERE seq <= $1";
constexpr std::string_view kCountHandled = "SELECT COUNT(*) AS n FROM vistrel.wendril_handled_messages";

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
  // Its three writes stand or fall together: a transaction of its own when
  // written alone, a savepoint in a group.
  auto body = [message = std::move(message), max_rows, at = now(), kOperation](db::Db& tx) -> OutboundResult<void> {
    db::SqlValues expired;
    expired.instant(at);
    if (auto dropped = tx.execute(kDropExpired, expired); !dropped)
      return results::backend_failure(kOperation, dropped.error());
    db::SqlValues row(db::SqlValues::Times::microseconds);
    if (auto bound = common::sql::bind_row(message, row); !bound)
      return results::invalid_argument(fmt::format("record_handled bind: {}", bound.error().message));
    auto seq = tx.query_optional<std::int64_t>(kInsertHandled, row, [](db::DbRow& r) { return r.int64("seq"); });
    if (!seq) return results::backend_failure(kOperation, seq.error());
    if (!*seq || **seq <= max_rows) return {};  // held already, or fewer than max_rows numbers given out
    db::SqlValues oldest;
    oldest.int64(**seq - max_rows);
    if (auto evicted = tx.execute(kDropOldest, oldest); !evicted)
      return results::backend_failure(kOperation, evicted.error());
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
