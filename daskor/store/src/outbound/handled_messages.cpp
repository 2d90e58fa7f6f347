#include "daskor/store/outbound/handled_messages.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/floor_div.hpp"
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
// The ledger holds the messages whose attempts were sent last, by sent_at
// and then the order they were recorded in, whatever order they arrived in:
// a copy of an old attempt recorded again after the ledger let it go ranks
// below every row held, so it is the first to go again and pushes out none
// sent after them. Rows go in batches, once every few records (rows_per_trim):
// the max_rows-th row from the newest is found by a walk down the (sent_at,
// seq) index, which costs max_rows steps, so a walk at each record would cost
// each record the whole ledger; spread over a batch it costs a record some 32
// steps, whatever max_rows. Which records trim is told by the numbers their
// inserts drew (a record trims when the number it drew is the first at or
// past a multiple of the batch), which every engine over the database draws
// from alike, so that no row is shared by them all and no count is kept: the
// insert reads the greatest number below its own with it, one step down the
// primary key.
constexpr std::string_view kRecordHandled =
    "INSERT INTO vistrel.wendril_handled_messages (sender_key_id, message_id, body_sha256, handled_at, expires_at, "
    "sent_at) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sender_key_id, message_id) DO NOTHING RETURNING seq, "
    "(SELECT below.seq FROM vistrel.wendril_handled_messages AS below WHERE below.seq < "
    "vistrel.wendril_handled_messages.seq ORDER BY below.seq DESC LIMIT 1) AS seq_below";
// Everything from the ($1 + 1)-th row sent last down goes; with no more
// than $1 rows there is no row at that offset, and a comparison with none
// holds for no row.
constexpr std::string_view kDropFirstSentHandled =
    "DELETE FROM vistrel.wendril_handled_messages WHERE (sent_at, seq) <= (SELECT sent_at, seq FROM "
    "vistrel.wendril_handled_messages ORDER BY sent_at DESC, seq DESC LIMIT 1 OFFSET $1)";
constexpr std::string_view kCountHandled = "SELECT COUNT(*) AS n FROM vistrel.wendril_handled_messages";

// The records between two trims: a thirty-second of the ledger, at least
// one. The table holds at most max_rows + rows_per_trim(max_rows) - 1 rows.
std::int64_t rows_per_trim(std::int64_t max_rows) { return max_rows / 32 + (max_rows % 32 != 0 ? 1 : 0); }

struct Recorded {
  std::int64_t seq = 0;
  std::optional<std::int64_t> seq_below;  // none when the table held no row before it
};

// Whether the record that drew `r.seq` is the one to trim: the first whose
// number reached a multiple of the batch. The greatest number below it is
// the greatest of the rows committed before its insert began; every number
// between them was drawn by an insert that wrote no row (a message held
// already, a rolled-back record) or one still uncommitted, which trims in
// its turn if it reaches a multiple. A number nobody committed a row under
// thus passes its turn on to the next row committed.
bool trims(const Recorded& r, std::int64_t max_rows) {
  const std::int64_t batch = rows_per_trim(max_rows);
  return !r.seq_below || common::floor_div(*r.seq_below, batch) < common::floor_div(r.seq, batch);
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
    db::SqlValues row(db::SqlValues::Times::microseconds);
    if (auto bound = common::sql::bind_row(message, row); !bound)
      return results::invalid_argument(fmt::format("record_handled bind: {}", bound.error().message));
    auto recorded = tx.query_optional<Recorded>(kRecordHandled, row, [](db::DbRow& r) -> db::DbResult<Recorded> {
      auto seq = r.int64("seq");
      if (!seq) return common::make_unexpected(std::move(seq).error());
      auto below = r.optional_int64("seq_below");
      if (!below) return common::make_unexpected(std::move(below).error());
      return Recorded{*seq, *below};
    });
    if (!recorded) return results::backend_failure(kOperation, recorded.error());
    if (!*recorded || !trims(**recorded, max_rows)) return {};  // held already, or not its turn
    db::SqlValues expired;
    expired.instant(at);
    if (auto dropped = tx.execute(kDropExpired, expired); !dropped)
      return results::backend_failure(kOperation, dropped.error());
    db::SqlValues kept;
    kept.int64(max_rows);
    if (auto evicted = tx.execute(kDropFirstSentHandled, kept); !evicted)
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
