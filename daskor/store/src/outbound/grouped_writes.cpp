#include "outbound/grouped_writes.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "outbound/outbound_results.hpp"

namespace daskor::store {

namespace {

// A refused change goes back to its own savepoint, the most recent of the
// name. On PostgreSQL none is released, so each change opens its savepoint
// inside its predecessor's and the commit keeps them all: a release would
// cost a round trip per change. SQLite releases each (a call on its own
// thread), which keeps its stack of savepoints to one and measured faster.
constexpr std::string_view kGroupedSavepoint = "SAVEPOINT grouped_change";
constexpr std::string_view kGroupedRollback = "ROLLBACK TO SAVEPOINT grouped_change";
constexpr std::string_view kGroupedRelease = "RELEASE SAVEPOINT grouped_change";

// Locks the queue rows a group's changes name, in queue_id order, before any
// change runs (PostgreSQL): the order the sweeps move their rows in, so no
// two of them wait for each other.
constexpr std::string_view kLockQueueRows =
    "SELECT queue_id FROM vistrel.wendril_outbound_queue WHERE queue_id IN ({}) ORDER BY queue_id FOR UPDATE";

using GroupedChange = GroupedWrites::Change;
using GroupedChangeList = std::vector<std::shared_ptr<GroupedChange>>;

using outbound_results::DeadlockWatch;

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

// A change whose caller gave up before the lane reached it is left out: its
// caller has heard operation_aborted, as from a lane job cancelled before it
// ran.
bool left_out(GroupedChange& change) {
  if (!change.abandoned.load(std::memory_order_acquire)) return false;
  change.thrown = aborted();
  return true;
}

void fail_grouped_changes(const GroupedChangeList& group, const db::DbError& cause) {
  for (const auto& c : group) c->fail(outbound_results::backend_failure<void>(c->operation, cause).error());
}

// A change alone: its statements as they ran before grouping, in a
// transaction only when it asks for one; that transaction runs once more
// when it was failed to break a deadlock.
void write_change_alone(db::Db& db, GroupedChange& change) {
  if (left_out(change)) return;
  if (!change.own_transaction) {
    (void)change.apply(db);
    return;
  }
  DeadlockWatch watched(db);
  for (int attempt = 0; attempt < 2; ++attempt) {
    watched.forget();
    if (auto begun = watched.begin(); !begun) {
      change.fail(outbound_results::backend_failure<void>(change.operation, begun.error()).error());
      return;
    }
    if (!change.apply(watched)) {
      watched.rollback_quietly();
      if (watched.deadlocked()) continue;
      return;
    }
    if (auto committed = watched.commit(); !committed) {
      watched.rollback_quietly();
      if (watched.deadlocked()) continue;
      change.fail(outbound_results::backend_failure<void>(change.operation, committed.error()).error());
    }
    return;
  }
}

db::DbResult<void> lock_named_rows(db::Db& db, const GroupedChangeList& group) {
  if (db.dialect() != db::SqlDialect::postgres) return {};  // one writer at a time
  std::vector<std::string> rows;
  for (const auto& c : group)
    if (!c->row.empty() && !c->abandoned.load(std::memory_order_acquire)) rows.push_back(c->row);
  if (rows.size() < 2) return {};
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  db::SqlValues values;
  std::string list;
  for (const auto& row : rows) list += fmt::format("{}{}::uuid", list.empty() ? "" : ", ", values.text(row));
  return db.query(fmt::format(kLockQueueRows, list), values, [](db::DbRow&) -> db::DbResult<bool> { return true; });
}

enum class GroupWritten : std::uint8_t { answered, undone_by_a_deadlock };

// Several changes in one transaction, each under its savepoint. Unless it is
// the `last_try`, a transaction failed to break a deadlock is undone whole,
// with no answers, so that it can run again: a change that met the deadlock
// would otherwise fail alone while the group kept the locks of the changes
// before it, which the other transaction waits for.
GroupWritten write_changes_together(DeadlockWatch& db, const GroupedChangeList& group, bool last_try) {
  db.forget();
  auto retry_or = [&](auto answer) {
    if (db.deadlocked() && !last_try) {
      db.rollback_quietly();
      return GroupWritten::undone_by_a_deadlock;
    }
    answer();
    return GroupWritten::answered;
  };
  auto give_up = [&](const db::DbError& cause) {
    return retry_or([&] {
      db.rollback_quietly();
      fail_grouped_changes(group, cause);
    });
  };
  if (auto begun = db.begin(); !begun) return give_up(begun.error());
  if (auto locked = lock_named_rows(db, group); !locked) return give_up(locked.error());
  for (const auto& c : group) {
    if (left_out(*c)) continue;
    if (auto saved = db.execute(kGroupedSavepoint); !saved) return give_up(saved.error());
    if (!c->apply(db)) {
      if (db.deadlocked() && !last_try) return retry_or([] {});
      if (auto undone = db.execute(kGroupedRollback); !undone) return give_up(undone.error());
    }
    if (db.dialect() == db::SqlDialect::sqlite)
      if (auto released = db.execute(kGroupedRelease); !released) return give_up(released.error());
  }
  if (auto committed = db.commit(); !committed) return give_up(committed.error());
  return GroupWritten::answered;
}

// The group's transaction, run once more when it was failed to break a
// deadlock with another session's (another engine's group or sweep on the
// same rows). Every change's body runs again then, from the start.
void write_changes_together(db::Db& db, const GroupedChangeList& group) {
  DeadlockWatch watched(db);
  if (write_changes_together(watched, group, false) == GroupWritten::undone_by_a_deadlock)
    (void)write_changes_together(watched, group, true);
}

// Whatever cancellation reaches the leading caller while it writes: its own
// change is marked abandoned (left out unless already written) and the
// group's wait for the lane goes on, for the other callers' sake.
struct AbandonOwnChange {
  std::shared_ptr<GroupedChange> own;
  boost::asio::cancellation_type_t operator()(boost::asio::cancellation_type_t type) const noexcept {
    if ((type & boost::asio::cancellation_type::terminal) != boost::asio::cancellation_type::none)
      own->abandoned.store(true, std::memory_order_release);
    return boost::asio::cancellation_type::none;
  }
};

}  // namespace

outbound::WriteGroupCounts GroupedWrites::counts() const {
  std::lock_guard lock(mutex_);
  outbound::WriteGroupCounts now = counts_;
  now.waiting = waiting_.size();
  return now;
}

bool GroupedWrites::enter(std::shared_ptr<Change> change) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(change));
  counts_.most_waiting = std::max(counts_.most_waiting, waiting_.size());
  if (leading_) return false;
  leading_ = true;
  return true;
}

