/*
 * Checks that a cursor's version is supported and its attempt index fits the chosen backend.
 */
#include "daskor/read/llm_call_query.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace daskor::read {

PagingResult<void> LlmCallCursor::check(Backend backend) const {
  if (auto v = check_named_cursor_version(kName, version, backend); !v) return v;
  // Only Postgres has this bound: 2147483647 passes and 2147483648 is refused.
  if (backend == Backend::postgres &&
      last_attempt_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return tl::unexpected(PagingError(
        PagingError::InvalidCursor{fmt::format("last_attempt_index {} out of i32 range", last_attempt_index)}));
  }
  return {};
}

}  // namespace daskor::read
