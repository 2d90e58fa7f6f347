// The two small values every trace query shares: the half-open span of event
// times a query, statistic or cache key covers, and the class of traffic a
// task belongs to.
//
// Plain values; task_class_from_task_id reads its text for the call only. Safe
// from any thread like any value.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::read {

// Events with since <= ts < until. No order between the bounds is enforced:
// an empty or inverted window is a valid value that matches nothing.
struct TimeWindow {
  common::UtcTime since;
  common::UtcTime until;

  // (since, until) in milliseconds since the epoch, rounded toward minus
  // infinity; cache keys hash these numbers rather than the texts.
  std::pair<std::int64_t, std::int64_t> to_millis() const;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<TimeWindow>("TimeWindow", field("since", &TimeWindow::since), field("until", &TimeWindow::until));
    return r;
  }
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

enum class TaskClass : std::uint8_t {
  qa_eval,
  discord,
  real_user_discord,
  real_user_cli,
  real_user_api,
  wakeup_ritual,
  other,
};

// The class of a task, from its identifier alone. Total: every text has one.
TaskClass task_class_from_task_id(std::string_view task_id) noexcept;

}  // namespace daskor::read

template <>
struct common::json::EnumNames<daskor::read::TaskClass> {
  using E = daskor::read::TaskClass;
  static constexpr std::array<std::pair<E, std::string_view>, 7> names{{
      {E::qa_eval, "qa_eval"},
      {E::discord, "discord"},
      {E::real_user_discord, "real_user_discord"},
      {E::real_user_cli, "real_user_cli"},
      {E::real_user_api, "real_user_api"},
      {E::wakeup_ritual, "wakeup_ritual"},
      {E::other, "other"},
  }};
};

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::TimeWindow>;
