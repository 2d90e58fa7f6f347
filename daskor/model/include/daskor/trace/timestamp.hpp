// Time values of a trace batch.
//
// A WireTimestamp owns its text; the accessors' references live as long as the
// holder. Copyable and safe from any thread like any value.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/time.hpp"

namespace daskor::trace {

// A trace's own time (started_at, completed_at, a component's timestamp): the
// strict RFC 3339 text exactly as received, and the UTC instant it denotes.
// It is always written back as the received text, so signed bytes can be
// rebuilt from what was read.
class WireTimestamp {
 public:
  WireTimestamp() = default;

  // Keeps the text and its instant, or fails with the parser's reason.
  static tl::expected<WireTimestamp, common::TimeParseError> parse(std::string_view text);

  const std::string& text() const noexcept { return text_; }
  const common::UtcTime& instant() const noexcept { return instant_; }

  // Equal when the texts are: the same instant in another text is another
  // value on the wire.
  friend bool operator==(const WireTimestamp& a, const WireTimestamp& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
  common::UtcTime instant_;
};

// Reads one trace timestamp text (strict RFC 3339); the reader's codecs use it.
inline tl::expected<WireTimestamp, common::TimeParseError> read_trace_timestamp(std::string_view text) {
  return WireTimestamp::parse(text);
}

// The text a trace timestamp is written as: the one it was read as.
inline const std::string& write_trace_timestamp(const WireTimestamp& t) noexcept { return t.text(); }

// The envelope's batch and consent times: read in the relaxed form, held as
// instants, written as RFC 3339 UTC with a "Z".
inline tl::expected<common::UtcTime, common::TimeParseError> read_batch_time(std::string_view text) {
  return common::parse_rfc3339_relaxed_utc(text);
}
inline std::string write_batch_time(const common::UtcTime& t) { return common::format_rfc3339(t); }

}  // namespace daskor::trace
