// The failure values and the transaction frame both durable-delivery handles
// (the outbound queue, the handled-message ledger) build their operations
// from, so each reports a refused argument, a missing lane and a failed
// statement in the one form.
#pragma once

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

// The lane gave no connection.
inline OutboundError unavailable(const db::DbError& e) { return OutboundError(OutboundError::Backend{e.message()}); }

// body(Db&) -> OutboundResult<T> in one transaction; every database failure,
// the begin's and the commit's included, reads "{operation}: {cause}" and
// leaves the tables as they were.
template <class T, class Body>
OutboundResult<T> in_transaction(db::Db& db, std::string_view operation, Body&& body) {
  if (auto begun = db.begin(); !begun) return backend_failure<T>(operation, begun.error());
  OutboundResult<T> outcome = body(db);
  if (!outcome) {
    db.rollback_quietly();
    return outcome;
  }
  if (auto committed = db.commit(); !committed) {
    db.rollback_quietly();
    return backend_failure<T>(operation, committed.error());
  }
  return outcome;
}

}  // namespace daskor::store::outbound_results