void GroupedWrites::abandon(const std::shared_ptr<Change>& change) {
  change->abandoned.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  // Not taken into a group yet: it is never written.
  if (auto it = std::find(waiting_.begin(), waiting_.end(), change); it != waiting_.end()) waiting_.erase(it);
}

bool GroupedWrites::still_leading() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) leading_ = false;
  return leading_;
}

GroupedWrites::Group GroupedWrites::take_group() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    leading_ = false;
    return {};
  }
  const auto n = std::min(waiting_.size(), kMostPerGroup);
  Group group(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.begin() + n));
  waiting_.erase(waiting_.begin(), waiting_.begin() + n);
  ++counts_.groups;
  counts_.changes += n;
  counts_.largest = std::max(counts_.largest, n);
  return group;
}

VISTREL_FRAME_DELETE_WARNING_OFF

common::Task<void> GroupedWrites::write(Group group) {
  auto changes = std::make_shared<const Group>(std::move(group));
  auto job = [changes](db::Db& db) {
    if (changes->size() == 1)
      write_change_alone(db, *changes->front());
    else
      write_changes_together(db, *changes);
    return true;
  };
  std::exception_ptr thrown;
  try {
    auto ran = co_await lane_->run(std::move(job));
    if (!ran)
      for (const auto& c : *changes) c->fail(outbound_results::unavailable(ran.error()));
  } catch (...) {
    thrown = std::current_exception();
  }
  // Told only now, after the commit: every answer is of durable work.
  for (const auto& c : *changes) {
    if (thrown) c->thrown = thrown;
    c->answered.wake();
  }
}

common::Task<void> GroupedWrites::lead(std::shared_ptr<Change> own) {
  // The group is written whatever becomes of the leading caller: its
  // cancellation from here on abandons its own change only.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
    own->abandoned.store(true, std::memory_order_release);
  const AbandonOwnChange abandon_own{own};  // not built inside the co_await (common/task.hpp)
  co_await boost::asio::this_coro::reset_cancellation_state(abandon_own);
  // The leader's change is first in line: nobody led, so nothing waited.
  co_await write(take_group());
  if (still_leading()) {
    // Changes came meanwhile: their groups are written by a task of their
    // own, so this caller hears its answer now. A runtime that takes no more
    // tasks leaves them to this caller.
    auto runtime = common::Runtime::current();
    if (!runtime || !runtime->spawn(drain(shared_from_this()), common::SpawnOptions{"outbound group commit"}))
      co_await drain(shared_from_this());
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  // Cancelled while it wrote: the caller hears so, as from any wait.
  if (own->abandoned.load(std::memory_order_acquire) && !own->thrown) own->thrown = aborted();
}

common::Task<void> GroupedWrites::drain(std::shared_ptr<GroupedWrites> self) {
  for (Group group = self->take_group(); !group.empty(); group = self->take_group()) co_await self->write(std::move(group));
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
