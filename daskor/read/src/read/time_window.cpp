#include "daskor/read/time_window.hpp"

namespace daskor::read {

std::pair<std::int64_t, std::int64_t> TimeWindow::to_millis() const {
  return {since.unix_millis(), until.unix_millis()};
}

TaskClass task_class_from_task_id(std::string_view task_id) noexcept {
  // The order matters: evaluation and real-user prefixes win over a
  // "wakeup" anywhere in the id, which in turn wins over the Discord prefix.
  if (task_id.starts_with("qa_") || task_id.starts_with("qa-eval")) return TaskClass::qa_eval;
  if (task_id.starts_with("real_user_discord_")) return TaskClass::real_user_discord;
  if (task_id.starts_with("real_user_cli_")) return TaskClass::real_user_cli;
  if (task_id.starts_with("real_user_api_")) return TaskClass::real_user_api;
  if (task_id.find("wakeup") != std::string_view::npos) return TaskClass::wakeup_ritual;
  if (task_id.starts_with("discord_")) return TaskClass::discord;
  return TaskClass::other;
}

}  // namespace daskor::read
