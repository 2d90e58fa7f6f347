// The task listing: its filter, keyset cursor, page and per-task summary.
// A task is the set of stored trace events sharing one task_id.
//
// Plain values that own their members; task_page takes its tasks by value and
// returns a page the caller owns. Pure; safe from any thread like any value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/read/paging.hpp"
#include "daskor/read/time_window.hpp"

namespace daskor::read {

// Read only. A missing key and null both mean "no restriction"; the array
// form must give all five elements (each may be null).
struct TaskFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<TaskClass> task_class;

  static const auto& json_record() {
    using namespace common::json;
    using F = TaskFilter;
    static const auto r = record<F>("TaskFilter", field("time_window", &F::time_window).required_in_array(),
                                    field("agent_id_hash", &F::agent_id_hash).required_in_array(),
                                    field("agent_name", &F::agent_name).required_in_array(),
                                    field("deployment_domain", &F::deployment_domain).required_in_array(),
                                    field("task_class", &F::task_class).required_in_array());
    return r;
  }
  friend bool operator==(const TaskFilter&, const TaskFilter&) = default;
};

// Tasks come by (earliest_at, task_id) descending.
struct TaskCursorKeys {
  static constexpr std::string_view name = "TaskCursor";
  static constexpr std::string_view time_key = "last_earliest_at";
  static constexpr std::string_view id_key = "last_task_id";
};
using TaskCursor = KeysetCursor<TaskCursorKeys>;

// One task of a page (written only). The trace summary record belongs to the
// statistics side and is supplied by the listing.
template <class TraceSummary>
struct TaskSummary {
  std::string task_id;
  std::optional<std::string> initial_observation;  // the THOUGHT_START task_description
  TaskClass task_class = TaskClass::other;
  common::UtcTime earliest_at;
  common::UtcTime latest_at;
  std::vector<TraceSummary> traces;

  // A summary whose class follows from its id.
  static TaskSummary of(std::string task_id, std::optional<std::string> initial_observation,
                        common::UtcTime earliest_at, common::UtcTime latest_at, std::vector<TraceSummary> traces) {
    const TaskClass cls = task_class_from_task_id(task_id);
    return TaskSummary{std::move(task_id), std::move(initial_observation), cls, earliest_at, latest_at,
                       std::move(traces)};
  }

  static const auto& json_record() {
    using namespace common::json;
    using S = TaskSummary;
    static const auto r = record<S>("TaskSummary", field("task_id", &S::task_id),
                                    field("initial_observation", &S::initial_observation).write_null(),
                                    field("task_class", &S::task_class), field("earliest_at", &S::earliest_at),
                                    field("latest_at", &S::latest_at), field("traces", &S::traces));
    return r;
  }
  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};

template <class TraceSummary>
using TaskListPage = ListPage<TaskSummary<TraceSummary>, TaskCursor>;

// The page for tasks fetched with `limit`, the cursor taken from the last task.
template <class TraceSummary>
TaskListPage<TraceSummary> task_page(std::vector<TaskSummary<TraceSummary>> tasks, std::size_t limit) {
  return keyset_page<TaskCursor>(std::move(tasks), limit, &TaskSummary<TraceSummary>::earliest_at,
                                 &TaskSummary<TraceSummary>::task_id);
}

}  // namespace daskor::read

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::TaskFilter>;
