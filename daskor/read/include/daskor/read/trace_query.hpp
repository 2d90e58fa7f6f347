// The trace listing's filter and keyset cursor. The filter narrows stored
// trace events (every present field adds one AND-ed condition); the cursor
// continues the newest-first order of trace summaries.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/derived/row_members.hpp"
#include "daskor/read/paging.hpp"
#include "daskor/read/time_window.hpp"
#include "daskor/trace/codecs.hpp"
#include "daskor/trace/kinds.hpp"

namespace daskor::read {

// Read only. A missing key and null both mean "no restriction"; the array
// form must give all nine elements (each may be null).
struct TraceFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<trace::TraceLevel> trace_level;
  std::optional<bool> signature_verified;
  std::optional<std::string> schema_version;
  std::optional<std::string> cognitive_state;

  static const auto& json_record() {
    using namespace common::json;
    using F = TraceFilter;
    using M = derived::TraceFilterMember;
    using LevelCodec = OptionalOf<trace::TraceLevelCodec, trace::TraceLevel>;
    constexpr auto name = derived::trace_filter_member_name;
    static const auto r = record<F>("TraceFilter", field(name(M::time_window), &F::time_window).required_in_array(),
                                    field(name(M::agent_id_hash), &F::agent_id_hash).required_in_array(),
                                    field(name(M::agent_name), &F::agent_name).required_in_array(),
                                    field(name(M::deployment_domain), &F::deployment_domain).required_in_array(),
                                    field(name(M::deployment_type), &F::deployment_type).required_in_array(),
                                    field<LevelCodec>(name(M::trace_level), &F::trace_level).required_in_array(),
                                    field(name(M::signature_verified), &F::signature_verified).required_in_array(),
                                    field(name(M::schema_version), &F::schema_version).required_in_array(),
                                    field(name(M::cognitive_state), &F::cognitive_state).required_in_array());
    static_assert(std::decay_t<decltype(r)>::size == derived::kTraceFilterMemberNames.size());
    return r;
  }
  friend bool operator==(const TraceFilter&, const TraceFilter&) = default;
};

// Summaries come by (start time, trace_id) descending: the cursor holds the
// earliest event time and the id of the page's last trace.
struct TraceCursorKeys {
  static constexpr std::string_view name = "TraceCursor";
  static constexpr std::string_view time_key = "last_started_at";
  static constexpr std::string_view id_key = "last_trace_id";
  // "cursor version {} not supported (expected v1)" on either backend.
  static PagingResult<void> refuse_version(std::string_view version, Backend backend);
};
using TraceCursor = KeysetCursor<TraceCursorKeys>;

// A page of trace summaries; the summary record belongs to the statistics
// side and is supplied by the listing.
template <class TraceSummary>
using TraceListPage = ListPage<TraceSummary, TraceCursor>;

}  // namespace daskor::read

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::TraceFilter>;
