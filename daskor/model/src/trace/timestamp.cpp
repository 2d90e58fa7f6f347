/*
 * Parses RFC 3339 text into an instant and stores the text exactly as received beside it, or
 * returns the parse error.
 */
#include "daskor/trace/timestamp.hpp"

namespace daskor::trace {

tl::expected<WireTimestamp, common::TimeParseError> WireTimestamp::parse(std::string_view text) {
  auto instant = common::parse_rfc3339_utc(text);
  if (!instant) return tl::make_unexpected(instant.error());
  WireTimestamp out;
  out.text_.assign(text);
  out.instant_ = *instant;
  return out;
}

}  // namespace daskor::trace
