// One stored call to a language model: a row of the trace_llm_calls table as
// the ingest builds it from an LLM_CALL component and the call reads give it
// back. The backends write and read the same 26 columns (the database assigns
// call_id).
//
// A plain value: copyable, no shared state; safe to use from any thread as
// long as one thread writes it at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "daskor/derived/llm_call.hpp"
#include "daskor/trace/kinds.hpp"

namespace daskor::trace {

struct LlmCallRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> parent_event_id;
  EventKind parent_event_type;  // an unknown kind keeps its wire text
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t attempt_index = 0;
  common::UtcTime ts;
  double duration_ms = 0;
  std::string handler_name;
  std::string service_name;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  derived::LlmCallStatus status = derived::LlmCallStatus::ok;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;

  friend bool operator==(const LlmCallRow&, const LlmCallRow&) = default;
};

}  // namespace daskor::trace
