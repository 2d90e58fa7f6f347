// Group commit of the queue's and the ledger's row changes: the changes
// callers submit while the lane is busy with an earlier group are written
// together, in one lane job and one transaction, and each caller hears its
// own answer only once that transaction has committed (a caller never hears
// "marked" before it is durable).
//
//   auto changed = co_await group->run<void>("mark_transport_delivered", body);
//
// A read that should see every change before it, and under load should not
// take a lane job of its own (the ledger's look-up), goes the same way: in a
// group it is one more change whose savepoint holds nothing.
//
// There is no timer and no waiting for a group to fill: a group is whatever
// is waiting when the lane gets to it, so a change submitted alone is written
// alone, as it was before grouping, with no transaction of its own unless it
// asks for one. A group holds at most kMostPerGroup changes; the rest wait
// for the next. Nothing else bounds the waiting list: every change in it is a
// caller waiting for its answer, so it holds no more than the callers do (the
// dispatcher's sends in flight, inbound dispatch's acknowledgements, the
// engine's own callers).
//
// In a group of several, each change runs under a savepoint of its own: one
// that is refused or whose statement fails goes back to its savepoint, with
// its own answer, and its neighbours' work stays. A failure of the group's
// transaction itself (its begin, a savepoint, its commit) fails every change
// of it with "{operation}: {cause}", the change's own operation named; a lane
// that gives no connection fails every change with its text, as each alone
// would have failed.
//
// The group is led by the caller whose change found the lane idle: it writes
// that group and, when more changes came meanwhile, hands the next groups to
// a task of their own, so its own answer is not held up by later groups. A
// caller cancelled while its change waits (the leader too) fails its own
// change only, as a caller cancelled while its own write waited for the lane
// did before grouping: it hears operation_aborted, and its change is left out
// of the transaction unless the lane had already reached it; the group's
// wait for the lane goes on for the others. A lane that throws (the runtime
// shut down) throws to every caller of the group, as it threw to each caller
// of its own write before; nothing is answered as done that the lane did not
// report done.
//
// Engines sharing one PostgreSQL database write their groups, and sweep the
// queue, in transactions over several rows each, so two of them could each
// hold a row the other waits for. They take the rows in one order instead:
// a group on PostgreSQL first locks the queue rows its changes name (`row`),
// in queue_id order, and the sweeps move their rows in that order too, so
// none waits for a row while holding one that comes after it. A change that
// finds its row only as it runs (an acknowledgement, by its hash) can still
// meet a deadlock; the transaction PostgreSQL fails to break it runs once
// more, whole, and a change's body may therefore run twice (each run starts
// from its captured arguments).
//
// Ownership: shared (std::shared_ptr) by the handles built over one lane.
// Thread-safety: run() from any thread and task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "common/wakeup.hpp"
#include "daskor/db/db.hpp"
#include "daskor/outbound/outbound_requests.hpp"
#include "daskor/store/outbound/outbound_rows.hpp"

namespace daskor::store {

class GroupedWrites : public std::enable_shared_from_this<GroupedWrites> {
 public:
  // PostgreSQL keeps up to 64 subtransactions of a transaction in shared
  // memory; one more makes every other session's snapshots slower.
  static constexpr std::size_t kMostPerGroup = 64;

  explicit GroupedWrites(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}

  // body(Db&) -> OutboundResult<T>: one change's statements, which open no
  // transaction themselves; `own_transaction` asks for one when the change
  // is written alone (its several writes stand or fall together); `row`, the
  // queue_id of the queue row it writes when that is known beforehand. The
  // answer is the body's, once the transaction that ran it has committed.
  // `operation` lives for the process.
  template <class T, class Body>
  outbound::OutboundTask<T> run(std::string_view operation, Body body, bool own_transaction = false,
                                std::string row = {});

  // How the changes have been grouped so far.
  outbound::WriteGroupCounts counts() const;

  struct Change {
    virtual ~Change() = default;
    // Inside the group's transaction; false when the change was refused or
    // failed, and its savepoint goes back.
    virtual bool apply(db::Db& db) = 0;
    // The group failed as a whole.
    virtual void fail(OutboundError error) = 0;

    std::string_view operation;
    bool own_transaction = false;
    std::string row;  // the queue row it writes, when known; empty otherwise
    // Its caller stopped waiting (cancelled): left out of any group not yet
    // written.
    std::atomic<bool> abandoned{false};
    std::exception_ptr thrown;
    common::Wakeup answered;
  };

 private:
  template <class T, class Body>
  struct ChangeOf final : Change {
    explicit ChangeOf(Body b) : body(std::move(b)) {}
    bool apply(db::Db& db) override {
      result.emplace(body(db));
      return result->has_value();
    }
    void fail(OutboundError error) override { result.emplace(common::make_unexpected(std::move(error))); }
    Body body;
    std::optional<OutboundResult<T>> result;
  };
  using Group = std::vector<std::shared_ptr<Change>>;

  // Queues the change; true when the caller is to lead.
  bool enter(std::shared_ptr<Change> change);
  // The next group, or none (and nobody leads) when nothing waits.
  Group take_group();
  // Whether changes wait for a group; when none do, nobody leads.
  bool still_leading();
  // Its caller stopped waiting: out of the waiting line, or left out by the
  // group that has it.
  void abandon(const std::shared_ptr<Change>& change);
  // Writes the group holding the leader's change `own`, then hands on the
  // rest; the leader's cancellation abandons `own` only.
  common::Task<void> lead(std::shared_ptr<Change> own);
  static common::Task<void> drain(std::shared_ptr<GroupedWrites> self);
  common::Task<void> write(Group group);

  const std::shared_ptr<db::DbLane> lane_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Change>> waiting_;
  bool leading_ = false;
  outbound::WriteGroupCounts counts_;  // its `waiting` is waiting_'s size
};

VISTREL_FRAME_DELETE_WARNING_OFF

template <class T, class Body>
outbound::OutboundTask<T> GroupedWrites::run(std::string_view operation, Body body, bool own_transaction,
                                              std::string row) {
  auto self = shared_from_this();
  auto change = std::make_shared<ChangeOf<T, Body>>(std::move(body));
  change->operation = operation;
  change->own_transaction = own_transaction;
  change->row = std::move(row);
  if (self->enter(change)) {
    co_await self->lead(change);
  } else {
    try {
      co_await change->answered.wait();
    } catch (...) {
      self->abandon(change);
      throw;
    }
  }
  if (change->thrown) std::rethrow_exception(change->thrown);
  co_return std::move(*change->result);
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
