// The decompose pass: one verified (and scrubbed) trace becomes the rows the
// trace tables store, one trace_events row per component and one
// trace_llm_calls row per LLM_CALL component, in component order.
//
//   auto rows = decompose_trace(trace, 0);       // TraceRows, or a SchemaError
//   batch_rows.append(std::move(*rows));
//
// Per-trace constants (identifiers, signature, schema version, deployment
// profile, agent name, cognitive state, cohort scope) are copied onto every
// event row so readers can filter without opening the payload. The pass sets
// signature_verified, verification_source "daskor" and pii_scrubbed false;
// the scrub columns are left empty for the ingest to fill.
//
// Pure functions of their arguments; safe from any thread.
//
// The pass reads the trace for the call and returns rows that own copies of
// what they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "daskor/trace/complete_trace.hpp"
#include "daskor/trace/event_row.hpp"
#include "daskor/trace/llm_call_row.hpp"
#include "daskor/trace/schema_error.hpp"

namespace daskor::ingest {

// The rows of one trace or of a whole batch.
struct TraceRows {
  std::vector<trace::TraceEventRow> events;
  std::vector<trace::LlmCallRow> llm_calls;
  // For each LLM-call row, the index in `events` of the event row of the same
  // component: a call is stored only when that event row is newly stored, so
  // a batch sent twice does not count its calls twice.
  std::vector<std::size_t> llm_call_event;

  // Moves `more` to the end, keeping each call tied to its event row.
  void append(TraceRows&& more);

  friend bool operator==(const TraceRows&, const TraceRows&) = default;
};

// Fails with the first SchemaError, returning no rows:
//   - attempt_index of a component's data: missing (only for version
//     "2.7.9"; 0 otherwise), not an integer, negative, above 1024;
//   - an LLM_CALL component whose data does not read as an LLM-call summary:
//     "malformed JSON: events[{batch_position}].trace.components[{i}].data.{member}
//     (LLM_CALL): {reader's message}", the member the reader refused (left
//     out when none can be told);
//   - version "2.7.9" only: an LLM_CALL summary without parent_event_type or
//     parent_attempt_index ("data.parent_event_type" checked first). Other
//     versions take the component's own event type and attempt index.
//   `batch_position` is the trace's index in its batch's events, which the
//   refusal names.
tl::expected<TraceRows, trace::SchemaError> decompose_trace(const trace::CompleteTrace& t, std::size_t batch_position);

// The cost columns of an ACTION_RESULT component's data: llm_calls and
// tokens_total when they are integers within 64 bits (their low 32 bits kept,
// read as signed), cost_usd when it is a number, else cost_cents / 100.
struct ComponentCost {
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens;
  std::optional<double> usd;
  friend bool operator==(const ComponentCost&, const ComponentCost&) = default;
};
ComponentCost action_result_cost(const common::json::Object& data);

// Which LLM-call rows a backend writes, given which event rows the same
// transaction newly stored (`newly_stored[i]` for `rows.events[i]`): the
// calls whose event row is new, in order. An index past `newly_stored` counts
// as not new.
std::vector<std::size_t> llm_calls_to_store(const TraceRows& rows, const std::vector<bool>& newly_stored);

}  // namespace daskor::ingest
