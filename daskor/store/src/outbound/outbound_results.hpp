// The failure values and the transaction frame both durable-delivery handles
// (the outbound queue, the handled-message ledger) build their operations
// from, so each reports a refused argument, a missing lane and a failed
// statement in the one form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daskor/db/db.hpp"
#include "daskor/store/outbound/outbound_rows.hpp"

namespace daskor::store::outbound_results {

template <class T = void>
OutboundResult<T> refusal(OutboundError error) {
  return common::make_unexpected(std::move(error));
}

template <class T = void>
OutboundResult<T> invalid_argument(std::string detail) {
  return refusal<T>(OutboundError::InvalidArgument{std::move(detail)});
}

template <class T = void>
OutboundResult<T> backend_failure(std::string_view operation, const db::DbError& cause) {
  return refusal<T>(OutboundError::Backend{fmt::format("{}: {}", operation, cause.message())});
}

// The lane gave no connection (on PostgreSQL, the pool none).
inline OutboundError unavailable(const db::DbError& e) {
  return OutboundError(OutboundError::Backend{fmt::format("pool: {}", e.message())});
}

// A connection that notes whether PostgreSQL failed one of its statements to
// break a deadlock (SQLSTATE 40P01). Engines sharing one database change the
// queue's rows in transactions of several rows each (a group of changes, a
// sweep), each in its own order, so two of them can wait for each other; the
// one PostgreSQL fails has then lost its transaction's locks, and the other
// goes on. Its work, run once more, waits for the other's commit instead.
class DeadlockWatch final : public db::Db {
 public:
  explicit DeadlockWatch(db::Db& db) : db_(db) {}
  bool deadlocked() const noexcept { return deadlocked_; }
  void forget() noexcept { deadlocked_ = false; }

  using Db::execute;
  db::SqlDialect dialect() const noexcept override { return db_.dialect(); }
  db::DbResult<std::int64_t> execute(std::string_view sql, const db::SqlValues& values) override {
    return noted(db_.execute(sql, values));
  }
  db::DbResult<void> execute_batch(std::string_view sql) override { return noted(db_.execute_batch(sql)); }
  db::DbResult<void> query(std::string_view sql, const db::SqlValues& values, const db::RowVisitor& visit) override {
    return noted(db_.query(sql, values, visit));
  }
  db::DbResult<void> begin() override { return noted(db_.begin()); }
  db::DbResult<void> commit() override { return noted(db_.commit()); }
  void rollback_quietly() noexcept override { db_.rollback_quietly(); }

 private:
  template <class T>
  db::DbResult<T> noted(db::DbResult<T> result) {
    if (!result && result.error().sqlstate() == "40P01") deadlocked_ = true;
    return result;
  }
  db::Db& db_;
  bool deadlocked_ = false;
};

// attempt(Db&) -> OutboundResult<T>, which leaves the tables as they were when
// it fails; when it failed because it met a deadlock, once more.
template <class Attempt>
auto once_more_after_a_deadlock(db::Db& db, Attempt&& attempt) {
  DeadlockWatch watched(db);
  auto outcome = attempt(static_cast<db::Db&>(watched));
  if (outcome || !watched.deadlocked()) return outcome;
  watched.forget();
  return attempt(static_cast<db::Db&>(watched));
}

// body(Db&) -> OutboundResult<T> in one transaction; every database failure,
// the begin's and the commit's included, reads "{operation}: {cause}" and
// leaves the tables as they were. A transaction failed to break a deadlock
// runs once more (DeadlockWatch): `body` may be called twice.
template <class T, class Body>
OutboundResult<T> in_transaction(db::Db& db, std::string_view operation, Body&& body) {
  return once_more_after_a_deadlock(db, [&](db::Db& tx) -> OutboundResult<T> {
    if (auto begun = tx.begin(); !begun) return backend_failure<T>(operation, begun.error());
    OutboundResult<T> outcome = body(tx);
    if (!outcome) {
      tx.rollback_quietly();
      return outcome;
    }
    if (auto committed = tx.commit(); !committed) {
      tx.rollback_quietly();
      return backend_failure<T>(operation, committed.error());
    }
    return outcome;
  });
}

}  // namespace daskor::store::outbound_results
