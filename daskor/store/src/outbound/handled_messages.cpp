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
constexpr std::string_view kInsertColumns =
    "vistrel.wendril_handled_messages (sender_key_id, message_id, body_sha256, handled_at, expires_at, sent_at";
// Rows are numbered in the order of the attempts they record were sent: a
// message is numbered after every row (the next number), or, sent before the
// oldest row held (a copy of an old attempt handed on again), before it.
// Everything at least `max_rows` places behind the newest goes, which leaves
// at most max_rows: a message numbered before a full ledger goes at once.
constexpr std::string_view kOldestHandled =
    "SELECT seq, sent_at FROM vistrel.wendril_handled_messages ORDER BY seq ASC LIMIT 1";
constexpr std::string_view kNewestHandled = "SELECT MAX(seq) AS seq FROM vistrel.wendril_handled_messages";
constexpr std::string_view kDropOldest = "DELETE FROM vistrel.wendril_handled_messages WHERE seq <= $1";
constexpr std::string_view kCountHandled = "SELECT COUNT(*) AS n FROM vistrel.wendril_handled_messages";

// The insert of a message numbered after every row; none when its sender and
// id are held already.
const std::string& insert_newest() {
  static const std::string sql = fmt::format(
      "INSERT INTO {}) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sender_key_id, message_id) DO NOTHING RETURNING "
      "seq",
      kInsertColumns);
  return sql;
}

// The insert of a message numbered `$7`, before the oldest row: none when
// its sender and id are held already, or another engine over the database
// numbered a message so meanwhile (the ledger keeps the one, as it would
// have let the older one go first).
const std::string& insert_before(db::SqlDialect dialect) {
  static const std::string sqlite = fmt::format(
      "INSERT INTO {}, seq) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING RETURNING seq", kInsertColumns);
  static const std::string postgres = fmt::format(
      "INSERT INTO {}, seq) OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING "
      "RETURNING seq",
      kInsertColumns);
  return dialect == db::SqlDialect::postgres ? postgres : sqlite;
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
  // Its three writes stand or fall together: a transaction of its own when
  // written alone, a savepoint in a group.
  auto body = [message = std::move(message), max_rows, at = now(), kOperation](db::Db& tx) -> OutboundResult<void> {
    db::SqlValues expired;
    expired.instant(at);
    if (auto dropped = tx.execute(kDropExpired, expired); !dropped)
      return results::backend_failure(kOperation, dropped.error());
    struct Oldest {
      std::int64_t seq = 0;
      common::UtcTime sent_at;
    };
    auto oldest = tx.query_optional<Oldest>(kOldestHandled, db::SqlValues(), [](db::DbRow& r) -> db::DbResult<Oldest> {
      auto seq = r.int64("seq");
      if (!seq) return common::make_unexpected(std::move(seq).error());
      auto sent = r.time("sent_at");
      if (!sent) return common::make_unexpected(std::move(sent).error());
      return Oldest{*seq, *sent};
    });
    if (!oldest) return results::backend_failure(kOperation, oldest.error());
    const bool before_oldest = *oldest && message.sent_at < (*oldest)->sent_at;
    db::SqlValues row(db::SqlValues::Times::microseconds);
    if (auto bound = common::sql::bind_row(message, row); !bound)
      return results::invalid_argument(fmt::format("record_handled bind: {}", bound.error().message));
    if (before_oldest) row.int64((*oldest)->seq - 1);
    const std::string& insert = before_oldest ? insert_before(tx.dialect()) : insert_newest();
    auto seq = tx.query_optional<std::int64_t>(insert, row, [](db::DbRow& r) { return r.int64("seq"); });
    if (!seq) return results::backend_failure(kOperation, seq.error());
    if (!*seq) return {};  // held already
    std::int64_t newest = **seq;
    if (before_oldest) {
      auto most =
          tx.query_one<std::int64_t>(kNewestHandled, db::SqlValues(), [](db::DbRow& r) { return r.int64("seq"); });
      if (!most) return results::backend_failure(kOperation, most.error());
      newest = *most;
    }
    db::SqlValues behind;
    behind.int64(newest - max_rows);
    if (auto evicted = tx.execute(kDropOldest, behind); !evicted)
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
