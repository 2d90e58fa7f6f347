/*
 * Refuses an unsupported trace cursor version with one fixed wording, the same for either backend.
 */
#include "daskor/read/trace_query.hpp"

#include <fmt/format.h>

namespace daskor::read {

PagingResult<void> TraceCursorKeys::refuse_version(std::string_view version, Backend) {
  return tl::unexpected(
      PagingError(PagingError::InvalidCursor{fmt::format("cursor version {} not supported (expected v1)", version)}));
}

}  // namespace daskor::read
