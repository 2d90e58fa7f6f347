// The LLM-call listing's filter and keyset cursor; the outcome names a
// stored call carries are the derived record's (derived/llm_call.hpp).
//
// Plain values that own their members; copyable. Safe from any thread like any
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/derived/llm_call.hpp"
#include "daskor/read/paging.hpp"
#include "daskor/read/time_window.hpp"

namespace daskor::read {

// Read only. Fields 2 to 4 are matched on the call's owning trace event (the
// listing joins the events only when one of them is given), the rest on the
// call. A missing key and null both mean "no restriction"; the array form
// must give all eight elements (each may be null).
struct LlmCallFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> model;
  std::optional<derived::LlmCallStatus> status;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;

  // True when a condition is on the owning trace event.
  bool needs_owning_event() const noexcept {
    return agent_id_hash.has_value() || agent_name.has_value() || deployment_domain.has_value();
  }

  static const auto& json_record() {
    using namespace common::json;
    using F = LlmCallFilter;
    static const auto r = record<F>(
        "LlmCallFilter", field("time_window", &F::time_window).required_in_array(),
        field("agent_id_hash", &F::agent_id_hash).required_in_array(),
        field("agent_name", &F::agent_name).required_in_array(),
        field("deployment_domain", &F::deployment_domain).required_in_array(),
        field("model", &F::model).required_in_array(), field("status", &F::status).required_in_array(),
        field("trace_id", &F::trace_id).required_in_array(), field("thought_id", &F::thought_id).required_in_array());
    return r;
  }
  friend bool operator==(const LlmCallFilter&, const LlmCallFilter&) = default;
};

// Calls come by (ts, trace_id, attempt_index) descending; the next page holds
// the triples strictly below the cursor's.
struct LlmCallCursor {
  static constexpr std::string_view kName = "LlmCallCursor";

  std::string version;
  common::UtcTime last_ts;
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;

  static LlmCallCursor after(common::UtcTime ts, std::string trace_id, std::uint32_t attempt_index) {
    return LlmCallCursor{std::string(kCursorVersion), ts, std::move(trace_id), attempt_index};
  }

  // The listing's gate: the version, then, on PostgreSQL (whose column is a
  // signed 32-bit INT), an attempt index above 2147483647 is
  // "last_attempt_index {} out of i32 range".
  PagingResult<void> check(Backend backend) const;

  static const auto& json_record() {
    using namespace common::json;
    using C = LlmCallCursor;
    static const auto r =
        record<C>("LlmCallCursor", field("version", &C::version), field("last_ts", &C::last_ts),
                  field("last_trace_id", &C::last_trace_id), field("last_attempt_index", &C::last_attempt_index));
    return r;
  }
  friend bool operator==(const LlmCallCursor&, const LlmCallCursor&) = default;
};

template <class LlmCallRow>
using LlmCallListPage = ListPage<LlmCallRow, LlmCallCursor>;

}  // namespace daskor::read

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::LlmCallFilter>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::LlmCallCursor>;
