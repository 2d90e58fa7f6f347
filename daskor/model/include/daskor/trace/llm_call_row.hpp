// One stored call to a language model: a row of the trace_llm_calls table as
// the ingest builds it from an LLM_CALL component and the call reads give it
// back. The backends write and read the same 26 columns (the database assigns
// call_id); the record description lists them in column order, one member
// per column under the column's name, so row binders and readers can follow
// it.
//
// A plain value: copyable, no shared state; safe to use from any thread as
// long as one thread writes it at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_float.hpp"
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

  static const auto& json_record() {
    using namespace common::json;
    using L = LlmCallRow;
    static const auto r = record<L>(
        "LlmCallRow", field("trace_id", &L::trace_id), field("thought_id", &L::thought_id),
        field("task_id", &L::task_id).write_null(), field("parent_event_id", &L::parent_event_id).write_null(),
        field("parent_event_type", &L::parent_event_type), field("parent_attempt_index", &L::parent_attempt_index),
        field("attempt_index", &L::attempt_index), field<Rfc3339Codec>("ts", &L::ts),
        field<FloatCodec<double>>("duration_ms", &L::duration_ms), field("handler_name", &L::handler_name),
        field("service_name", &L::service_name), field("model", &L::model).write_null(),
        field("base_url", &L::base_url).write_null(), field("response_model", &L::response_model).write_null(),
        field("prompt_tokens", &L::prompt_tokens).write_null(),
        field("completion_tokens", &L::completion_tokens).write_null(),
        field("prompt_bytes", &L::prompt_bytes).write_null(),
        field("completion_bytes", &L::completion_bytes).write_null(),
        field<OptionalOf<FloatCodec<double>, double>>("cost_usd", &L::cost_usd).write_null(),
        field("status", &L::status), field("error_class", &L::error_class).write_null(),
        field("attempt_count", &L::attempt_count).write_null(), field("retry_count", &L::retry_count).write_null(),
        field("prompt_hash", &L::prompt_hash).write_null(), field("prompt", &L::prompt).write_null(),
        field("response_text", &L::response_text).write_null());
    return r;
  }

  friend bool operator==(const LlmCallRow&, const LlmCallRow&) = default;
};

}  // namespace daskor::trace
