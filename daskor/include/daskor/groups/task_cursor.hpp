// The keyset cursor that ends a page of the task listing: the earliest
// timestamp and the id of the page's last task.
#pragma once

#include <string>
#include <string_view>

#include "common/time.hpp"

namespace daskor::federation {

struct TaskCursor {
  static constexpr std::string_view kVersion = "v1";  // the only version the listing accepts

  std::string version;
  common::UtcTime last_earliest_at;
  std::string last_task_id;

  // The cursor after a page whose last task is `last_task_id`.
  static TaskCursor create(common::UtcTime last_earliest_at, std::string last_task_id) {
    return TaskCursor{std::string(kVersion), last_earliest_at, std::move(last_task_id)};
  }
  friend bool operator==(const TaskCursor&, const TaskCursor&) = default;
};

}  // namespace daskor::federation
