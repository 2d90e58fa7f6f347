// The retry loop of pool_get_with_retry, apart from the pool and the clock so
// that its attempts and pauses can be watched.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "daskor/errors.hpp"
#include "postgres/postgres_backend.hpp"

namespace daskor::db::detail {

// acquire() -> Task<Result<T, E>>; pause(duration) -> Task<void>. E has message().
template <class Acquire, class Pause>
auto retry_pool_get(Acquire acquire, Pause pause)
    -> common::Task<common::Result<typename decltype(acquire())::value_type::value_type, StoreError>> {
  using Got = typename decltype(acquire())::value_type;
  std::optional<typename Got::error_type> last;
  for (int attempt = 1; attempt <= kPoolGetAttempts; ++attempt) {
    Got got = co_await acquire();
    if (got) co_return std::move(*got);
    last.emplace(std::move(got).error());  // only the latest failure is kept
    if (attempt < kPoolGetAttempts) co_await pause(attempt * kPoolGetPauseUnit);
  }
  co_return common::make_unexpected(StoreError(
      StoreError::Backend{fmt::format("pool get (after {} attempts): {}", kPoolGetAttempts, last->message())}));
}

}  // namespace daskor::db::detail
