// Trace batches as ingest receives them, through the batch check every
// ingest path runs first. Properties: the text and byte forms of the check
// agree; a batch that passes round-trips (support.hpp) and passes again once
// written; a batch read from its parsed tree passes the same checks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daskor/ingest/batch_check.hpp"
#include "daskor/trace/batch.hpp"
#include "support.hpp"

namespace {

using daskor::trace::BatchEnvelope;

std::string describe(const daskor::trace::SchemaError& error) { return error.message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto checked = daskor::ingest::parse_trace_schema_version(text);
  auto checked_bytes = daskor::ingest::parse_trace_schema_version(std::span<const std::uint8_t>(data, size));
  fuzz::require(checked.has_value() == checked_bytes.has_value(), "text and byte batch checks disagree");
  if (!checked) {
    fuzz::require(describe(checked.error()) == describe(checked_bytes.error()),
                  "text and byte batch checks give different errors");
    return 0;
  }
  fuzz::require(*checked == *checked_bytes, "text and byte batch checks read different batches");

  auto batch = fuzz::read_record<BatchEnvelope>(text);
  fuzz::require(batch.has_value(), "a batch passes its check but does not read");
  const std::string written = batch->to_json_text();
  auto again = daskor::ingest::parse_trace_schema_version(written);
  if (!again) fuzz::fail("a written batch fails the check it passed", describe(again.error()));

  if (auto tree = common::json::parse(text)) {
    auto from_tree = BatchEnvelope::from_json_value(*tree);
    if (!from_tree) fuzz::fail("a checked batch does not read from its tree", from_tree.error().to_string());
    fuzz::require(daskor::ingest::check_trace_schema(*from_tree).has_value(),
                  "a checked batch read from its tree fails the check");
  }
  return 0;
}
