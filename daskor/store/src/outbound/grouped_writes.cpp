#include "outbound/grouped_writes.hpp"

#include <algorithm>
#include <iterator>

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

using GroupedChange = GroupedWrites::Change;
using GroupedChangeList = std::vector<std::shared_ptr<GroupedChange>>;

void fail_grouped_changes(const GroupedChangeList& group, const db::DbError& cause) {
  for (const auto& c : group) c->fail(outbound_results::backend_failure<void>(c->operation, cause).error());
}

// A change alone: its statements as they ran before grouping, in a
// transaction only when it asks for one.
void write_change_alone(db::Db& db, GroupedChange& change) {
  if (!change.own_transaction) {
    (void)change.apply(db);
    return;
  }
  if (auto begun = db.begin(); !begun) {
    change.fail(outbound_results::backend_failure<void>(change.operation, begun.error()).error());
    return;
  }
  if (!change.apply(db)) {
    db.rollback_quietly();
    return;
  }
  if (auto committed = db.commit(); !committed) {
    db.rollback_quietly();
    change.fail(outbound_results::backend_failure<void>(change.operation, committed.error()).error());
  }
}

// Several changes in one transaction, each under its savepoint.
void write_changes_together(db::Db& db, const GroupedChangeList& group) {
  if (auto begun = db.begin(); !begun) return fail_grouped_changes(group, begun.error());
  auto give_up = [&](const db::DbError& cause) {
    db.rollback_quietly();
    fail_grouped_changes(group, cause);
  };
  for (const auto& c : group) {
    if (auto saved = db.execute(kGroupedSavepoint); !saved) return give_up(saved.error());
    if (!c->apply(db))
      if (auto undone = db.execute(kGroupedRollback); !undone) return give_up(undone.error());
    if (db.dialect() == db::SqlDialect::sqlite)
      if (auto released = db.execute(kGroupedRelease); !released) return give_up(released.error());
  }
  if (auto committed = db.commit(); !committed) give_up(committed.error());
}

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

common::Task<void> GroupedWrites::lead() {
  // The leader's change is first in line: nobody led, so nothing waited.
  co_await write(take_group());
  if (!still_leading()) co_return;
  // Changes came meanwhile: their groups are written by a task of their own,
  // so this caller hears its answer now. A runtime that takes no more tasks
  // leaves them to this caller.
  auto runtime = common::Runtime::current();
  if (runtime && runtime->spawn(drain(shared_from_this()), common::SpawnOptions{"outbound group commit"})) co_return;
  co_await drain(shared_from_this());
}

common::Task<void> GroupedWrites::drain(std::shared_ptr<GroupedWrites> self) {
  for (Group group = self->take_group(); !group.empty(); group = self->take_group()) co_await self->write(std::move(group));
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
