// The batch parse-and-check every ingest path runs first, before it verifies
// or stores anything: a failure rejects the whole batch.
//
// The readers borrow the text or bytes for the call and return a batch that
// owns everything it read. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "daskor/trace/batch.hpp"
#include "daskor/trace/schema_error.hpp"

namespace daskor::ingest {

// Reads the batch and checks, in this order, stopping at the first failure:
// the text reads as a batch; its schema version is one of the four known
// exactly; it has events; and for each event in order, no value inside a
// component's `data` lies 33 or more levels deep (members of `data` being
// level 1), then a trace of version "2.7.9" carries a deployment profile.
tl::expected<trace::BatchEnvelope, trace::SchemaError> parse_trace_schema_version(std::string_view text);
tl::expected<trace::BatchEnvelope, trace::SchemaError> parse_trace_schema_version(std::span<const std::uint8_t> bytes);

// The checks after reading, for a batch that is already decoded (the
// scrubber's result, for one).
tl::expected<void, trace::SchemaError> check_trace_schema(const trace::BatchEnvelope& batch);

// True when some value inside `data` lies `limit` + 1 or more levels deep.
bool component_data_exceeds_depth(const common::json::Object& data, int limit);

}  // namespace daskor::ingest
