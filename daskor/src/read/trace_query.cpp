/*
 * Refuses a trace cursor whose version is not kCursorVersion, with an invalid_cursor error that
 * names the version found.
 */
#include "daskor/read/trace_query.hpp"

#include <fmt/format.h>

namespace daskor::read {

PagingResult<void> TraceCursor::check_version() const {
  if (version == kCursorVersion) return {};
  return tl::unexpected(PagingError{PagingError::Kind::invalid_cursor,
                                    fmt::format("cursor version {} not supported (expected v1)", version)});
}

}  // namespace daskor::read
