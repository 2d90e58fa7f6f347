/*
 * Validates page limits and cursor versions, reporting each refusal as a PagingError whose wording
 * the caller's arguments select.
 */
#include "daskor/read/paging.hpp"

#include <fmt/format.h>

namespace daskor::read {

std::string PagingError::message() const { return common::case_message(*this); }

PagingResult<std::size_t> check_page_limit(std::int64_t limit, LimitWording wording) {
  // The range test precedes the cast, so a negative limit never wraps to a huge size. The messages
  // spell out 10000 by hand and must follow any change to kMaxPageLimit.
  if (limit >= 1 && limit <= kMaxPageLimit) return static_cast<std::size_t>(limit);
  std::string message = wording == LimitWording::bracketed ? fmt::format("limit must be in [1, 10000], got {}", limit)
                                                           : fmt::format("limit must be in 1..=10000, got {}", limit);
  return tl::unexpected(PagingError(PagingError::InvalidArgument{std::move(message)}));
}

PagingResult<void> check_named_cursor_version(std::string_view cursor_name, std::string_view version, Backend backend) {
  if (version == kCursorVersion) return {};
  // The backend changes only the wording, not which version is accepted.
  std::string message = backend == Backend::sqlite
                            ? fmt::format("{} version {} unsupported; v1 only", cursor_name, version)
                            : fmt::format("{} version {} unsupported; v0.5.5 ships v1", cursor_name, version);
  return tl::unexpected(PagingError(PagingError::InvalidCursor{std::move(message)}));
}

}  // namespace daskor::read
